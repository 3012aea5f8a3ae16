// What the REST handlers share: JSON answers, pagination, the tenant a
// request may act on, the caller's identity, the pieces of server-database
// updates, rule actions, and the times stored in SQLite.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/httpserver/response.h"
#include "internal/policy/rules/rule.h"
#include "internal/storage/postgres/conn.h"

namespace orvel::controlplane {

using httpserver::WriteJSONError;

// Writes `value` as the JSON answer: "Content-Type" "application/json",
// the status, the JSON text and a line feed. Free-form objects (base::Json)
// list their keys in ascending order, records their fields in order. A
// value JSON cannot hold (a NaN) leaves the body empty.
template <typename T>
void WriteJSON(httpserver::Response& res, int status, const T& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  auto text = base::ToJson(value);
  res.body = text.ok() ? std::move(*text) + "\n" : std::string();
}

// {"<name>": [items], "total": number of items}: the answer of most lists.
template <typename T>
struct ListAnswer {
  std::string_view name;
  const std::vector<T>& items;

  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    w.Field(name, items);
    w.Field("total", static_cast<int64_t>(items.size()));
    w.EndObject();
  }
};

struct Pagination {
  int64_t limit = 50;  // 1..200
  int64_t offset = 0;  // as sent, even negative
};

// "limit" (default 50, clamped to 1..200) and "offset" (default 0); each
// read as the leading decimal integer of its text (blanks and a sign
// allowed first, anything after the digits ignored); an unreadable value
// keeps its default.
Pagination ParsePagination(const httpserver::Request& req);

// The refusals of ScopedTenantID; compare with Is().
const base::Error& ErrTenantMismatch();       // "tenant_id does not match token claims"
const base::Error& ErrTenantClaimRequired();  // "authenticated tenant claim is required"

// The tenant the request may act on: the claims' tenant (a different
// `requested` one is refused), else `requested` as given in development and
// a refusal in production (ORVEL_ENV read through `env`). Callers answer a
// refusal 403 with its text.
base::Result<std::string> ScopedTenantID(const httpserver::Request& req, std::string_view requested,
                                         const base::EnvLookup& env = base::ProcessEnv());

// The claims' tenant; empty without claims.
std::string TenantFromClaims(const httpserver::Request& req);
// The claims' tenant and plan; two empty texts without claims.
std::pair<std::string, std::string> TenantAndPlanFromClaims(const httpserver::Request& req);
// The claims' subject when claims are present and it is not blank.
std::optional<std::string> AuthenticatedSubject(const httpserver::Request& req);

// The client address of an audit row: the host part of the remote address.
std::string AuditClientAddress(const httpserver::Request& req);

// The assignments of a server-database update from a decoded JSON object:
// "name = $1", "priority = $2", ... for the allowed names in the object's
// order, with the values in the same order; a blank "policy_id" becomes
// NULL (an absent value).
struct UpdateClauses {
  std::vector<std::string> assignments;
  std::vector<std::optional<std::string>> values;  // as PostgreSQL text parameters
};
UpdateClauses BuildUpdateClauses(const base::Json& fields, std::span<const std::string_view> allowed);

// The server objects of a server-database query selecting id, tenant id,
// name, URL, transport, trust score, status, first-seen and last-seen;
// unreadable rows are skipped.
std::vector<base::Json> CollectServerRows(const postgres::QueryResult& rows);

// "deny", "hide", "redact", "quarantine", "monitor_only" or
// "require_approval" (any case), else "allow".
std::string PolicyDecision(std::string_view text);

// A rule action from raw JSON (a text naming the decision, or an action
// object), falling back to `fallback`'s decision; "invalid action" when it
// does not decode.
base::Result<rules::RuleAction> DecodeRuleAction(std::string_view raw, std::string_view fallback);

// A time read from SQLite, with the zone offset it was written in.
struct StoredTime {
  base::Time time;         // the instant
  int offset_seconds = 0;  // east of UTC

  // RFC 3339 with up to nine fraction digits in the time's own zone
  // ("2026-01-02T05:04:05.5+02:00"; "Z" for UTC).
  std::string Format() const;
  void WriteJson(base::JsonWriter& w) const { w.String(Format()); }
};

// Reads RFC 3339 (with or without fraction), "YYYY-MM-DD HH:MM:SS[.frac]"
// with or without a "+hh:mm" offset (UTC without); the zero time when the
// text is empty or in none of these forms.
StoredTime ParseSQLiteTimestamp(std::string_view text);

}  // namespace orvel::controlplane
