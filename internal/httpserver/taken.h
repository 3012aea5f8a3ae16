// What the client of a TCP connection has taken of the bytes sent to it, as
// the system counts them: the pace of an answer is judged by it.
//
//   if (auto taken = detail::TakenByPeer(fd)) {
//     // taken->bytes: acknowledged so far, none of them later than
//     // taken->acked_ago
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
  // None of `bytes` was acknowledged later than this long ago: not after
  // the client's system last acknowledged anything, nor more than a round
  // trip and the longest delay of an acknowledgement (a fifth of a second)
  // after data last went out. (When data last went out is too early: a
  // system may hold back its acknowledgement that long. Its last
  // acknowledgement alone is too late once it takes nothing: it still
  // answers the probes of its closed window.)
  std::chrono::milliseconds acked_ago{0};
};

// Empty when the system cannot tell (not a TCP socket, or Linux before 4.1).
std::optional<Taken> TakenByPeer(int fd);

}  // namespace orvel::httpserver::detail
