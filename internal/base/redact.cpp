#include "internal/base/redact.h"

#include <algorithm>

#include "internal/base/text.h"

namespace orvel::base {
namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Calls `quoted(first, last)` for the inside of each "..." part of `s`.
template <typename F>
std::string RewriteQuoted(std::string_view s, F quoted) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t open = s.find('"', i);
    if (open == std::string_view::npos) break;
    size_t close = open + 1;
    while (close < s.size() && s[close] != '"') close += s[close] == '\\' ? 2 : 1;
    if (close >= s.size()) break;
    out.append(s, i, open + 1 - i);
    out += quoted(s.substr(open + 1, close - open - 1));
    out += '"';
    i = close + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// The values of "password" parameters in a URL query: up to '&' or '#'.
void QueryPasswords(std::string_view conn, size_t query, std::vector<Span>& out) {
  size_t i = query;
  while (i < conn.size() && conn[i] != '#') {
    size_t end = conn.find_first_of("&#", i);
    if (end == std::string_view::npos) end = conn.size();
    std::string_view param = conn.substr(i, end - i);
    if (size_t eq = param.find('='); eq != std::string_view::npos && EqualFold(param.substr(0, eq), "password")) {
      if (eq + 1 < param.size()) out.emplace_back(i + eq + 1, end);
    }
    i = end < conn.size() && conn[end] == '&' ? end + 1 : end;
  }
}

// The values of "password" settings in the key=value form: a value is a
// quoted text (with backslash escapes) or runs up to white space.
void KeyValuePasswords(std::string_view conn, std::vector<Span>& out) {
  size_t i = 0;
  while (i < conn.size()) {
    while (i < conn.size() && IsBlank(conn[i])) ++i;
    const size_t key = i;
    while (i < conn.size() && conn[i] != '=' && !IsBlank(conn[i])) ++i;
    const std::string_view name = conn.substr(key, i - key);
    while (i < conn.size() && IsBlank(conn[i])) ++i;
    if (i >= conn.size() || conn[i] != '=') {
      // Not a setting; read on from the next word.
      while (i < conn.size() && !IsBlank(conn[i])) ++i;
      continue;
    }
    ++i;
    while (i < conn.size() && IsBlank(conn[i])) ++i;
    size_t first = i, last = i;
    if (i < conn.size() && conn[i] == '\'') {
      first = ++i;
      while (i < conn.size() && conn[i] != '\'') i += conn[i] == '\\' ? 2 : 1;
      last = std::min(i, conn.size());
      if (i < conn.size()) ++i;
    } else {
      while (i < conn.size() && !IsBlank(conn[i])) i += conn[i] == '\\' ? 2 : 1;
      last = std::min(i, conn.size());
    }
    if (EqualFold(name, "password") && last > first) out.emplace_back(first, last);
  }
}

}  // namespace

std::optional<Span> FindURLPassword(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  start += 3;
  std::string_view rest = url.substr(start);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Span(start + colon + 1, start + at);
  }
  // No '@' in the host part. When one follows and what comes after the first
  // colon cannot be a port, the '@' ends a password holding a delimiter.
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos || authority.empty() || authority.front() == '[') return std::nullopt;
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = authority.substr(colon + 1);
  if (!port.empty() && AllDigits(port)) return std::nullopt;
  return Span(start + colon + 1, start + at);
}

std::vector<Span> FindPasswords(std::string_view conn) {
  std::vector<Span> out;
  const size_t scheme = conn.find("://");
  if (scheme == std::string_view::npos) {
    KeyValuePasswords(conn, out);
    return out;
  }
  size_t after_userinfo = scheme + 3;
  if (auto span = FindURLPassword(conn)) {
    out.push_back(*span);
    after_userinfo = span->second;
  }
  if (size_t query = conn.find('?', after_userinfo); query != std::string_view::npos) {
    QueryPasswords(conn, query + 1, out);
  }
  return out;
}

std::string RedactURL(std::string_view conn) {
  std::string out;
  size_t at = 0;
  for (const auto& [first, last] : FindPasswords(conn)) {
    out.append(conn.substr(at, first - at));
    out += kRedacted;
    at = last;
  }
  out.append(conn.substr(at));
  return out;
}

std::string HideQuotedEcho(std::string_view message) {
  return RewriteQuoted(message, [](std::string_view) { return std::string(kRedacted); });
}

std::string HideQuotedEcho(std::string_view message, std::string_view input) {
  const std::string whole = Quote(input);
  const std::string_view whole_inside = std::string_view(whole).substr(1, whole.size() - 2);
  return RewriteQuoted(message, [&](std::string_view inside) {
    if (inside != whole_inside) return std::string(kRedacted);
    const std::string redacted = Quote(RedactURL(input));
    return redacted.substr(1, redacted.size() - 2);
  });
}

std::string HideQuotedSecrets(std::string_view message, const std::vector<std::string>& secrets) {
  return RewriteQuoted(message, [&](std::string_view inside) {
    for (const auto& s : secrets) {
      if (!s.empty() && inside == s) return std::string(kRedacted);
    }
    return std::string(inside);
  });
}

}  // namespace orvel::base
