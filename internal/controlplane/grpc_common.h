// What the gRPC methods of the control plane share: the guard each method
// runs first, the tenant a call may act for, event times, the call's
// context, and the status texts.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/claims.h"
#include "internal/auth/grpc_guard.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/controlplane/limits.h"
#include "internal/controlplane/server.h"
#include "tarnix/v1/verdict.pb.h"

namespace orvel::controlplane {

// The tenant a gRPC request may act for: with claims that name a tenant, an
// empty `requested` takes the claims' one and a different one is refused
// PermissionDenied "tenant scope mismatch"; otherwise `requested` as it is.
grpc::Status RPCTenantID(const std::optional<auth::Claims>& claims, std::string_view requested, std::string* tenant);

// The instant of a wire time in Unix milliseconds; the current time for 0
// or less. None past the end of year 9999, which no stored time can hold.
std::optional<base::Time> RPCEventTime(int64_t millis, const base::Clock& clock);

// The instant of a wire time in Unix milliseconds; none outside the years
// 0000 to 9999, which no stored time can hold.
std::optional<base::Time> WireTime(int64_t millis);

// A context carrying the call's deadline (none for a call without one).
base::Context CallContext(const grpc::ServerContextBase& ctx);

// InvalidArgument "<field> longer than <limit> bytes" when `value` is
// longer than `limit` (limits.h); OK otherwise.
grpc::Status CheckSize(std::string_view field, std::string_view value, size_t limit);

// CheckSize at kMaxNameBytes for each (field, value) in turn; the first
// refusal.
grpc::Status CheckNames(std::initializer_list<std::pair<std::string_view, std::string_view>> names);

// Every text of a wire verdict: its names (matched rules, semantic labels,
// evidence references, redactions' field paths) at kMaxNameBytes and its
// free texts (reasons, redactions' patterns and replacements) at
// kMaxTextBytes. `field` names the verdict in the refusal ("verdict" gives
// "verdict.reasons[2] longer than 4096 bytes").
grpc::Status CheckVerdict(std::string_view field, const tarnix::v1::Verdict& verdict);

inline grpc::Status InvalidArgument(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}
inline grpc::Status FailedPrecondition(std::string message) {
  return {grpc::StatusCode::FAILED_PRECONDITION, std::move(message)};
}
inline grpc::Status PermissionDenied(std::string message) {
  return {grpc::StatusCode::PERMISSION_DENIED, std::move(message)};
}
inline grpc::Status Internal(std::string message) { return {grpc::StatusCode::INTERNAL, std::move(message)}; }

// What every service of the record holds: the record itself and the
// call's checks (authentication, roles, tenant scope), which each method
// runs first.
class Server::RPCBase {
 public:
  RPCBase(Server& server, const auth::Authenticator& authenticator) : cp_(server), authenticator_(authenticator) {}

 protected:
  template <typename Message>
  grpc::Status Guard(const grpc::ServerContextBase& ctx, std::string_view full_method, const Message& request,
                     std::optional<auth::Claims>* claims) const {
    return auth::GuardCall(authenticator_, cp_.cfg_.auth.allowed_roles, ctx, full_method, request, claims);
  }

  Server& cp_;  // named apart from the generated services' own server_
  const auth::Authenticator& authenticator_;
};

}  // namespace orvel::controlplane
