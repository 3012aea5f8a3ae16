// Running a program as a service of the operating system's service manager.
//
// On this platform the service manager is systemd and the program runs as a
// unit of Type=notify: the process counts as started as a service when the
// environment holds NOTIFY_SOCKET. The service states a handler reports
// become notify messages on that socket, and a stop or shutdown request
// arrives as SIGTERM (systemd cannot tell the two apart: both are a stop).
//
//   class MyService final : public winservice::Handler {
//     uint32_t Execute(std::span<const std::string> args, winservice::Requests& requests,
//                      winservice::StatusReporter& status) override {
//       status.Report({.state = winservice::State::kStartPending});
//       ... start the work ...
//       status.Report({.state = winservice::State::kRunning, .accepts = winservice::kAcceptStopOrShutdown});
//       while (auto req = requests.Pop(work_done)) { ... }
//       return 0;
//     }
//   };
//   if (*winservice::IsService()) return winservice::Run("OrvelPellaris", service);
//
// Run reports the final stopped state with the exit code Execute returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/queue.h"
#include "internal/base/result.h"

namespace orvel::winservice {

enum class State { kStartPending, kRunning, kStopPending, kStopped };

// The controls a state accepts.
enum Accepts : uint32_t {
  kAcceptNone = 0,
  kAcceptStop = 1,
  kAcceptShutdown = 4,
  kAcceptStopOrShutdown = kAcceptStop | kAcceptShutdown,
};

// Control requests by their service-manager codes; any other code may
// arrive and is the handler's to ignore.
enum Cmd : uint32_t {
  kCmdStop = 1,
  kCmdInterrogate = 4,
  kCmdShutdown = 5,
};

struct Status {
  State state = State::kStopped;
  uint32_t accepts = kAcceptNone;
  uint32_t exit_code = 0;  // meaningful in the stopped state

  friend bool operator==(const Status&, const Status&) = default;
};

// "start pending", "running", "stop pending", "stopped".
std::string_view StateName(State state);

// One control request, with the status last reported (an interrogate
// request is answered by reporting it again).
struct ChangeRequest {
  uint32_t cmd = 0;
  Status current;
};

using Requests = base::BoundedQueue<ChangeRequest>;

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void Report(const Status& status) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs the service until it stops; returns its exit code. `requests`
  // delivers the manager's control requests; `status` takes every state
  // change. Called once, on the thread that called Run.
  virtual uint32_t Execute(std::span<const std::string> args, Requests& requests, StatusReporter& status) = 0;
};

// Whether the process was started by the service manager: NOTIFY_SOCKET is
// set and not empty. Error: "winservice: NOTIFY_SOCKET %q is not an absolute
// path or an abstract name".
base::Result<bool> IsService(const base::EnvLookup& env = base::ProcessEnv());

// The notify message of a status of the service `name`:
// "STATUS=<name>: start pending"; "READY=1\nSTATUS=<name>: running";
// "STOPPING=1\nSTATUS=<name>: stop pending";
// "STATUS=<name>: stopped, exit code <code>\nEXIT_STATUS=<code>".
std::string NotifyMessage(std::string_view name, const Status& status);

// Runs `handler` as the service `name` (the unit file names the unit; here
// the name labels the status texts): watches SIGTERM (a stop request)
// from here on, calls Execute, reports the stopped state with its exit code,
// and returns that code. Must be called before the program starts other
// threads (see SignalWatch). A status that cannot be sent is dropped: the
// service goes on. Errors (the handler did not run): "winservice: ..." when
// the notify socket of `env` cannot be used or the signals not watched.
base::Result<uint32_t> Run(std::string_view name, Handler& handler, const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::winservice
