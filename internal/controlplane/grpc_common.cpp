#include "internal/controlplane/grpc_common.h"

#include <chrono>

namespace orvel::controlplane {
namespace {

// The first and the last millisecond of the years 0000 to 9999.
const int64_t kMinWireMillis = base::Time::FromCivil(0, 1, 1).UnixMillis();
const int64_t kMaxWireMillis = base::Time::FromCivil(10000, 1, 1).UnixMillis() - 1;

}  // namespace

grpc::Status RPCTenantID(const std::optional<auth::Claims>& claims, std::string_view requested, std::string* tenant) {
  if (claims && !claims->tenant_id.empty()) {
    if (requested.empty()) {
      *tenant = claims->tenant_id;
      return grpc::Status::OK;
    }
    if (requested != claims->tenant_id) return PermissionDenied("tenant scope mismatch");
  }
  *tenant = std::string(requested);
  return grpc::Status::OK;
}

std::optional<base::Time> WireTime(int64_t millis) {
  if (millis < kMinWireMillis || millis > kMaxWireMillis) return std::nullopt;
  return base::Time::FromUnixMillis(millis);
}

std::optional<base::Time> RPCEventTime(int64_t millis, const base::Clock& clock) {
  if (millis <= 0) return clock.Now();
  return WireTime(millis);
}

base::Context CallContext(const grpc::ServerContextBase& ctx) {
  const auto deadline = ctx.deadline();
  const auto now = std::chrono::system_clock::now();
  // A call without a deadline reads as one at the clock's end.
  if (deadline >= now + std::chrono::hours(24 * 365)) return base::Context();
  const auto left = std::chrono::duration_cast<base::Duration>(deadline - now);
  return base::Context::WithDeadline(base::Context(), std::chrono::steady_clock::now() + left);
}

}  // namespace orvel::controlplane
