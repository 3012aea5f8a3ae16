// A client of the service manager's notification socket (systemd's notify
// protocol): datagrams of newline-separated "KEY=value" assignments such as
// "READY=1", "STOPPING=1" and "STATUS=...".
//
//   auto notifier = winservice::Notifier::Open("/run/systemd/notify");
//   if (!notifier.ok()) return notifier.error();
//   (void)(*notifier)->Send("READY=1\nSTATUS=running");
//
// The socket address is a file path ("/...") or a name in the abstract
// namespace ("@...").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvel::winservice {

class Notifier {
 public:
  // Errors: "winservice: notify socket %q is not an absolute path or an
  // abstract name", "winservice: notify socket %q is too long",
  // "winservice: notify socket: <system error>".
  static base::Result<std::unique_ptr<Notifier>> Open(std::string_view address);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends one message. Error: "winservice: notify %q: <system error>".
  base::Status Send(std::string_view message);

  const std::string& address() const { return address_; }

 private:
  Notifier(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
};

}  // namespace orvel::winservice
