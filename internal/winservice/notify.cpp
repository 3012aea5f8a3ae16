/*
 * Implements the notify-socket client. Open checks the address text and creates a datagram Unix
 * socket, keeping the text. Send rebuilds the socket address from that text with FillAddress on
 * every call and sends one datagram. An address starting with "@" names the abstract namespace,
 * with its first byte replaced by NUL; any other accepted address is a file path.
 */
#include "internal/winservice/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"

namespace orvel::winservice {
namespace {

// Builds "<prefix>: <strerror text>". Callers pass errno right after the failing call, before
// anything else can change it.
base::Error SystemError(std::string prefix, int err) { return base::Error::New(prefix + ": " + std::strerror(err)); }

// Fills `sa` from the address; returns the address length to pass to the
// system, 0 when the address does not fit.
socklen_t FillAddress(std::string_view address, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // Rejects an address when it plus the terminating NUL a path needs would not fit. The
  // 201-character path in the tests gives 0, which Open reports as too long.
  if (address.size() >= sizeof sa.sun_path) return 0;
  std::memcpy(sa.sun_path, address.data(), address.size());
  // An abstract name starts with a NUL byte and is not NUL-terminated.
  if (address.front() == '@') sa.sun_path[0] = '\0';
  // The length is the family field plus the name. A path adds its terminator, already zero from
  // memset. For "/a" that is the offset + 2 + 1; for "@a" it is the offset + 2, counting the NUL
  // that replaced '@'.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address.front() == '@' ? 0 : 1));
}

}  // namespace

base::Result<std::unique_ptr<Notifier>> Notifier::Open(std::string_view address) {
  // At least two characters are required, so "/" or "@" alone is rejected.
  if (address.size() < 2 || (address.front() != '/' && address.front() != '@')) {
    return base::Error::New("winservice: notify socket " + base::Quote(address) +
                            " is not an absolute path or an abstract name");
  }
  sockaddr_un sa;
  if (FillAddress(address, sa) == 0) {
    return base::Error::New("winservice: notify socket " + base::Quote(address) + " is too long");
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("winservice: notify socket", errno);
  // The address was checked above, so FillAddress in Send does not return 0 for it.
  return std::unique_ptr<Notifier>(new Notifier(fd, std::string(address)));
}

Notifier::~Notifier() { ::close(fd_); }

base::Status Notifier::Send(std::string_view message) {
  sockaddr_un sa;
  const socklen_t len = FillAddress(address_, sa);
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError("winservice: notify " + base::Quote(address_), errno);
  return {};
}

}  // namespace orvel::winservice
