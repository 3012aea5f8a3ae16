// The agent's main routine: builds every part of the agent in a fixed order
// from one configuration file, runs the discovery core until the context
// ends, then closes what it opened in reverse order.
//
//   auto st = pellaris::RunDaemon(ctx, "/etc/orvel/pellaris.yaml", {.logger = log});
//   // returns once ctx ends (no error), or at once with "config: %w"
//
// Start-up, each failure a warning after which the agent runs on:
//   1. the configuration (LoadAgentConfig); its failure is the only error
//   2. telemetry
//   3. the control-plane gRPC connection, when control_plane.address is set;
//      with it the gRPC event recorder
//   4. PostgreSQL, only without a connection and with database.url; with it
//      the PostgreSQL event recorder
//   5. Redis, when redis.url is set or Sentinel is enabled
//   6. the discovery core, given the recorder, the Redis client and the meters
//   7. the registration task
//   8. the endpoint probe, when enabled, connected and a host id is known
//   9. the core's Run, until ctx ends
// Then every task started here is joined and Redis, PostgreSQL, the
// connection and telemetry are closed, in that order.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/pellaris/pellaris.h"
#include "internal/telemetry/telemetry.h"

namespace orvel::pellaris {

// The agent's version, sent with its registration.
inline constexpr std::string_view kAgentVersion = "0.1.0";

struct DaemonDeps {
  base::Logger logger;  // the plain logger, until telemetry has started
  base::EnvLookup env = base::ProcessEnv();
  // Starts telemetry, which installs the process-wide logger that every
  // later step then logs through; telemetry::Init in the program. None: no
  // telemetry, and `logger` serves throughout (tests).
  std::function<base::Result<std::unique_ptr<telemetry::Provider>>(const telemetry::Config&)> init_telemetry = nullptr;
  // Called once the core is built and its collaborators are set, before it
  // runs; lets tests see what start-up chose.
  std::function<void(const Pellaris&)> on_core = nullptr;
  // Starts the registration and endpoint probe tasks on threads of their
  // own; std::jthread in the program. Tests throw std::system_error from it
  // as a thread that cannot be started.
  std::function<std::jthread(std::function<void()>)> start_task = nullptr;
};

// Error: "config: %w" (the loader's text) when the configuration cannot be
// loaded or validated; nothing has been opened then.
base::Status RunDaemon(const base::Context& ctx, std::string_view cfg_file, const DaemonDeps& deps);

}  // namespace orvel::pellaris
