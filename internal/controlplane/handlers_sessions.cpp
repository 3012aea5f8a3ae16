// MCP sessions over REST. Listing and reading need a server database (the
// daemon lists none); the quarantine goes through the session manager,
// which finds the session in memory or in the SQLite store and persists it.
#include <string>

#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {

void Server::HandleListSessions(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, req.QueryValue("tenant_id"));
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSON(res, 200, base::Json{{"sessions", base::Json::array()}, {"total", 0}});
}

void Server::HandleGetSession(Request& req, Response& res) {
  auto tenant = ScopedTenant(req, "");
  if (!tenant.ok()) return WriteJSONError(res, 403, tenant.error().message());
  WriteJSONError(res, 404, "session not found");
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
  if (base::Status st = session_manager_->Quarantine(base::Context(), id, reason); !st.ok()) {
    logger_.Warn("control-plane: quarantine session failed", {{"session", id}, {"error", st.error()}});
    return WriteJSONError(res, 404, "session not found");
  }
  WriteJSON(res, 200, base::Json{{"session_id", id}, {"status", "quarantined"}});
  RecordAudit(req, "", "session.quarantined", "session", std::map<std::string, base::Json>{{"reason", reason}}, id);
}

}  // namespace orvel::controlplane
