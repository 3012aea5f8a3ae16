// Audit rows for changes made through the API (best effort).
#include <utility>

#include "internal/auth/claims.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {

// Writes the row within WriteContext(req); the tenant, actor and skip rules are those of
// RecordAuditWithin.
void Server::RecordAudit(const Request& req, std::string_view tenant, std::string_view action,
                         std::string_view resource_kind, events::JsonMap payload, std::string_view resource_id) {
  RecordAuditWithin(WriteContext(req), req, tenant, action, resource_kind, std::move(payload), resource_id);
}

void Server::RecordAuditWithin(const base::Context& write, const Request& req, std::string_view tenant,
                               std::string_view action, std::string_view resource_kind, events::JsonMap payload,
                               std::string_view resource_id) {
  // Best effort: without a recorder nothing is written and the caller learns nothing.
  if (!event_recorder_) return;
  const auth::Claims* claims = auth::ClaimsFromRequest(req);
  std::string tenant_id(tenant);
  // An empty tenant argument falls back to the claims' tenant; when both are empty no row is
  // written.
  if (tenant_id.empty() && claims != nullptr) tenant_id = claims->tenant_id;
  if (tenant_id.empty()) return;
  events::AuditRecord rec;
  rec.tenant_id = std::move(tenant_id);
  rec.actor_kind = "system";
  // No claims or an empty subject gives actor kind system; a subject gives kind user, with
  // actor_id set only when it parses as a UUID, so a subject such as svc yields user with an empty
  // id.
  if (claims != nullptr && !claims->subject().empty()) {
    rec.actor_kind = "user";
    if (base::Uuid::Parse(claims->subject()).ok()) rec.actor_id = claims->subject();
  }
  rec.action.assign(action);
  rec.resource_kind.assign(resource_kind);
  rec.resource_id.assign(resource_id);
  rec.payload = std::move(payload);
  rec.ip_address = AuditClientAddress(req);
  // A failed write is logged as a warning and otherwise ignored.
  if (auto st = event_recorder_->RecordAudit(write, rec); !st.ok()) {
    logger_.Warn("control-plane: audit write failed",
                 {{"action", std::string(action)}, {"resource", std::string(resource_id)}, {"error", st.error()}});
  }
}

// The actor id is taken as given, without claims or a UUID check, and the row is written in
// AfterWriteContext() instead of the request's write context.
void Server::RecordApprovalDecisionAudit(const Request& req, std::string_view tenant, std::string_view actor_id,
                                         std::string_view approval_id, events::JsonMap payload) {
  if (!event_recorder_ || tenant.empty()) return;
  events::AuditRecord rec;
  rec.tenant_id.assign(tenant);
  rec.actor_id.assign(actor_id);
  rec.actor_kind = "user";
  rec.action = "approval.decided";
  rec.resource_kind = "approval";
  rec.resource_id.assign(approval_id);
  rec.payload = std::move(payload);
  rec.ip_address = AuditClientAddress(req);
  if (auto st = event_recorder_->RecordAudit(AfterWriteContext(), rec); !st.ok()) {
    logger_.Warn("control-plane: audit write failed",
                 {{"action", "approval.decided"}, {"resource", std::string(approval_id)}, {"error", st.error()}});
  }
}

}  // namespace orvel::controlplane
