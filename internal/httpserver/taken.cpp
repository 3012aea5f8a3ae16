#include "internal/httpserver/taken.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace orvel::httpserver::detail {

std::optional<Taken> TakenByPeer(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older system fills less of it.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return Taken{.bytes = info.tcpi_bytes_acked, .last_ack_ago = std::chrono::milliseconds(info.tcpi_last_ack_recv)};
}

}  // namespace orvel::httpserver::detail
