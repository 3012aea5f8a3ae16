/*
 * Holds the helpers the REST handlers share: paging numbers read from the query string, the tenant
 * a request may act on (from its auth claims and, without a tenant claim, ORVEL_ENV), the caller's
 * subject and host, numbered update assignments, server rows turned into JSON, normalised policy
 * decisions and rule actions, and SQLite timestamps. The small parsers in the anonymous namespace
 * feed the public functions. ParseSQLiteTimestamp tries the "T" form before the blank form and
 * keeps the zone offset, so StoredTime::Format can write the instant back in the zone it was read
 * in.
 */
#include "internal/controlplane/helpers.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <set>

#include "internal/auth/claims.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/controlplane/server_db.h"

namespace orvel::controlplane {
namespace {

// The leading decimal integer of a text: blanks, an optional sign, digits.
std::optional<int64_t> LeadingInt(std::string_view s) {
  // Leading blanks are skipped, so a limit sent as "%2030" (decoded to " 30") still reads as 30.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only the digit run counts and anything after it is ignored, so "25xyz" gives 25.
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  // The magnitude is read unsigned so that 2^63, the magnitude of INT64_MIN, fits; from_chars
  // fails on more than 2^64-1, so twenty nines give nullopt.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + digits, v);
  if (ec != std::errc() || end != s.data() + digits) return std::nullopt;
  if (!negative && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // A negative value may be one larger than INT64_MAX, which is INT64_MIN's magnitude.
  if (negative && v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // Negating in unsigned arithmetic (modulo 2^64) turns v = 2^63 into INT64_MIN with no signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Checks the bounds before reading; pos moves only when all n digits are present.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Consumes `c` only when it is the next character; otherwise pos stays where it was.
bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not. The month must already lie in
  // 1..12, which ParseForm checks first.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// One of the six stored forms; `t_form` selects the "T" forms (zone
// required, "Z" allowed) or the blank forms (offset optional, no "Z").
std::optional<StoredTime> ParseForm(std::string_view s, bool t_form) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each field needs exactly its width ("2026-1-02" fails). The separator is 'T' or a blank,
  // depending on the form.
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, day) || !Expect(s, pos, t_form ? 'T' : ' ') || !Digits(s, pos, 2, hour) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) || !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month test runs before DaysIn, so DaysIn never indexes out of range; "2026-02-30" fails
  // because February 2026 has 28 days, and a 60th second is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  // The fraction takes 1 to 9 digits, right-padded to nanoseconds: ".120" gives 120000000 and ".5"
  // gives 500000000; ten digits are refused.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
    if (n == 0 || n > 9) return std::nullopt;
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[pos + i] - '0' : 0);
    pos += n;
  }
  int offset = 0;
  // Text ending here is refused in a T form, but a blank form without an offset is taken as UTC
  // (offset 0).
  if (pos == s.size()) {
    if (t_form) return std::nullopt;
  } else if (t_form && s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    // The offset must be exactly "hh:mm", with hh at most 23 and mm at most 59.
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Any characters left after the zone make the text unreadable.
  if (pos != s.size()) return std::nullopt;
  const base::Time local = base::Time::FromCivil(year, month, day, hour, minute, second, nanos);
  // Subtracting the offset turns the local clock reading into UTC: "05:04:05+02:00" has offset
  // 7200 and gives 03:04:05 UTC.
  return StoredTime{local.Add(-std::chrono::seconds(offset)), offset};
}

// Produces the text of a PostgreSQL parameter: null becomes nullopt (SQL NULL), a string is used
// without quotes, a boolean becomes "true" or "false", and anything else becomes its JSON text (5
// gives "5").
std::optional<std::string> ParamText(const base::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  auto text = base::ToJson(v);
  return text.ok() ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

Pagination ParsePagination(const httpserver::Request& req) {
  Pagination p;
  if (auto limit = req.Query("limit"); limit && !limit->empty()) {
    // Clamping: 0 and -7 give 1, 1000 gives 200; an unreadable value keeps the default of 50.
    if (auto v = LeadingInt(*limit)) p.limit = *v > 200 ? 200 : (*v < 1 ? 1 : *v);
  }
  if (auto offset = req.Query("offset"); offset && !offset->empty()) {
    // The offset is not clamped, so "-5" stays -5.
    if (auto v = LeadingInt(*offset)) p.offset = *v;
  }
  return p;
}

// A single static error is returned by reference, so callers can match it with Is().
const base::Error& ErrTenantMismatch() {
  static const base::Error e = base::Error::New("tenant_id does not match token claims");
  return e;
}

const base::Error& ErrTenantClaimRequired() {
  static const base::Error e = base::Error::New("authenticated tenant claim is required");
  return e;
}

base::Result<std::string> ScopedTenantID(const httpserver::Request& req, std::string_view requested,
                                         const base::EnvLookup& env) {
  const auth::Claims* claims = auth::ClaimsFromRequest(req);
  // A tenant claim always wins; an empty `requested` is accepted and replaced by the claim.
  if (claims != nullptr && !claims->tenant_id.empty()) {
    if (!requested.empty() && requested != claims->tenant_id) return ErrTenantMismatch();
    return claims->tenant_id;
  }
  // Without a tenant claim, production refuses; otherwise `requested` is returned even when empty.
  if (config::IsProduction(env)) return ErrTenantClaimRequired();
  return std::string(requested);
}

std::string TenantFromClaims(const httpserver::Request& req) {
  const auth::Claims* c = auth::ClaimsFromRequest(req);
  return c != nullptr ? c->tenant_id : std::string();
}

std::pair<std::string, std::string> TenantAndPlanFromClaims(const httpserver::Request& req) {
  const auth::Claims* c = auth::ClaimsFromRequest(req);
  if (c == nullptr) return {};
  return {c->tenant_id, c->plan};
}

std::optional<std::string> AuthenticatedSubject(const httpserver::Request& req) {
  const auth::Claims* c = auth::ClaimsFromRequest(req);
  // A subject made only of whitespace counts as absent.
  if (c == nullptr || base::TrimSpace(c->subject()).empty()) return std::nullopt;
  return c->subject();
}

std::string AuditClientAddress(const httpserver::Request& req) {
  std::string_view addr = req.remote_addr;
  // "[::1]:8080" gives "::1"; a bracketed address with no "]:" is returned unchanged.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find("]:");
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  const size_t colon = addr.rfind(':');
  // One colon: host and port; none or several (a bare IPv6 address): whole.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

UpdateClauses BuildUpdateClauses(const base::Json& fields, std::span<const std::string_view> allowed) {
  UpdateClauses out;
  if (!fields.is_object()) return out;
  const std::set<std::string_view> names(allowed.begin(), allowed.end());
  // Placeholders follow the object's iteration order, which the tests show to be ascending by key.
  for (const auto& [name, value] : fields.items()) {
    // Names that are not allowed (for example tenant_id) are skipped and use no placeholder
    // number.
    if (names.count(name) == 0) continue;
    std::optional<std::string> param = ParamText(value);
    // A "policy_id" that is blank or only whitespace is sent as NULL instead of as empty text.
    if (name == "policy_id" && value.is_string() && base::TrimSpace(value.get_ref<const std::string&>()).empty()) {
      param.reset();
    }
    // The number is the count of assignments so far plus one, so the placeholders run $1..$n with
    // no gaps.
    out.assignments.push_back(name + " = $" + std::to_string(out.assignments.size() + 1));
    out.values.push_back(std::move(param));
  }
  return out;
}

std::vector<base::Json> CollectServerRows(const postgres::QueryResult& rows) {
  std::vector<base::Json> out;
  for (const auto& r : rows.rows) {
    ServerRow row(r);
    base::Json server = base::Json::object();
    server["id"] = row.Text(0);
    server["tenant_id"] = row.Text(1);
    server["name"] = row.Text(2);
    // The URL is read directly so that a NULL or missing column gives "" and does not affect
    // row.ok().
    server["url"] = r.size() > 3 ? r[3].value_or("") : "";
    server["transport"] = row.Text(4);
    server["trust_score"] = row.Float(5);
    server["status"] = row.Text(6);
    server["first_seen_at"] = row.Time(7).FormatRFC3339Nano();
    server["last_seen_at"] = row.Time(8).FormatRFC3339Nano();
    // A row is kept only when row.ok() holds after all of its reads; a non-numeric trust score
    // drops it.
    if (row.ok()) out.push_back(std::move(server));
  }
  return out;
}

std::string PolicyDecision(std::string_view text) {
  const std::string lower = base::ToLower(text);
  // Matches the lowercased text exactly, so "block", "" or " deny" all become "allow".
  for (std::string_view d : {"deny", "hide", "redact", "quarantine", "monitor_only", "require_approval"}) {
    if (lower == d) return lower;
  }
  return "allow";
}

base::Result<rules::RuleAction> DecodeRuleAction(std::string_view raw, std::string_view fallback) {
  static const base::Error kInvalid = base::Error::New("invalid action");
  rules::RuleAction action;
  const std::string_view trimmed = base::TrimSpace(raw);
  // An empty or literal "null" action leaves the decision empty, so the fallback applies.
  if (!trimmed.empty() && trimmed != "null") {
    auto parsed = base::ParseJson(trimmed);
    if (!parsed.ok()) return kInvalid;
    // A JSON string names a decision and goes through PolicyDecision. Any other JSON must decode
    // as a RuleAction object, so "42" is refused.
    if (trimmed.front() == '"') {
      if (!parsed->is_string()) return kInvalid;
      action.decision = PolicyDecision(parsed->get_ref<const std::string&>());
    } else {
      auto decoded = rules::RuleAction::FromJson(*parsed);
      if (!decoded.ok()) return kInvalid;
      action = std::move(*decoded);
    }
  }
  // The fallback is used only while the decision is still empty, and only when it is not empty
  // itself; otherwise PolicyDecision("") would turn it into "allow".
  if (action.decision.empty() && !fallback.empty()) action.decision = PolicyDecision(fallback);
  return action;
}

std::string StoredTime::Format() const {
  if (offset_seconds == 0) return time.FormatRFC3339Nano();
  // Shifts the instant to the local clock reading, formats it as UTC, then swaps the trailing "Z"
  // for the offset: -19800 seconds gives abs/3600 = 5 and abs/60%60 = 30, that is "-05:30".
  std::string text = time.Add(std::chrono::seconds(offset_seconds)).FormatRFC3339Nano();
  text.pop_back();  // "Z"
  const int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  return text + zone;
}

StoredTime ParseSQLiteTimestamp(std::string_view text) {
  // Unreadable or empty text gives the default StoredTime, which formats as
  // "0001-01-01T00:00:00Z".
  if (text.empty()) return {};
  if (auto t = ParseForm(text, true)) return *t;
  if (auto t = ParseForm(text, false)) return *t;
  return {};
}

}  // namespace orvel::controlplane
