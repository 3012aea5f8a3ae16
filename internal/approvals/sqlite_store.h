// The approvals store over the daemon's SQLite database.
//
//   auto store = std::shared_ptr<approvals::Store>(approvals::NewSQLiteStore(db->Pool()));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approvals/store.h"
#include "internal/base/time.h"

namespace orvel::sqlite {
class Handle;
}  // namespace orvel::sqlite

namespace orvel::approvals {

// The store over the `approvals` table of the daemon's SQLite database.
// Errors other than ErrAlreadyDecided() read "approvals sqlite: <step>: %w".
class SQLiteStore final : public Store {
 public:
  // `db` and `clock` must outlive the store; `clock` decides which pending
  // requests have expired. With `max_pending` above 0, SaveRequest keeps
  // no new request of a tenant that holds that many pending requests not
  // yet expired: it fails with ErrTooManyPending() (wrapped), counted and
  // inserted in one statement, so concurrent saves never pass the bound.
  explicit SQLiteStore(sqlite::Handle& db, const base::Clock& clock = base::RealClock(), int64_t max_pending = 0)
      : db_(db), clock_(clock), max_pending_(max_pending) {}

  base::Result<std::optional<Request>> GetRequest(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<Request>> ListPending(const base::Context& ctx, std::string_view tenant_id, int limit,
                                                 int offset) override;
  base::Status SaveRequest(const base::Context& ctx, const Request& request) override;
  base::Status UpdateDecision(const base::Context& ctx, Decision& decision) override;

 private:
  // Marks the row expired while it is still pending; the outcome is not
  // examined (the caller already reports it expired).
  void MarkExpired(const base::Context& ctx, const std::string& id);

  sqlite::Handle& db_;
  const base::Clock& clock_;
  const int64_t max_pending_;
};

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db, const base::Clock& clock = base::RealClock(),
                                            int64_t max_pending = 0);

}  // namespace orvel::approvals
