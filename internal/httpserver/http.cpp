/*
 * Implements the header list, request parsing and response helpers of the HTTP server. Header
 * names compare through EqualFoldASCII, so Get, Set and Del match any case. Request::SetTarget
 * splits a target into host, raw and decoded path, and query, using PercentDecode and ParseQuery.
 * Cookie rereads the Cookie fields on each call. The response helpers write error bodies, cookie
 * text and reason phrases, and Chain nests middleware around a handler.
 */
#include <algorithm>

#include <boost/beast/http/status.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpserver/headers.h"
#include "internal/httpserver/request.h"
#include "internal/httpserver/response.h"

namespace orvel::httpserver {
namespace {

// Only A-Z are folded, so bytes outside ASCII compare exactly and no locale is consulted.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cookie value byte as browsers may send it unquoted.
bool ValidCookieValueByte(char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool IsTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// ---- Headers ----

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& field : fields_) {
    if (EqualFoldASCII(field.first, name)) return true;
  }
  return false;
}

// The first matching field keeps its place and name spelling and takes the new value, later
// matches are erased, and with no match the field is appended: [Set-Cookie a=1, X-One 1,
// set-cookie b=2] becomes [Set-Cookie c=3, X-One 1].
void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::erase_if(fields_, [&](Field& f) {
    if (!EqualFoldASCII(f.first, name)) return false;
    if (placed) return true;
    placed = true;
    f.second.assign(value);
    return false;
  });
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// ---- Request ----

base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Fewer than two bytes after "%", or a non-hex digit, fails; the message quotes up to three
      // bytes, so "/a%4" reports "%4".
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        const std::string_view bad = s.substr(i, 3);
        return base::Error::New("invalid URL escape " + base::Quote(bad));
      }
      // Any byte can result, "/" from "%2F" included, which is why SetTarget keeps raw_path beside
      // path.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<QueryParam> ParseQuery(std::string_view raw) {
  std::vector<QueryParam> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair containing ";" is dropped whole, and "&&" yields an empty pair that is skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A bad escape drops only this pair; the rest of the query is still read.
    if (!name.ok() || !value.ok()) continue;
    out.push_back({std::move(*name), std::move(*value)});
  }
  return out;
}

// target, raw_query and query are reset first, so an earlier query never survives a new target.
base::Status Request::SetTarget(std::string_view t) {
  static const base::Error kInvalid = base::Error::New("invalid request target");
  target.assign(t);
  raw_query.clear();
  query.clear();
  if (t == "*") {
    path.assign(1, '*');
    raw_path = path;
    return base::OkStatus();
  }
  std::string_view rest = t;
  // Absolute form: the authority is the host; the rest is an origin form.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && EqualFoldASCII(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const size_t end = rest.find_first_of("/?");
      host.assign(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      if (rest.empty() || rest.front() == '?') {
        std::string origin(1, '/');
        origin.append(rest);
        return SetTarget(origin).ok() ? (target.assign(t), base::OkStatus()) : base::Status(kInvalid);
      }
      break;
    }
  }
  if (rest.empty() || rest.front() != '/') return kInvalid;
  const size_t q = rest.find('?');
  const std::string_view p = rest.substr(0, q);
  // Spaces and control bytes are checked before decoding, so they must arrive escaped.
  for (char c : p) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return kInvalid;
  }
  auto decoded = PercentDecode(p, false);
  if (!decoded.ok()) return decoded.error();
  raw_path.assign(p);
  path = std::move(*decoded);
  if (q != std::string_view::npos) raw_query.assign(rest.substr(q + 1));
  query = ParseQuery(raw_query);
  return base::OkStatus();
}

base::Result<Request> Request::Make(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method.assign(method);
  if (auto st = r.SetTarget(target); !st.ok()) return st.error();
  r.body = std::move(body);
  // host is assigned after SetTarget, so it replaces any authority read from an absolute target.
  r.remote_addr = "127.0.0.1:1234";
  r.host = "127.0.0.1";
  return r;
}

std::optional<std::string_view> Request::Query(std::string_view name) const {
  for (const auto& p : query) {
    if (p.name == name) return std::string_view(p.value);
  }
  return std::nullopt;
}

// Every Cookie field is scanned in order and split at ";"; parts without "=", with a non-token
// name or with a disallowed value byte are skipped, so "v=a\b; v=ok" gives "ok".
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = TrimOWS(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      if (key.empty() || !std::all_of(key.begin(), key.end(), IsTokenChar)) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(), ValidCookieValueByte)) continue;
      if (key == name) return std::string(value);
    }
  }
  return std::nullopt;
}

// ---- Response ----

void WhenComplete(Response& res, std::function<void(Response&)> fn) {
  // With no deferred work, fn runs at once; otherwise it is wrapped to run after that work, so
  // repeated calls run in the order made.
  if (!res.deferred) return fn(res);
  res.deferred = [work = std::move(res.deferred), fn = std::move(fn)](Response& r) {
    work(r);
    fn(r);
  };
}

Handler Chain(const std::vector<Middleware>& chain, Handler h) {
  // Wrapping from the last middleware inward makes the first outermost: {a, b} around h becomes
  // a(b(h)).
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void WriteTextError(Response& res, int status, std::string_view text) {
  res.status = status;
  // Content-Length is dropped because the body is replaced; other headers, such as rate-limit
  // ones, stay.
  res.headers.Del("Content-Length");
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body += '\n';
}

void WriteJSONError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = "{\"error\":";
  base::AppendJsonString(res.body, text);
  res.body += "}\n";
}

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return {};
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Codes unknown to Beast come back as "<unknown-status>" and map to empty, as 299 does.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

// Attributes appear in a fixed order and only when set; name and value are written as given,
// unquoted.
std::string SetCookie::String() const {
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

}  // namespace orvel::httpserver
