// What the client of a TCP connection has taken of the bytes sent to it, as
// the system counts them: the pace of an answer is judged by it.
//
//   if (auto taken = detail::TakenByPeer(fd)) {
//     // taken->bytes: acknowledged so far, the last of them by the
//     // acknowledgement that came taken->last_ack_ago
//   }
//
// Its own file: the system's header that holds the count cannot be included
// beside the C library's <netinet/tcp.h>, which Asio includes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvel::httpserver::detail {

struct Taken {
  // The bytes the client's system has acknowledged since the connection
  // began, whatever its program has read of them. Unlike bytes written less
  // what still waits in the socket, it counts what a write under way has
  // put in the socket and the client took before that write ends.
  uint64_t bytes = 0;
  // Since the client's system last acknowledged anything: none of `bytes`
  // was acknowledged later. (When data last went out dates them worse: a
  // system may hold back its acknowledgement of data it took for up to a
  // fifth of a second.)
  std::chrono::milliseconds last_ack_ago{0};
};

// Empty when the system cannot tell (not a TCP socket, or Linux before 4.1).
std::optional<Taken> TakenByPeer(int fd);

}  // namespace orvel::httpserver::detail
