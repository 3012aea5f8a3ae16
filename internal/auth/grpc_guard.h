// The checks of the gRPC chain, for a method to run first: authentication,
// the role check and the tenant scope, in that order; the health service
// passes all three.
//
//   grpc::Status PublishEvent(grpc::CallbackServerContext* ctx, const Event* req, EventAck* ack) {
//     std::optional<auth::Claims> claims;
//     if (auto st = auth::GuardCall(*authenticator_, cfg.auth.allowed_roles, *ctx,
//                                   "/tarnix.v1.EventService/PublishEvent", *req, &claims); !st.ok()) {
//       return st;
//     }
//     ...  // claims: empty when the authenticator is off
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "internal/auth/authenticator.h"
#include "internal/auth/claims.h"

namespace orvel::auth {

// PermissionDenied "insufficient permissions" when the claims hold none of
// `roles` (nor "service"); a call without claims, and the health service,
// pass.
grpc::Status RequireRolesCall(std::string_view full_method, const Claims* claims, std::span<const std::string> roles);

// PermissionDenied "tenant scope mismatch" when both the message's tenant
// and the claims' tenant are set and differ (exact comparison).
grpc::Status CheckTenantScope(const Claims* claims, std::string_view message_tenant);

// The same for a request message: one with a `tenant_id` is checked, one
// without (an event batch) passes.
template <typename Message>
grpc::Status CheckTenantScope(const Claims* claims, const Message& message) {
  if constexpr (requires {
                  { message.tenant_id() } -> std::convertible_to<std::string_view>;
                }) {
    return CheckTenantScope(claims, std::string_view(message.tenant_id()));
  } else {
    return grpc::Status::OK;
  }
}

// All three checks for one call; `claims` receives the caller's claims.
template <typename Message>
grpc::Status GuardCall(const Authenticator& authenticator, std::span<const std::string> allowed_roles,
                       const grpc::ServerContextBase& ctx, std::string_view full_method, const Message& request,
                       std::optional<Claims>* claims) {
  if (IsHealthMethod(full_method)) return grpc::Status::OK;
  if (auto st = authenticator.AuthenticateCall(ctx, full_method, claims); !st.ok()) return st;
  const Claims* c = claims->has_value() ? &**claims : nullptr;
  if (auto st = RequireRolesCall(full_method, c, allowed_roles); !st.ok()) return st;
  return CheckTenantScope(c, request);
}

}  // namespace orvel::auth
