// Turns a request's bearer token into claims: a configured service secret
// (compared in constant time) or a signed token checked against the key set
// at `jwks_url`. It is enabled when a key-set URL or a service secret is
// configured; a disabled authenticator lets everything through unchanged
// (the daemon configures neither).
//
// HTTP: the middleware answers 401 {"error":"missing or invalid
// Authorization header"} or {"error":"invalid token"} (the reason is
// logged at debug only) and otherwise hands the claims on:
//   router.Use([&auth](httpserver::Handler next) { return auth.Wrap(std::move(next)); });
// gRPC: each method calls GuardCall (grpc_guard.h) first.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/claims.h"
#include "internal/auth/jwks.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/httpserver/response.h"

namespace grpc {
class ServerContextBase;
class Status;
}  // namespace grpc

namespace orvel::auth {

struct AuthenticatorOptions {
  const base::Clock* clock = nullptr;  // token times and the key cache; null: the real clock
  base::Logger logger;
  httpclient::Options http;  // the key-set fetch (10 s time-out)
  base::Duration min_refetch_gap = std::chrono::seconds(5);
};

// The key-set refresh interval when the configured one is 0 or negative.
inline constexpr base::Duration kDefaultJWKSRefresh = std::chrono::seconds(300);

class Authenticator {
 public:
  explicit Authenticator(const config::AuthConfig& cfg, AuthenticatorOptions options = {});

  bool IsEnabled() const { return enabled_; }
  // Checks the configuration: a key-set URL must be an http or https URL;
  // every service secret needs a subject and a token.
  base::Status Validate() const;

  // The claims a bearer token proves; the reason when it proves none.
  base::Result<Claims> ValidateBearer(std::string_view token) const;

  // The HTTP middleware around `next`. The authenticator must outlive it.
  httpserver::Handler Wrap(httpserver::Handler next) const;

  // The gRPC check of one call: passes a disabled authenticator and the
  // health service unchanged (`claims` left empty); otherwise reads the
  // "authorization" metadata and fills `claims`, or answers Unauthenticated
  // "missing request metadata", "missing authorization metadata", "invalid
  // authorization metadata" or "invalid token".
  grpc::Status AuthenticateCall(const grpc::ServerContextBase& ctx, std::string_view full_method,
                                std::optional<Claims>* claims) const;

 private:
  std::optional<Claims> MatchServiceSecret(std::string_view token) const;
  base::Result<Claims> ValidateToken(std::string_view token) const;

  const config::AuthConfig cfg_;
  const bool enabled_;
  const base::Clock* const clock_;
  const base::Logger logger_;
  std::unique_ptr<JWKSCache> keys_;  // null without a key-set URL
};

// The token of an "Authorization: Bearer <token>" header; empty when the
// header is missing or names another scheme.
std::string ExtractBearerToken(std::string_view authorization);

// True for a full gRPC method name of the standard health service.
bool IsHealthMethod(std::string_view full_method);

// HTTP middleware: a request whose claims hold none of `roles` (nor
// "service") is answered 403 {"error":"insufficient permissions"}; a
// request without claims passes.
httpserver::Middleware RequireRoles(std::vector<std::string> roles);

// The error form of the authentication guards: status, "Content-Type"
// "application/json", {"error":"<message>"} and a line feed.
void WriteAuthError(httpserver::Response& res, int status, std::string_view message);

}  // namespace orvel::auth
