/*
 * Fills a Taken from the kernel's TCP_INFO for one socket.
 */
#include "internal/httpserver/taken.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvel::httpserver::detail {

std::optional<Taken> TakenByPeer(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older system fills less of it.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  constexpr int64_t kLongestAckDelayMs = 200;
  const int64_t last_ack_ago = info.tcpi_last_ack_recv;
  // tcpi_rtt is in microseconds: data last sent 500 ms ago over a 20 ms round trip gives 500 - 200
  // - 20 = 280 ms.
  const int64_t sent_ago = static_cast<int64_t>(info.tcpi_last_data_sent) - kLongestAckDelayMs - info.tcpi_rtt / 1000;
  // last_ack_ago comes from an unsigned field, so the result never goes negative even when data
  // went out moments ago and sent_ago is below zero.
  return Taken{.bytes = info.tcpi_bytes_acked, .acked_ago = std::chrono::milliseconds(std::max(last_ack_ago, sent_ago))};
}

}  // namespace orvel::httpserver::detail
