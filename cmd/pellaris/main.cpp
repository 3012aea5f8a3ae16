// orvel-pellaris: the endpoint agent's process entry.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/default_logger.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/pellaris/daemon.h"
#include "internal/telemetry/telemetry.h"
#include "internal/winservice/program.h"

int main(int argc, char** argv) {
  using namespace orvel;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string cfg_file;
  base::FlagSet flags(argc > 0 ? argv[0] : "orvel-pellaris");
  flags.String("config", &cfg_file, "path to agent YAML config file");
  if (auto code = flags.ParseOrExitCode(args)) return *code;

  // Plain lines on standard error (the service log in service mode) until
  // the agent's telemetry has started, then its configured lines: the
  // service handler's lines too, though it takes its logger first.
  const base::Logger log = base::FollowingDefaultLogger();
  const pellaris::DaemonDeps deps{
      .logger = log,
      .init_telemetry = [](const telemetry::Config& c) { return telemetry::Init(c); },
  };
  const winservice::Program program{.name = "orvel-pellaris",
                                    .service = "OrvelPellarisProbe",
                                    // The routine returns by itself only when its configuration failed:
                                    // a crash to the service manager, whatever the result.
                                    .on_return = [](const base::Status& result, const base::Logger& l) -> uint32_t {
                                      l.Error("orvel-pellaris: daemon exited; reporting service crash",
                                              {{"error", result.ok() ? std::string() : result.error().message()}});
                                      return 1;
                                    }};
  auto code = winservice::RunProgram(
      program, [&](const base::Context& ctx) { return pellaris::RunDaemon(ctx, cfg_file, deps); }, log);
  if (!code.ok()) {
    log.Error("pellaris: fatal error", {{"error", code.error()}});
    return 1;
  }
  return *code;
}
