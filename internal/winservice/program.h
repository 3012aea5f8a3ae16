// The entry of a program that runs in a console or as a service of the
// service manager (winservice::Run), with the messages both programs log.
//
//   const winservice::Program program{
//       .name = "orvel-pellaris", .service = "OrvelPellarisProbe",
//       .on_return = [](const base::Status& st, const base::Logger& log) -> uint32_t { ... return 1; }};
//   auto code = winservice::RunProgram(program, [&](const base::Context& ctx) { return RunDaemon(ctx, ...); }, log);
//   if (!code.ok()) { log.Error("pellaris: fatal error", {{"error", code.error()}}); return 1; }
//   return *code;
//
// Not a service: the routine runs with a context the first SIGINT or SIGTERM
// cancels, and its error is returned (status 0 otherwise). A service: the
// standard streams go to the service log "<name>.log" (a failure is a
// warning), the routine runs on a task of its own under the service handler,
// and the handler's exit code is the status. Messages begin "<name>: ".
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/winservice/service.h"

namespace orvel::winservice {

// A program's main routine: runs until the context ends or it fails.
using Routine = std::function<base::Status(const base::Context&)>;

struct Program {
  std::string_view name;     // "orvel-desktop": prefix of the messages, name of the service log
  std::string_view service;  // "OrvelPellaris": the service's name
  // The exit code of a service whose routine returned by itself, before any
  // stop request; it logs what the program wants said about it.
  std::function<uint32_t(const base::Status& result, const base::Logger& log)> on_return;
};

// Runs `routine` with a context that the first SIGINT or SIGTERM cancels.
// The signals stay watched until it has returned, so a second one does not
// end the process during the shutdown.
base::Status RunWithSignalContext(const Routine& routine);

// The service handler: reports start pending, starts the routine on a task
// of its own, reports running (stop and shutdown accepted), then waits for a
// control request or the routine's end. A stop or shutdown cancels the
// routine, waits for it and ends with exit code 0 (its result unread); an
// interrogate re-reports the status it carries; other codes are logged and
// ignored. A routine that ends by itself ends the handler with
// `program.on_return`'s code. Every way out cancels and joins the routine.
class ProgramService final : public Handler {
 public:
  ProgramService(Program program, Routine routine, base::Logger log)
      : program_(std::move(program)), routine_(std::move(routine)), log_(std::move(log)) {}
  uint32_t Execute(std::span<const std::string> args, Requests& requests, StatusReporter& status) override;

 private:
  std::string Message(std::string_view text) const;

  const Program program_;
  const Routine routine_;
  const base::Logger log_;
};

// The mode choice. Errors: "<name>: detect svc context: %w",
// "<name>: winservice.Run: %w".
base::Result<int> RunProgram(const Program& program, const Routine& routine, const base::Logger& log,
                             const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::winservice
