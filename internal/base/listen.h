// Listening TCP sockets for a listen address, one on every address its host
// names: "localhost" where /etc/hosts gives it 127.0.0.1 and ::1 listens on
// both, so that a client reaches the server whichever of the two it tries.
// Both servers of the daemon listen through it.
//
//   base::Listening on = base::ListenTCP("localhost", "3000");
//   if (!on.ok()) return "listen localhost:3000: " + on.failure.step + ": " + on.failure.cause;
//   for (const base::UniqueFd& fd : on.sockets) ...;   // 127.0.0.1:3000, then [::1]:3000
//
// An empty host, or "::", is every interface: one IPv6 socket that takes
// IPv4 too, or an IPv4 one where the machine has no IPv6. Otherwise each
// address the host names gets a socket of its own (IPv6 ones take IPv6
// alone), named twice or not; one this machine does not have (the IPv6
// loopback where IPv6 is off) is passed over while another is had. A port
// in use on any of them fails the whole. Port 0 takes a free port, the same
// on every address (tried again with another free port, a few times, when
// the first one is taken on a later address). The port is a number: no
// service name is looked up.
#pragma once

#include <string>
#include <vector>

#include "internal/base/file.h"

namespace orvel::base {

// Why no socket listens.
struct ListenFailure {
  std::string step;   // "lookup", "socket", "bind" or "listen"
  int err = 0;        // the errno of the step; 0 for a lookup
  std::string cause;  // lower-case: "address already in use", "name or service not known"
};

struct Listening {
  // Listening, non-blocking and close-on-exec, IPv4 ones first; empty when
  // none could be made.
  std::vector<UniqueFd> sockets;
  int port = 0;           // the bound port
  ListenFailure failure;  // when there is no socket
  bool ok() const { return !sockets.empty(); }
};

// `host` without brackets ("::1", not "[::1]"); `port` as written.
Listening ListenTCP(const std::string& host, const std::string& port);

}  // namespace orvel::base
