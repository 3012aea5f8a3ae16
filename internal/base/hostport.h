// Network addresses written "host:port", as the programs take them on their
// command lines and in their configuration: the daemon's listen addresses,
// the agent's control-plane address, the shell's daemon URL. One reader for
// all of them, so that a port is read the same way everywhere.
//
//   auto hp = base::ParseHostPort("127.0.0.1:3000");   // {"127.0.0.1", 3000}
//   base::ParseHostPort("[::1]:9090");                 // {"::1", 9090}
//   base::ParseHostPort(":3000");                      // {"", 3000}: every interface, to a listener
//   base::ParseHostPort("127.0.0.1:84536");            // "port 84536 is out of range (0 to 65535)"
//
// The port is one to five decimal digits and at most 65535; nothing else is
// taken for it (no sign, no blank, no service name such as "http"), and a
// larger number is refused rather than wrapped around to a port that was not
// asked for. The host is empty, an IPv4 address, a host name (letters,
// digits, "-" and "_" in dot-separated labels of at most 63 characters, 253
// in all, the last not all digits), or an IPv6 address in brackets, with an
// optional zone after "%". Whether an empty host or port 0 makes sense is the
// caller's to say: a listener takes them, a client does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvel::base {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

// Errors, which leave naming the address to the caller (the flag or the
// setting it came from):
//   missing port                          "127.0.0.1", "127.0.0.1:", "[::1]"
//   port 84536 is out of range (0 to 65535)
//   port "http" is not a number
//   too many colons (an IPv6 address goes in brackets: "[::1]:80")
//   missing "]"
//   host "a b" is not an IP address or a host name
base::Result<HostPort> ParseHostPort(std::string_view addr);

// An address to connect to: ParseHostPort's, with a host and a port from 1
// to 65535 ("a host is required", "port 0 is out of range (1 to 65535)",
// "port 84536 is out of range (1 to 65535)").
base::Result<HostPort> ParseDialAddress(std::string_view addr);

// "host:port", the host in brackets when it holds a colon: what
// ParseHostPort reads back to the same value.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace orvel::base
