/*
 * Implements the role and tenant checks that run after authentication in the gRPC chain. Each
 * answers PERMISSION_DENIED only when claims are present and disagree; absent claims pass.
 */
#include "internal/auth/grpc_guard.h"

namespace orvel::auth {

grpc::Status RequireRolesCall(std::string_view full_method, const Claims* claims, std::span<const std::string> roles) {
  if (IsHealthMethod(full_method) || claims == nullptr || claims->HasAnyRole(roles)) return grpc::Status::OK;
  return {grpc::StatusCode::PERMISSION_DENIED, "insufficient permissions"};
}

grpc::Status CheckTenantScope(const Claims* claims, std::string_view message_tenant) {
  // A message without a tenant, or claims tied to no tenant, pass. Otherwise the comparison is
  // exact, so "T-1" is not "t-1".
  if (message_tenant.empty() || claims == nullptr || claims->tenant_id.empty()) return grpc::Status::OK;
  if (message_tenant == claims->tenant_id) return grpc::Status::OK;
  return {grpc::StatusCode::PERMISSION_DENIED, "tenant scope mismatch"};
}

}  // namespace orvel::auth
