// Where the session manager keeps sessions beyond the running process.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/mcp/session.h"

namespace orvel::sqlite {
class Handle;
}  // namespace orvel::sqlite

namespace orvel::session {

// A durable home for sessions. A session that is not there is no error: the
// lookups answer none.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::optional<mcp::Session>> Load(const base::Context& ctx, std::string_view id) = 0;
  // The session with this external identifier that started last.
  virtual base::Result<std::optional<mcp::Session>> LoadByExternalID(const base::Context& ctx,
                                                                     std::string_view external_id) = 0;
  // Inserts or updates the session's row. A session without identifier,
  // tenant or agent is skipped: nothing is written and nothing fails.
  virtual base::Status Save(const base::Context& ctx, const mcp::Session& session) = 0;
};

// The store over the `sessions` table of the daemon's SQLite database.
//
// A row keeps the tenant, agent, external identifier and start time of its
// first write. Its metadata is a JSON object whose member
// `server_capabilities` holds the negotiated capabilities; a save replaces
// that member and keeps any other. The table has no last-seen column: a
// loaded session's last-seen time is its end time, or its start time while
// it has none.
class SQLiteStore final : public Store {
 public:
  // `db` must outlive the store; `clock` (null: the real clock) supplies the
  // start time of a session saved without one.
  explicit SQLiteStore(sqlite::Handle* db, const base::Clock* clock = nullptr);

  base::Result<std::optional<mcp::Session>> Load(const base::Context& ctx, std::string_view id) override;
  base::Result<std::optional<mcp::Session>> LoadByExternalID(const base::Context& ctx,
                                                             std::string_view external_id) override;
  base::Status Save(const base::Context& ctx, const mcp::Session& session) override;

 private:
  sqlite::Handle* db_;
  const base::Clock* clock_;
};

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle* db, const base::Clock* clock = nullptr);

}  // namespace orvel::session
