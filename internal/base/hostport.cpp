/*
 * Parses and joins "host:port" text. ParseInRange splits the address, in brackets for IPv6 or else
 * at the last colon. It then checks the port's digits and range, and finally the host by its kind.
 * ParseHostPort and ParseDialAddress differ only in the lowest port allowed and in whether an
 * empty host passes. JoinHostPort writes the form that the parser reads back to the same value.
 */
#include "internal/base/hostport.h"

#include <arpa/inet.h>

#include <algorithm>

#include "internal/base/text.h"

namespace orvel::base {
namespace {

constexpr uint32_t kMaxPort = 65535;
// At most 63 bytes per label and 253 in all, counted after any trailing dot is dropped.
constexpr size_t kMaxLabel = 63, kMaxName = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNameChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// inet_pton reads a C string: a NUL inside would end the text early.
bool HasNul(std::string_view host) { return host.find('\0') != std::string_view::npos; }

bool IsIPv4(std::string_view host) {
  if (HasNul(host)) return false;
  in_addr v4{};
  // The copy gives inet_pton a NUL-terminated string. Only a full dotted quad is read, so "127.1"
  // is refused here.
  return ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// An IPv6 address with an optional zone ("fe80::1%eth0").
bool IsIPv6(std::string_view host) {
  std::string_view zone;
  // The zone is checked only by its characters and is cut off before inet_pton sees the address;
  // an empty zone, as in "fe80::1%", is refused.
  if (const size_t percent = host.find('%'); percent != std::string_view::npos) {
    zone = host.substr(percent + 1);
    host = host.substr(0, percent);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) { return IsNameChar(c) || c == '.'; })) {
      return false;
    }
  }
  if (HasNul(host)) return false;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1;
}

// Dot-separated labels of name characters; one trailing dot is allowed (a
// fully qualified name). A last label of digits alone is no name: it is a
// mistyped IPv4 address ("127.0.0.256", "127.1").
bool IsHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > kMaxName) return false;
  std::string_view last;
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel || !std::all_of(label.begin(), label.end(), IsNameChar)) {
      return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), IsDigit);
}

// ParseHostPort with ports from min_port to 65535, the range an error names.
Result<HostPort> ParseInRange(std::string_view addr, uint32_t min_port) {
  const auto fail = [](const std::string& why) { return Error::New(why); };
  std::string_view host, port;
  bool bracketed = false;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing \"]\"");
    // For "[]" the host is empty, and IsIPv6 then refuses it.
    host = addr.substr(1, close - 1);
    const std::string_view rest = addr.substr(close + 1);
    // "[::1]" and "[::1]80" both end here, since no ':' follows the bracket.
    if (rest.empty() || rest.front() != ':') return fail("missing port");
    port = rest.substr(1);
    bracketed = true;
  } else {
    // Split at the last colon, so any colon still in the host means an IPv6 address written
    // without brackets, e.g. "::1:80".
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return fail("too many colons (an IPv6 address goes in brackets: \"[::1]:80\")");
    }
  }

  if (port.empty()) return fail("missing port");
  if (!std::all_of(port.begin(), port.end(), IsDigit)) return fail("port " + Quote(port) + " is not a number");
  uint32_t number = 0;
  // The loop stops once the number passes 65535, so the uint32_t cannot overflow.
  // "18446744073709551617" stops at 184467, for example. Leading zeros add nothing: "00080" reads
  // as 80.
  for (char c : port) {
    number = number * 10 + static_cast<uint32_t>(c - '0');
    // Past the range, the rest of the digits can only keep it there.
    if (number > kMaxPort) break;
  }
  if (number < min_port || number > kMaxPort) {
    // The port is shown as written, so "00000" appears in the message unchanged.
    return fail("port " + std::string(port) + " is out of range (" + std::to_string(min_port) + " to 65535)");
  }

  const bool valid = bracketed ? IsIPv6(host) : host.empty() || IsIPv4(host) || IsHostName(host);
  if (!valid) return fail("host " + Quote(host) + " is not an IP address or a host name");
  // number is at most 65535 here, so it fits the uint16_t.
  return HostPort{std::string(host), static_cast<uint16_t>(number)};
}

}  // namespace

Result<HostPort> ParseHostPort(std::string_view addr) { return ParseInRange(addr, 0); }

Result<HostPort> ParseDialAddress(std::string_view addr) {
  auto hp = ParseInRange(addr, 1);
  if (!hp.ok()) return hp;
  // The host is checked after the port, so ":0" reports the port error, not the missing host.
  if (hp->host.empty()) return Error::New("a host is required");
  return hp;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // Any colon in a host that ParseHostPort accepted belongs to an IPv6 address, so brackets make
  // it read back. A zone such as "%eth0" stays inside them.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace orvel::base
