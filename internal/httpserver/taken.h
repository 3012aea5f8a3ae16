// What the client of a TCP connection has taken of the bytes sent to it, as
// the system counts them: the pace of an answer is judged by it.
//
//   if (auto taken = detail::TakenByPeer(fd)) {
//     // taken->bytes: acknowledged so far; none went out after
//     // taken->last_sent_ago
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
  // Since the system last sent a byte of data.
  std::chrono::milliseconds last_sent_ago{0};
};

// Empty when the system cannot tell (not a TCP socket, or Linux before 4.1).
std::optional<Taken> TakenByPeer(int fd);

}  // namespace orvel::httpserver::detail
