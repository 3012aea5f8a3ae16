// MCP sessions over REST. Listing and reading need a server database (the
// daemon lists none); the quarantine goes through the session manager,
// which finds the session in memory or in its store and persists it, and
// also marks the server database's row.
#include <string>
#include <vector>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/server_db.h"

namespace orvel::controlplane {
namespace {

// One session of the server database, keys in ascending order.
struct SessionItem {
  std::string id;
  std::string tenant_id;
  std::string agent_id;
  std::string server_id;
  std::string state;
  base::Time started_at;
  base::Time last_seen_at;  // quarantined, else ended, else started

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field("agent_id", agent_id);
    w.Field("id", id);
    w.Field("last_seen_at", last_seen_at.FormatRFC3339Nano());
    w.Field("server_id", server_id);
    w.Field("started_at", started_at.FormatRFC3339Nano());
    w.Field("state", state);
    w.Field("tenant_id", tenant_id);
    w.EndObject();
  }
};

// The sessions of the server database that meet `q`'s conditions, `rest`
// (order and limit) after them; unreadable rows are skipped.
base::Result<std::vector<SessionItem>> QuerySessions(postgres::DB& db, const ServerQuery& q, std::string_view rest) {
  auto rows =
      q.Run(db,
            "SELECT id::text, tenant_id::text, COALESCE(agent_id::text, ''), COALESCE(mcp_server_id::text, ''), "
            "state, started_at, COALESCE(quarantined_at, ended_at, started_at) FROM sessions" +
                q.Clause() + std::string(rest));
  if (!rows.ok()) return rows.error();
  std::vector<SessionItem> out;
  for (const auto& r : rows->rows) {
    ServerRow row(r);
    SessionItem item{.id = row.Text(0),
                     .tenant_id = row.Text(1),
                     .agent_id = row.Text(2),
                     .server_id = row.Text(3),
                     .state = row.Text(4),
                     .started_at = row.Time(5),
                     .last_seen_at = row.Time(6)};
    if (row.ok()) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void Server::HandleListSessions(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSON(res, 200, ListAnswer<SessionItem>{"sessions", {}});
  ServerQuery q;
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto sessions = QuerySessions(*db_, q, " ORDER BY started_at DESC" + q.Page(ParsePagination(req)));
  if (!sessions.ok()) return WriteJSONError(res, 500, "database query failed");
  WriteJSON(res, 200, ListAnswer<SessionItem>{"sessions", *sessions});
}

void Server::HandleGetSession(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  if (!db_) return WriteJSONError(res, 404, "session not found");
  ServerQuery q;
  q.Where("id = " + q.Bind(std::string(URLParam(req, "id"))));
  if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
  auto sessions = QuerySessions(*db_, q, "");
  if (!sessions.ok() || sessions->empty()) return WriteJSONError(res, 404, "session not found");
  WriteJSON(res, 200, sessions->front());
}

void Server::HandleQuarantineSession(Request& req, Response& res) {
  const std::string id(URLParam(req, "id"));
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  auto body = DecodeObjectBody(req);
  std::string reason;
  if (!body.ok() || !base::ReadMember(*body, "reason", reason).ok()) {
    return WriteJSONError(res, 400, "invalid request body");
  }
  if (reason.empty()) reason = "manual quarantine via admin API";
  if (!session_manager_) return WriteJSONError(res, 404, "session not found");
  if (!tenant->empty()) {
    auto got = session_manager_->Get(base::Context(), id);
    if (!got.ok() || !*got || (*got)->tenant_id != *tenant) return WriteJSONError(res, 404, "session not found");
  }
  const base::Context write = WriteContext(req);
  const base::Status st = session_manager_->Quarantine(write, id, reason);
  const bool stored = st.ok();
  if (!stored && !st.error().Is(session::ErrNotStored())) {
    logger_.Warn("control-plane: quarantine session failed", {{"session", id}, {"error", st.error()}});
    return WriteJSONError(res, 404, "session not found");
  }
  // Back within the request's bound, the quarantine's write is done with:
  // the audit row waits within a bound of its own. Back after it (stored
  // by a commit in its last moment): the row fails at once rather than
  // hold the answer as long again.
  const base::Context audit = write.Done() ? write : AfterWriteContext();
  if (db_) {
    // The server database's row too; its outcome does not change the answer.
    ServerQuery q;
    q.Where("id = " + q.Bind(id));
    if (!tenant->empty()) q.Where("tenant_id = " + q.Bind(*tenant));
    (void)q.Run(*db_, "UPDATE sessions SET state = 'quarantined'" + q.Clause());
  }
  if (!stored) {
    // Held in memory, so the session acts quarantined; the manager writes
    // it as soon as the database takes writes. 200 would say it is stored.
    logger_.Warn("control-plane: quarantine not stored yet", {{"session", id}, {"error", st.error()}});
    return WriteJSONError(res, 503,
                          "session quarantined but not stored yet (" + st.error().message() +
                              "); it is stored as soon as the database can be written");
  }
  WriteJSON(res, 200, base::Json{{"session_id", id}, {"status", "quarantined"}});
  RecordAuditWithin(audit, req, "", "session.quarantined", "session",
                    std::map<std::string, base::Json>{{"reason", reason}}, id);
}

}  // namespace orvel::controlplane
