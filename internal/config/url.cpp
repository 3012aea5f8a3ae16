/*
 * Validates a URL or URL reference without building one. ParseURLReference splits off the fragment
 * at the first "#". CheckWithoutFragment refuses control characters, a leading colon and a colon
 * in the first segment of a relative reference, then drops the query and hands any authority to
 * CheckAuthority and the path to CheckEscapes. CheckAuthority splits userinfo from host at the
 * last "@", and CheckHost checks brackets, port and zone. Each reason comes back as text and is
 * wrapped with the quoted input.
 */
#include "internal/config/url.h"

#include <optional>
#include <string>

#include "internal/base/text.h"

namespace orvel::config {

namespace {

using base::Error;

// The part being checked. kPath, kUser and kFragment have only their escapes checked, while kHost
// and kZone also limit their bytes.
enum class Part { kPath, kUser, kHost, kZone, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Callers check IsHex first, so any other byte reaching here is an upper-case A to F.
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a byte may stand unescaped in a host (reg-name, IP literal and
// port included).
bool HostByteAllowed(unsigned char c) {
  static constexpr std::string_view kMarks = "-_.~!$&'()*+,;=:[]<>\"";
  // Admits the brackets and colon of an IP literal and port, and also "<", ">" and the double
  // quote.
  return IsAlnum(c) || (c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

// Checks the "%" escapes of one part, and for a host or zone its bytes.
std::optional<std::string> CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Two hex digits must follow "%": "%4" at the end, or "%zz", is refused. The message quotes
      // up to three bytes from the "%".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return "invalid URL escape " + base::Quote(s.substr(i, 3));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host only non-ASCII bytes may be escaped (and "%25", which
      // introduces the zone of an IPv6 literal).
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return "invalid URL escape " + base::Quote(esc);
      if (part == Part::kZone) {
        // Combines the two digits into one byte: "%2D" gives "-", which is host-allowed, so that
        // escape is accepted in a zone. An escaped space, "%20", is accepted there too.
        const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (esc != "%25" && v != ' ' && !HostByteAllowed(static_cast<unsigned char>(v))) {
          return "invalid URL escape " + base::Quote(esc);
        }
      }
      i += 3;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    // Only ASCII bytes are limited, so raw bytes of 0x80 and above pass in a host or zone.
    if ((part == Part::kHost || part == Part::kZone) && b < 0x80 && !HostByteAllowed(b)) {
      return "invalid character " + base::Quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return std::nullopt;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Whatever follows the last "]" must be an optional ":digits" port. A lone ":" with no digits
    // passes.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return "invalid port " + base::Quote(port) + " after host";
    // A "%25" before the "]" starts an IPv6 zone. The address, the zone (which begins with "%25")
    // and the "]" with its port are then checked separately, the zone under its looser rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      if (auto e = CheckEscapes(host.substr(0, zone), Part::kHost)) return e;
      if (auto e = CheckEscapes(host.substr(zone, close - zone), Part::kZone)) return e;
      return CheckEscapes(host.substr(close), Part::kHost);
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return "invalid port " + base::Quote(port) + " after host";
  }
  return CheckEscapes(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  // "%" is admitted so escapes pass here and are checked below. "@" is admitted because the
  // authority was split at its last "@".
  static constexpr std::string_view kMarks = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    if (!IsAlnum(c) && (c == 0 || kMarks.find(static_cast<char>(c)) == std::string_view::npos)) return false;
  }
  return true;
}

std::optional<std::string> CheckAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  // The host is checked first, so an input bad in both host and userinfo reports the host.
  if (auto e = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1))) return e;
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return std::string("net/url: invalid userinfo");
  // Name and password split at the first colon, and each is checked only for its escapes.
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return CheckEscapes(userinfo, Part::kUser);
  if (auto e = CheckEscapes(userinfo.substr(0, colon), Part::kUser)) return e;
  return CheckEscapes(userinfo.substr(colon + 1), Part::kUser);
}

// Splits off a scheme ("http:"); false for "missing protocol scheme" (a
// leading ":"). An empty scheme means there is none and `rest` is the text.
bool SplitScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  // A scheme is a letter followed by letters, digits, "+", "-" or ".". A digit or mark in first
  // place means no scheme, and the first other byte ends the search, setting a scheme only if it
  // is ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      // A leading ":" is refused rather than read as an empty scheme.
      if (i == 0) return false;
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

// The reason `raw` (without its fragment) is refused, if it is.
std::optional<std::string> CheckWithoutFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    // A byte below space, or DEL, anywhere in the text is refused before any other check.
    if (c < ' ' || c == 0x7f) return std::string("net/url: invalid control character in URL");
  }
  if (raw == "*") return std::nullopt;
  std::string_view scheme, rest;
  if (!SplitScheme(raw, scheme, rest)) return std::string("missing protocol scheme");

  // The query is not checked.
  if (!(rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1)) {
    rest = rest.substr(0, rest.find('?'));
  } else {
    rest.remove_suffix(1);
  }

  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!scheme.empty()) return std::nullopt;  // opaque: "mailto:x", "host:port"
    // In a relative reference the first segment cannot hold a colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }
  if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // The path starts at the first "/" after the authority and keeps that slash. With no slash,
    // the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto e = CheckAuthority(authority.substr(0, slash))) return e;
  }
  return CheckEscapes(rest, Part::kPath);
}

}  // namespace

base::Status ParseURLReference(std::string_view raw) {
  const size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  // Errors in the main part quote it without the fragment, while errors in the fragment quote the
  // whole input.
  if (auto reason = CheckWithoutFragment(main)) return Error::New("parse " + base::Quote(main) + ": " + *reason);
  if (hash != std::string_view::npos) {
    if (auto reason = CheckEscapes(raw.substr(hash + 1), Part::kFragment)) {
      return Error::New("parse " + base::Quote(raw) + ": " + *reason);
    }
  }
  return {};
}

}  // namespace orvel::config
