#include "internal/httpserver/serve_bytes.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include "internal/base/file.h"

namespace orvel::httpserver::detail {
namespace {

// A socket closed with a reset, so that a test or fuzz run making
// thousands of connections leaves none waiting in TIME_WAIT.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ < 0) return;
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

base::Result<addrinfo*> Resolve(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Error::New("missing port in address");
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Error::New(::gai_strerror(rc));
  }
  return found;
}

// Waits until `until` for a connection whose connect() a signal
// interrupted; 0 once it is made, its error otherwise, -1 when it is still
// being made at `until`.
int FinishConnect(int fd, std::chrono::steady_clock::time_point until) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLOUT, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

}  // namespace

base::Result<std::string> ServeBytes(std::string_view addr, std::string_view bytes, base::Duration deadline) {
  auto fail = [&](const std::string& cause) {
    return base::Error::New("serve bytes to " + std::string(addr) + ": " + cause);
  };
  auto resolved = Resolve(addr);
  if (!resolved.ok()) return fail(resolved.error().message());
  addrinfo* ai = *resolved;
  Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (sock.fd() < 0) {
    const int err = errno;
    ::freeaddrinfo(ai);
    return fail(base::ErrnoText(err));
  }
  const auto connecting = std::chrono::steady_clock::now();
  const int connected = ::connect(sock.fd(), ai->ai_addr, ai->ai_addrlen);
  int connect_err = connected == 0 ? 0 : errno;
  ::freeaddrinfo(ai);
  // A signal that interrupts connect() leaves the connection being made:
  // wait for it to be made (or fail), until the deadline, rather than
  // failing with EINTR.
  if (connect_err == EINTR) {
    connect_err = FinishConnect(sock.fd(), connecting + deadline);
    if (connect_err < 0) return fail("still connecting after " + base::FormatDuration(deadline));
  }
  if (connect_err != 0) return fail(base::ErrnoText(connect_err));
  if (::fcntl(sock.fd(), F_SETFL, ::fcntl(sock.fd(), F_GETFL) | O_NONBLOCK) != 0) return fail(base::ErrnoText(errno));

  // Sending and reading go together: a server that answers before it has
  // read everything must not leave both sides waiting on full buffers.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string out;
  bool sending = true;
  while (true) {
    if (sending && bytes.empty()) {
      ::shutdown(sock.fd(), SHUT_WR);
      sending = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("the connection is still open after " + base::FormatDuration(deadline));
    pollfd p{sock.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return fail(base::ErrnoText(errno));
    if (ready <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::send(sock.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sending = false;  // the server closed its side: read what it wrote
      }
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buf[16384];
      const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return out;  // closed, or reset
      }
    }
  }
}

}  // namespace orvel::httpserver::detail
