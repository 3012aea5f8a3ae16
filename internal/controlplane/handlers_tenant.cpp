// The caller's own tenant: data export, usage against the plan's quota, and
// erasure of personal data. The tenant comes from the claims alone, never
// from the query or a body. Export and erasure read and scrub the server
// database (their statements come with that database); the daemon has none.
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"

namespace orvel::controlplane {
namespace {

// The tenant of the caller's claims; false when the answer (403 or 400) has
// been written.
bool OwnTenant(const Server& cp, const httpserver::Request& req, httpserver::Response& res, std::string& tenant) {
  auto scoped = cp.ScopedTenant(req, "");
  if (!scoped.ok()) {
    WriteJSONError(res, 403, scoped.error().message());
    return false;
  }
  if (scoped->empty()) {
    WriteJSONError(res, 400, "tenant_id required");
    return false;
  }
  tenant = std::move(*scoped);
  return true;
}

}  // namespace

void Server::HandleTenantExport(Request& req, Response& res) {
  std::string tenant;
  if (!OwnTenant(*this, req, res, tenant)) return;
  WriteJSONError(res, 503, "database not configured");
}

void Server::HandleTenantUsage(Request& req, Response& res) {
  std::string tenant;
  if (!OwnTenant(*this, req, res, tenant)) return;
  const std::string plan = TenantAndPlanFromClaims(req).second;
  auto got = quota_mgr_->Get(base::Context(), tenant, plan);
  if (!got.ok()) return WriteJSONError(res, 500, got.error().message());
  const auto& [usage, limit] = *got;
  WriteJSON(res, 200,
            base::Json{{"tenant_id", tenant},
                       {"plan", plan},
                       {"usage",
                        {{"daily", usage.daily},
                         {"monthly", usage.monthly},
                         {"reset_daily", usage.reset_daily.FormatRFC3339Nano()},
                         {"reset_monthly", usage.reset_monthly.FormatRFC3339Nano()}}},
                       {"limit", {{"daily", limit.daily}, {"monthly", limit.monthly}}}});
}

void Server::HandleTenantDelete(Request& req, Response& res) {
  std::string tenant;
  if (!OwnTenant(*this, req, res, tenant)) return;
  if (req.Query("confirm") != std::optional<std::string_view>("true")) {
    return WriteJSONError(res, 400, "missing ?confirm=true");
  }
  WriteJSONError(res, 503, "database not configured");
}

}  // namespace orvel::controlplane
