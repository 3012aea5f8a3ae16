// The session store over the daemon's SQLite database.
//
//   auto store = session::NewSQLiteStore(db->Pool());
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/mcp/session.h"
#include "internal/session/store.h"

namespace orvel::sqlite {
class Handle;
}  // namespace orvel::sqlite

namespace orvel::session {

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
  // `db` and `clock` must outlive the store; `clock` supplies the start time
  // of a session saved without one.
  explicit SQLiteStore(sqlite::Handle& db, const base::Clock& clock = base::RealClock()) : db_(db), clock_(clock) {}

  base::Result<std::optional<mcp::Session>> Load(const base::Context& ctx, std::string_view id) override;
  base::Result<std::optional<mcp::Session>> LoadByExternalID(const base::Context& ctx,
                                                             std::string_view external_id) override;
  base::Status Save(const base::Context& ctx, const mcp::Session& session) override;

 private:
  sqlite::Handle& db_;
  const base::Clock& clock_;
};

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db, const base::Clock& clock = base::RealClock());

}  // namespace orvel::session
