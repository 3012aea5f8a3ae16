/*
 * Implements the Claims role checks, the JSON form written for output, the payload reader used for
 * tokens, and the storage of claims on an HTTP request. FromJson reads the text members, then
 * roles, then the audience, then the three numeric dates, and returns at the first member of the
 * wrong kind. ClaimsFromRequest, SetClaims and WithLocalSubject all go through kClaimsKey, so a
 * later SetClaims replaces claims a front door attached.
 */
#include "internal/auth/claims.h"

#include <algorithm>
#include <cmath>

namespace orvel::auth {
namespace {

// The one request-value key under which claims are stored and read.
constexpr httpserver::ValueKey<Claims> kClaimsKey{"auth_claims"};

// A numeric date: seconds since 1970, possibly with a fraction.
base::Status ReadDate(const base::Json& obj, std::string_view name, std::optional<base::Time>& out) {
  const base::Json* v = base::Member(obj, name);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_number()) return base::JsonKindError(*v, name, "numeric date");
  const double secs = v->get<double>();
  if (!std::isfinite(secs) || std::fabs(secs) > 253402300799.0)
    return base::Error::New("json: numeric date out of range in " + std::string(name));
  const double whole = std::floor(secs);
  out = base::Time::FromUnix(static_cast<int64_t>(whole), static_cast<int64_t>(std::llround((secs - whole) * 1e9)));
  return base::OkStatus();
}

}  // namespace

// Exact, case-sensitive match against every held role.
bool Claims::HasRole(std::string_view role) const { return std::find(roles.begin(), roles.end(), role) != roles.end(); }

bool Claims::HasAnyRole(std::span<const std::string> wanted) const {
  // "service" passes any list, and an empty list passes anyone; only then is each wanted role
  // looked up.
  if (HasRole("service") || wanted.empty()) return true;
  return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& r) { return HasRole(r); });
}

void Claims::WriteJson(base::JsonWriter& w) const {
  auto date = [&](std::string_view key, const std::optional<base::Time>& t) {
    // UnixSeconds drops any fraction, so a date read from 1.5 is written back as 1.
    if (t) w.Field(key, t->UnixSeconds());
  };
  w.BeginObject();
  w.FieldOmitEmpty("email", email).FieldOmitEmpty("roles", roles).FieldOmitEmpty("tenant_id", tenant_id);
  w.FieldOmitEmpty("plan", plan).FieldOmitEmpty("iss", registered.issuer).FieldOmitEmpty("sub", registered.subject);
  w.FieldOmitEmpty("aud", registered.audience);
  date("exp", registered.expires_at);
  date("nbf", registered.not_before);
  date("iat", registered.issued_at);
  w.FieldOmitEmpty("jti", registered.id);
  w.EndObject();
}

base::Result<Claims> Claims::FromJson(std::string_view payload) {
  auto parsed = base::ParseJson(payload);
  if (!parsed.ok()) return parsed.error();
  const base::Json& obj = *parsed;
  if (!obj.is_object()) return base::UnmarshalError(obj, "object");
  Claims c;
  // A table of member names and target fields lets one loop read all six text members, stopping at
  // the first one of the wrong kind.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"email", &c.email},
                             {"tenant_id", &c.tenant_id},
                             {"plan", &c.plan},
                             {"iss", &c.registered.issuer},
                             {"sub", &c.registered.subject},
                             {"jti", &c.registered.id}}) {
    if (auto st = base::ReadMember(obj, name, *field); !st.ok()) return st.error();
  }
  if (auto st = base::ReadMember(obj, "roles", c.roles); !st.ok()) return st.error();
  // A single string becomes a one-element audience, and every element of an array must be a
  // string. A missing or null member leaves the audience empty.
  if (const base::Json* aud = base::Member(obj, "aud"); aud != nullptr && !aud->is_null()) {
    if (aud->is_string()) {
      c.registered.audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) return base::JsonKindError(a, "aud", "string");
        c.registered.audience.push_back(a.get<std::string>());
      }
    } else {
      return base::JsonKindError(*aud, "aud", "string or list of strings");
    }
  }
  for (auto [name, field] : {std::pair<std::string_view, std::optional<base::Time>*>{"exp", &c.registered.expires_at},
                             {"nbf", &c.registered.not_before},
                             {"iat", &c.registered.issued_at}}) {
    if (auto st = ReadDate(obj, name, *field); !st.ok()) return st.error();
  }
  return c;
}

// Null when nothing was attached under kClaimsKey.
const Claims* ClaimsFromRequest(const httpserver::Request& req) { return req.values.Get(kClaimsKey); }

void SetClaims(httpserver::Request& req, Claims claims) { req.values.Set(kClaimsKey, std::move(claims)); }

void WithLocalSubject(httpserver::Request& req, std::string subject, std::string tenant,
                      std::vector<std::string> roles) {
  // Email, plan, issuer and dates stay empty, so these claims carry only what was passed in.
  Claims c;
  c.registered.subject = std::move(subject);
  c.tenant_id = std::move(tenant);
  c.roles = std::move(roles);
  SetClaims(req, std::move(c));
}

}  // namespace orvel::auth
