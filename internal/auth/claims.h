// The identity a request carries, and how it travels with an HTTP request.
//
// The daemon's front door gives every request the local identity:
//   auth::WithLocalSubject(req, "local", "", {"admin"});
// guards and handlers read it back:
//   if (const auth::Claims* c = auth::ClaimsFromRequest(req)) ... c->tenant_id ...
// A request without claims is one nobody authenticated (the authenticator
// is off and no front door ran).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/httpserver/request.h"

namespace orvel::auth {

// The standard claims of a signed token.
struct RegisteredClaims {
  std::string issuer;                    // iss
  std::string subject;                   // sub
  std::vector<std::string> audience;     // aud: one text or a list
  std::optional<base::Time> expires_at;  // exp
  std::optional<base::Time> not_before;  // nbf
  std::optional<base::Time> issued_at;   // iat
  std::string id;                        // jti
};

struct Claims {
  std::string email;
  std::vector<std::string> roles;  // compared exactly
  std::string tenant_id;           // empty: not tied to a tenant
  std::string plan;                // the tenant's quota plan
  RegisteredClaims registered;

  const std::string& subject() const { return registered.subject; }

  // True when `roles` holds exactly `role`.
  bool HasRole(std::string_view role) const;
  // True when the claims hold "service", when `roles` is empty, or when
  // they hold any of `roles`.
  bool HasAnyRole(std::span<const std::string> roles) const;

  // The JSON form: email, roles, tenant_id, plan, iss, sub, aud, exp, nbf,
  // iat, jti, each left out when empty; times as whole seconds since 1970.
  void WriteJson(base::JsonWriter& w) const;
  // Reads a token's payload; member names match without regard to case,
  // unknown members are ignored, a member of the wrong kind is an error.
  static base::Result<Claims> FromJson(std::string_view payload);
};

// The claims attached to the request; null when none.
const Claims* ClaimsFromRequest(const httpserver::Request& req);
// Attaches `claims`, replacing earlier ones.
void SetClaims(httpserver::Request& req, Claims claims);
// Attaches fresh claims with the subject, tenant and roles, nothing else.
void WithLocalSubject(httpserver::Request& req, std::string subject, std::string tenant,
                      std::vector<std::string> roles);

}  // namespace orvel::auth
