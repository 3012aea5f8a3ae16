// A stand-in for the service manager in tests: a notify socket the test
// listens on. Point NOTIFY_SOCKET of the code under test at path().
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::winservice::testing {

class NotifyListener {
 public:
  // Binds a datagram socket at `path` (a file path). ok() tells whether it worked.
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof sa.sun_path) return;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool ok() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or none when nothing arrives within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    std::string msg(buf, static_cast<size_t>(n));
    received_.push_back(msg);
    return msg;
  }

  // Reads messages until one holds `part`; false when none does in time.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto msg = Next(left);
      if (!msg) return false;
      if (msg->find(part) != std::string::npos) return true;
    }
  }

  // Every message read so far, in order.
  const std::vector<std::string>& received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> received_;
};

}  // namespace orvel::winservice::testing
