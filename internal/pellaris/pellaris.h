// The agent's core: its configuration, the MCP-server inventory and the
// optional collaborators of the sensing pipeline, and the foreground routine
// the agent's entry runs last.
//
//   pellaris::Pellaris core(cfg, logger);
//   if (recorder) core.SetRecorder(recorder.get());
//   core.Run(ctx);  // returns once ctx is cancelled, its tasks joined
//
// The recorder and the Redis client are borrowed: their owner keeps them
// open until Run has returned.
#pragma once

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/events/recorder.h"
#include "internal/pellaris/inventory.h"
#include "internal/storage/redis/client.h"

namespace orvel::pellaris {

// The rescan period of a configuration that skipped validation.
inline constexpr base::Duration kDefaultScanInterval = std::chrono::seconds(30);

class Pellaris {
 public:
  Pellaris(config::AgentConfig cfg, base::Logger logger, base::EnvLookup env = base::ProcessEnv())
      : cfg_(std::move(cfg)), logger_(logger), inventory_(std::move(logger), std::move(env)) {}

  void SetRecorder(events::Recorder* recorder) { recorder_ = recorder; }
  void SetRedis(redis::Client* redis) { redis_ = redis; }

  // Discovers once, rescans every discovery.scan_interval, and returns
  // without error once `ctx` is cancelled, after its tasks have ended.
  // Discovery failures are logged, never returned.
  base::Status Run(const base::Context& ctx);

  const config::AgentConfig& config() const { return cfg_; }
  Inventory& inventory() { return inventory_; }
  events::Recorder* recorder() const { return recorder_; }
  redis::Client* redis() const { return redis_; }

 private:
  const config::AgentConfig cfg_;
  const base::Logger logger_;
  Inventory inventory_;
  events::Recorder* recorder_ = nullptr;
  redis::Client* redis_ = nullptr;
};

}  // namespace orvel::pellaris
