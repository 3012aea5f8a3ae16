/*
 * Chooses between console and service mode and implements the service handler. RunProgram asks
 * IsService. In console mode, RunWithSignalContext runs the routine under a context that SIGINT or
 * SIGTERM cancels. In service mode, the standard streams are redirected and a ProgramService is
 * handed to Run. Execute runs the routine on its own thread and reads control requests, using a
 * second context, `ended`, to learn that the routine has returned.
 */
#include "internal/winservice/program.h"

#include <csignal>
#include <thread>

#include "internal/winservice/logfile.h"
#include "internal/winservice/signal.h"

namespace orvel::winservice {

base::Status RunWithSignalContext(const Routine& routine) {
  const base::Context ctx = base::Context::WithCancel(base::Context());
  SignalWatch watch({SIGINT, SIGTERM}, [ctx](int) { ctx.Cancel(); });
  // If the signals cannot be watched, the routine never runs and the watch error is returned.
  if (!watch.ok()) return watch.error();
  return routine(ctx);
}

std::string ProgramService::Message(std::string_view text) const {
  return std::string(program_.name) + ": " + std::string(text);
}

uint32_t ProgramService::Execute(std::span<const std::string>, Requests& requests, StatusReporter& status) {
  status.Report({.state = State::kStartPending});
  const base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelled once the routine has returned and its result is in `result`.
  const base::Context ended = base::Context::WithCancel(base::Context());
  base::Status result;
  // The thread captures `result`, `ctx` and `ended` by reference. They outlive it because `join`,
  // declared after them, is destroyed first and joins the thread.
  std::thread task([&] {
    result = routine_(ctx);
    ended.Cancel();
  });
  // Every way out stops the routine and waits for it.
  struct Join {
    const base::Context& ctx;
    std::thread& task;
    ~Join() {
      ctx.Cancel();
      task.join();
    }
  } join{ctx, task};

  status.Report({.state = State::kRunning, .accepts = kAcceptStopOrShutdown});
  log_.Info(Message("reported SERVICE_RUNNING to SCM"));
  for (;;) {
    // Pop is given `ended` so the wait can stop when the routine returns; an empty result leaves
    // the loop.
    auto req = requests.Pop(ended);
    if (!req) break;
    switch (req->cmd) {
      case kCmdStop:
      case kCmdShutdown:
        log_.Info(Message("SCM requested stop"), {{"cmd", req->cmd}});
        status.Report({.state = State::kStopPending});
        ctx.Cancel();
        // Waits for the routine's end before returning 0. Join's cancel and join then find the
        // thread finished.
        ended.Wait();
        return 0;  // a failure during a requested stop is not reported
      case kCmdInterrogate: status.Report(req->current); break;
      default: log_.Warn(Message("unexpected SCM ChangeRequest"), {{"cmd", req->cmd}});
    }
  }
  // `result` is read only after `ended` is waited on, and the thread cancels `ended` only after
  // assigning `result`.
  ended.Wait();
  return program_.on_return ? program_.on_return(result, log_) : (result.ok() ? 0u : 1u);
}

base::Result<int> RunProgram(const Program& program, const Routine& routine, const base::Logger& log,
                             const base::EnvLookup& env) {
  const std::string name(program.name);
  auto service = IsService(env);
  if (!service.ok()) return base::Error::Wrap(service.error(), name + ": detect svc context");
  if (!*service) {
    if (auto st = RunWithSignalContext(routine); !st.ok()) return st.error();
    return 0;
  }
  auto file = RedirectStdLogs(program.name, env);
  // A log-file failure is only logged as a warning; the service runs with the streams it already
  // had.
  if (!file.ok()) log.Warn(name + ": could not open service log file", {{"error", file.error()}});
  log.Info(name + ": launched by SCM; entering service mode", {{"service", program.service}});
  ProgramService handler(program, routine, log);
  auto code = Run(program.service, handler, env);
  if (!code.ok()) return base::Error::Wrap(code.error(), name + ": winservice.Run");
  // Run's unsigned exit code becomes the int status handed back to the caller.
  return static_cast<int>(*code);
}

}  // namespace orvel::winservice
