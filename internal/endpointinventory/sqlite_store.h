// The endpoint inventory over the daemon's SQLite database (`agent_processes`).
//
//   auto store = endpointinventory::NewSQLiteStore(db->Pool());
//   if (auto st = store->UpsertReport(ctx, report); !st.ok()) ...
//   auto rows = store->ListActiveByTenant(ctx, tenant, clock.Now().Add(-5min));
//
// Times are written as UTC RFC 3339 with up to nine fraction digits, trailing
// zeros dropped and no fraction for a whole second ("2026-06-02T09:16:21.5Z").
// Last-seen times are compared and ordered as instants (sqlite/timekey.h), so
// texts of different fraction lengths, or in SQLite's "YYYY-MM-DD HH:MM:SS"
// form, still compare by time.
//
// A report is one transaction: a process that fails rolls the whole report
// back. Concurrent reports are serialised by SQLite's writer lock. An empty
// list of detection signals is stored as the JSON text null (readers take it
// as empty); endpoints are always stored as a list.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/endpointinventory/store.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::endpointinventory {

class SQLiteStore final : public Store {
 public:
  // `db` and `clock` must outlive the store; the clock gives the age-out's "now".
  explicit SQLiteStore(sqlite::Handle& db, const base::Clock& clock = base::RealClock()) : db_(db), clock_(clock) {}

  // Errors: "endpoint_inventory sqlite: age-out threshold must be > 0",
  // "endpoint_inventory sqlite: age-out: %w".
  base::Result<int64_t> AgeOut(const base::Context& ctx, base::Duration threshold) override;
  // Errors: "endpoint_inventory sqlite: count: %w".
  base::Result<int64_t> CountActive(const base::Context& ctx, std::string_view tenant) override;
  // A time that cannot be read is left as the zero time. Errors, each ending
  // the call without a partial list: "endpoint_inventory sqlite: list active: %w",
  // "... scan: %w", "... unmarshal signals: %w", "... unmarshal endpoints: %w",
  // "... rows: %w".
  base::Result<std::vector<AgentProcess>> ListActiveByTenant(const base::Context& ctx, std::string_view tenant,
                                                             base::Time since) override;
  // A report without processes is accepted as it is. Errors:
  // "endpoint_inventory sqlite: tenant_id required", "... host_id required",
  // "... unsupported host_os %q (linux|darwin|windows)", "... begin tx: %w",
  // "... marshal signals: %w", "... marshal endpoints: %w",
  // "... upsert pid=%d: %w", "... commit: %w".
  base::Status UpsertReport(const base::Context& ctx, const Report& report) override;

 private:
  sqlite::Handle& db_;
  const base::Clock& clock_;
};

// Builds the store over the shared handle; touches no table.
std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db, const base::Clock& clock = base::RealClock());

}  // namespace orvel::endpointinventory
