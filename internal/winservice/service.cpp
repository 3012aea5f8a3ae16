/*
 * Implements the systemd side of service mode. IsService and Run read NOTIFY_SOCKET from the given
 * environment. Run opens a Notifier and wraps it in a NotifyReporter, which turns each Status into
 * text with NotifyMessage. SIGTERM becomes a stop request on the queue the handler reads. After
 * Execute returns, Run reports the stopped state with its exit code.
 */
#include "internal/winservice/service.h"

#include <csignal>
#include <memory>
#include <mutex>

#include "internal/base/text.h"
#include "internal/winservice/notify.h"
#include "internal/winservice/signal.h"

namespace orvel::winservice {
namespace {

constexpr std::string_view kNotifySocket = "NOTIFY_SOCKET";

// Sends every status to the manager and remembers the last one for the
// requests that carry it.
class NotifyReporter final : public StatusReporter {
 public:
  NotifyReporter(std::string_view name, Notifier& notifier) : name_(name), notifier_(notifier) {}

  void Report(const Status& status) override {
    {
      std::lock_guard lock(mu_);
      // `last_` is updated under the lock before sending, so a stop request built from Last()
      // carries the status just reported even if the send fails.
      last_ = status;
    }
    (void)notifier_.Send(NotifyMessage(name_, status));
  }

  Status Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  const std::string name_;
  Notifier& notifier_;
  mutable std::mutex mu_;
  // Starts as start pending, so a SIGTERM before the first report carries that state.
  Status last_{.state = State::kStartPending};
};

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kStartPending: return "start pending";
    case State::kRunning: return "running";
    case State::kStopPending: return "stop pending";
    case State::kStopped: return "stopped";
  }
  // Reached only for a value outside the four enumerators.
  return "stopped";
}

base::Result<bool> IsService(const base::EnvLookup& env) {
  auto address = env(kNotifySocket);
  if (!address || address->empty()) return false;
  if (address->front() != '/' && address->front() != '@') {
    return base::Error::New("winservice: NOTIFY_SOCKET " + base::Quote(*address) +
                            " is not an absolute path or an abstract name");
  }
  return true;
}

std::string NotifyMessage(std::string_view name, const Status& status) {
  std::string msg;
  // Running and stop pending are prefixed with the readiness or stopping assignment; the other
  // states send only STATUS.
  if (status.state == State::kRunning) msg = "READY=1\n";
  if (status.state == State::kStopPending) msg = "STOPPING=1\n";
  msg += "STATUS=";
  msg += name;
  msg += ": ";
  msg += StateName(status.state);
  if (status.state == State::kStopped) {
    const std::string code = std::to_string(status.exit_code);
    // Stopped with exit code 3 gives "STATUS=<name>: stopped, exit code 3\nEXIT_STATUS=3".
    msg += ", exit code " + code + "\nEXIT_STATUS=" + code;
  }
  return msg;
}

base::Result<uint32_t> Run(std::string_view name, Handler& handler, const base::EnvLookup& env) {
  auto address = env(kNotifySocket);
  if (!address || address->empty()) {
    return base::Error::New("winservice: not started by the service manager (NOTIFY_SOCKET is not set)");
  }
  auto notifier = Notifier::Open(*address);
  if (!notifier.ok()) return notifier.error();
  NotifyReporter reporter(name, **notifier);
  Requests requests(16);
  // Each SIGTERM pushes a kCmdStop carrying the last reported status; the queue holds up to 16
  // pending requests.
  SignalWatch watch({SIGTERM}, [&](int) { requests.TryPush({.cmd = kCmdStop, .current = reporter.Last()}); });
  if (!watch.ok()) return watch.error();
  const uint32_t code = handler.Execute({}, requests, reporter);
  // Follows Execute on every path it returns by, so each run ends with a stopped report carrying
  // EXIT_STATUS; a failed send is dropped.
  reporter.Report({.state = State::kStopped, .exit_code = code});
  return code;
}

}  // namespace orvel::winservice
