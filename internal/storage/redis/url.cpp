#include "internal/storage/redis/url.h"

#include <charconv>

namespace orvel::redis {
namespace {

using base::Error;
using base::Result;

// Returns -1 for anything that is not a hex digit, such as 'g', which makes Unescape fail.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a broken escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must exist: "%41" at i = 0 with size 3 passes, while a trailing "%4" fails.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For example, "a%2Fb" decodes to "a/b"; '+' and every other character are copied as they
    // stand.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ParseNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be consumed and fit an int64, so "12x", "" and numbers past the int64
  // range fail. A leading '-' parses, and callers check the sign where it matters.
  return ec == std::errc() && p == s.data() + s.size();
}

// A duration option: Go notation ("3s", "500ms") or whole seconds.
bool ParseDurationOption(std::string_view s, base::Duration& out) {
  int64_t seconds = 0;
  // A bare number is tried first, so "5" means five seconds.
  if (ParseNumber(s, seconds)) {
    // Whole seconds beyond what a duration holds (about 292 years) are refused.
    constexpr int64_t kMaxSeconds = base::Duration::max().count() / 1000000000;
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds) return false;
    out = std::chrono::seconds(seconds);
    return true;
  }
  auto d = base::ParseDuration(s);
  if (!d.ok()) return false;
  out = *d;
  return true;
}

Error Invalid(std::string_view what, std::string_view value) {
  return Error::New("invalid " + std::string(what) + " " + base::Quote(value));
}

}  // namespace

Result<URLOptions> ParseURL(std::string_view url) {
  URLOptions o;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return Error::New("missing scheme (want redis:// or rediss://)");
  }
  std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme == "rediss") {
    o.tls = true;
  } else if (scheme != "redis") {
    return Error::New("invalid URL scheme " + base::Quote(scheme) + " (want redis or rediss)");
  }
  std::string_view rest = url.substr(sep + 3);
  // An '@' after the host part means a user or password with an unescaped
  // delimiter; reading on would echo pieces of the password in errors.
  if (size_t end = rest.find_first_of("/?#");
      end != std::string_view::npos && rest.find('@', end) != std::string_view::npos) {
    return Error::New("the user information holds an unescaped '/', '?' or '#'; percent-encode it");
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // The last '@' ends the user information. The user name stops at the first ':', so "u:p:q" gives
  // the password "p:q".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    if (!Unescape(userinfo.substr(0, colon), o.username)) return Error::New("invalid escape in the user name");
    if (colon != std::string_view::npos && !Unescape(userinfo.substr(colon + 1), o.password)) {
      return Error::New("invalid escape in the password");
    }
  }

  std::string_view host = authority;
  std::string_view port;
  // "[::1]:6380" gives host "::1" and port "6380"; anything after ']' other than ":port" is
  // rejected.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host " + base::Quote(authority));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("host", authority);
      port = after.substr(1);
      if (port.empty()) return Invalid("port", after);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return Invalid("port", authority.substr(colon));
  }
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) return Invalid("host", host);
  // An empty host keeps the URLOptions default.
  if (!host.empty()) o.host = std::string(host);
  if (!port.empty()) {
    int64_t n = 0;
    if (!ParseNumber(port, n) || n < 1 || n > 65535) return Invalid("port", port);
    o.port = static_cast<int>(n);
  }

  // A path of "/" or no path leaves db alone; "/3" selects 3 and "/3/4" is rejected.
  if (path.size() > 1) {
    std::string_view db = path.substr(1);
    if (db.find('/') != std::string_view::npos) return Invalid("URL path", path);
    if (!ParseNumber(db, o.db) || o.db < 0) return Invalid("database number", db);
  }

  // Empty pairs, as in "a=1&&b=2", are skipped. A key without '=' gets an empty value, which the
  // numeric options reject. A later db overrides the path, so "/2?db=5" selects 5.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!Unescape(pair.substr(0, eq), key) ||
        !Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value)) {
      return Error::New("invalid escape in the query");
    }
    if (key == "db") {
      if (!ParseNumber(value, o.db) || o.db < 0) return Invalid("database number", value);
    } else if (key == "dial_timeout" || key == "read_timeout" || key == "write_timeout") {
      // Binds a reference to the matching field, so one parse call serves all three time-outs.
      base::Duration& d = key == "dial_timeout"   ? o.dial_timeout
                          : key == "read_timeout" ? o.read_timeout
                                                  : o.write_timeout;
      if (!ParseDurationOption(value, d)) return Invalid(key, value);
    } else if (key == "pool_size" || key == "min_idle_conns") {
      int64_t& n = key == "pool_size" ? o.pool_size : o.min_idle_conns;
      if (!ParseNumber(value, n)) return Invalid(key, value);
    } else {
      return Error::New("unexpected option " + base::Quote(key));
    }
  }
  return o;
}

}  // namespace orvel::redis
