/*
 * Authenticates HTTP requests and gRPC calls by bearer token. A token is first compared against
 * each configured service secret; only if none matches, and a JWKS URL is configured, is it parsed
 * as a signed token whose keys come from that URL. Authentication is on when either a JWKS URL or
 * at least one service secret is configured; otherwise Wrap and AuthenticateCall let everything
 * through without claims. Wrap stores the validated claims on the HTTP request for later handlers
 * such as RequireRoles, while AuthenticateCall returns them through its out parameter. Validate
 * checks the configuration's shape and is not called by the constructor.
 */
#include "internal/auth/authenticator.h"

#include <openssl/crypto.h>

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "internal/base/text.h"

namespace orvel::auth {
namespace {

// Casts to unsigned char before tolower to keep negative char values in range; "BEARER" and
// "bearer" compare equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Splits at the first blank: "Bearer <token>" gives the token, anything
// else nothing.
std::optional<std::string_view> BearerPart(std::string_view value) {
  // Only the first space splits; "Bearer  abc" yields "abc" after trimming, "Bearer" alone yields
  // nothing, and "Bearer " yields an empty token.
  const size_t sp = value.find(' ');
  if (sp == std::string_view::npos || !EqualFoldASCII(value.substr(0, sp), "bearer")) return std::nullopt;
  return base::TrimSpace(value.substr(sp + 1));
}

}  // namespace

std::string ExtractBearerToken(std::string_view authorization) {
  // An empty result means no usable token; Wrap answers 401 for it.
  if (authorization.empty()) return {};
  return std::string(BearerPart(authorization).value_or(""));
}

bool IsHealthMethod(std::string_view full_method) {
  // substr clamps to the string's length, so a method shorter than the prefix simply does not
  // match.
  constexpr std::string_view kPrefix = "/grpc.health.v1.Health/";
  return full_method.substr(0, kPrefix.size()) == kPrefix;
}

void WriteAuthError(httpserver::Response& res, int status, std::string_view message) {
  httpserver::WriteJSONError(res, status, message);
}

Authenticator::Authenticator(const config::AuthConfig& cfg, AuthenticatorOptions options)
    : cfg_(cfg),
      enabled_(!cfg.jwks_url.empty() || !cfg.service_secrets.empty()),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      logger_(options.logger) {
  if (!cfg_.jwks_url.empty()) {
    // A zero or negative interval falls back to kDefaultJWKSRefresh.
    const base::Duration interval =
        cfg_.jwks_refresh_interval.count() > 0 ? cfg_.jwks_refresh_interval : kDefaultJWKSRefresh;
    // The key cache exists only with a JWKS URL; ValidateToken dereferences it and is reached only
    // after ValidateBearer checks it.
    keys_ = std::make_unique<JWKSCache>(cfg_.jwks_url, interval,
                                        JWKSOptions{.clock = clock_,
                                                    .logger = options.logger,
                                                    .http = options.http,
                                                    .min_refetch_gap = options.min_refetch_gap});
  }
}

base::Status Authenticator::Validate() const {
  if (!cfg_.jwks_url.empty()) {
    const std::string_view url = cfg_.jwks_url;
    // Checks only the scheme prefix, case-sensitively; nothing else of the URL is examined.
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://") {
      return base::Error::New("auth: jwks_url must be an http or https URL");
    }
  }
  for (size_t i = 0; i < cfg_.service_secrets.size(); ++i) {
    const auto& s = cfg_.service_secrets[i];
    if (s.subject.empty() || s.token.empty()) {
      return base::Error::New("auth: service_secrets[" + std::to_string(i) + "] needs a subject and a token");
    }
  }
  return base::OkStatus();
}

std::optional<Claims> Authenticator::MatchServiceSecret(std::string_view token) const {
  // Every secret is compared, without an early exit, so the time taken
  // tells nothing about which one (if any) matched.
  const config::ServiceSecret* match = nullptr;
  for (const auto& s : cfg_.service_secrets) {
    // The length check comes first because CRYPTO_memcmp compares a fixed byte count; an empty
    // token never matches, and if two secrets share a token the later one wins.
    const bool same = !token.empty() && token.size() == s.token.size() &&
                      CRYPTO_memcmp(token.data(), s.token.data(), token.size()) == 0;
    if (same) match = &s;
  }
  if (match == nullptr) return std::nullopt;
  Claims c;
  // Service callers always get the single role "service" and the tenant configured with the
  // secret.
  c.roles = {"service"};
  c.tenant_id = match->tenant_id;
  c.registered.subject = match->subject;
  return c;
}

base::Result<Claims> Authenticator::ValidateToken(std::string_view token) const {
  // Keys are looked up by the token's kid, and the time comes from clock_, so an injected clock
  // controls expiry checks.
  auto claims = ParseToken(
      token, [this](std::string_view kid) { return keys_->GetKey(kid); },
      TokenOptions{.issuer = cfg_.issuer, .audience = cfg_.audience, .now = clock_->Now()});
  if (!claims.ok()) return base::Error::Wrap(claims.error(), "auth: parse token");
  return claims;
}

base::Result<Claims> Authenticator::ValidateBearer(std::string_view token) const {
  // A matching service secret is accepted even when JWKS is also configured.
  if (auto c = MatchServiceSecret(token)) return *std::move(c);
  if (keys_) return ValidateToken(token);
  return base::Error::New("auth: bearer matches no configured service_secret and no JWKS is configured");
}

httpserver::Handler Authenticator::Wrap(httpserver::Handler next) const {
  return [this, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
    // With authentication off, the request passes through with no claims set.
    if (!enabled_) return next(req, res);
    const std::string token = ExtractBearerToken(req.headers.Get("Authorization"));
    if (token.empty()) return WriteAuthError(res, 401, "missing or invalid Authorization header");
    auto claims = ValidateBearer(token);
    if (!claims.ok()) {
      // The reason for the failure goes only to the debug log; the client sees a generic message.
      logger_.Debug("auth: token validation failed", {{"error", claims.error()}});
      return WriteAuthError(res, 401, "invalid token");
    }
    SetClaims(req, std::move(*claims));
    next(req, res);
  };
}

grpc::Status Authenticator::AuthenticateCall(const grpc::ServerContextBase& ctx, std::string_view full_method,
                                             std::optional<Claims>* claims) const {
  // Health-check methods skip authentication even when it is on.
  if (!enabled_ || IsHealthMethod(full_method)) return grpc::Status::OK;
  const auto& md = ctx.client_metadata();
  if (md.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "missing request metadata"};
  // The key is looked up in lowercase; with several authorization entries, find returns one of
  // them and only that one is checked.
  const auto it = md.find("authorization");
  if (it == md.end()) return {grpc::StatusCode::UNAUTHENTICATED, "missing authorization metadata"};
  const auto bearer = BearerPart(std::string_view(it->second.data(), it->second.size()));
  if (!bearer) return {grpc::StatusCode::UNAUTHENTICATED, "invalid authorization metadata"};
  auto validated = ValidateBearer(*bearer);
  if (!validated.ok()) {
    logger_.Debug("auth: gRPC token validation failed", {{"error", validated.error()}});
    return {grpc::StatusCode::UNAUTHENTICATED, "invalid token"};
  }
  *claims = std::move(*validated);
  return grpc::Status::OK;
}

httpserver::Middleware RequireRoles(std::vector<std::string> roles) {
  return [roles = std::move(roles)](httpserver::Handler next) -> httpserver::Handler {
    return [roles, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      const Claims* c = ClaimsFromRequest(req);
      // A request without claims, as when authentication is off, passes; only present claims
      // holding none of the roles get 403.
      if (c != nullptr && !c->HasAnyRole(roles)) return WriteAuthError(res, 403, "insufficient permissions");
      next(req, res);
    };
  };
}

}  // namespace orvel::auth
