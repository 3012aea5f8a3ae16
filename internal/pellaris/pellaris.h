// The agent's core: its configuration, the MCP-server inventory and the
// optional collaborators of the sensing pipeline, and the foreground routine
// the agent's entry runs last.
//
//   pellaris::Pellaris core(cfg, logger);
//   if (recorder) core.SetRecorder(recorder.get());
//   core.SetMeterProvider(meters);  // the sensing pipeline's instruments
//   core.Run(ctx);  // returns once ctx is cancelled, its tasks joined
//
// The recorder and the Redis client are borrowed: their owner keeps them
// open until Run has returned.
//
// Run also starts the sensing pipeline beside the rescans: the discovered
// servers are registered with its process table at once and every 15 s.
#pragma once

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/events/recorder.h"
#include "internal/pellaris/inventory.h"
#include "internal/sensor/pipeline.h"
#include "internal/storage/redis/client.h"
#include "internal/telemetry/metrics.h"

namespace orvel::pellaris {

// The rescan period of a configuration that skipped validation.
inline constexpr base::Duration kDefaultScanInterval = std::chrono::seconds(30);
// How often the inventory's servers are registered with the pipeline again.
inline constexpr base::Duration kAgentSyncInterval = std::chrono::seconds(15);
// The meter of the sensing pipeline's instruments.
inline constexpr std::string_view kSensorMeterName = "tarnix/pellaris/sensor";

class Pellaris {
 public:
  Pellaris(config::AgentConfig cfg, base::Logger logger, base::EnvLookup env = base::ProcessEnv())
      : cfg_(std::move(cfg)), logger_(logger), inventory_(std::move(logger), std::move(env)) {}

  void SetRecorder(events::Recorder* recorder) { recorder_ = recorder; }
  void SetRedis(redis::Client* redis) { redis_ = redis; }
  // Where the sensing pipeline's instruments come from; without one they
  // measure nothing.
  void SetMeterProvider(std::shared_ptr<telemetry::MeterProvider> meters) { meters_ = std::move(meters); }

  // Discovers once, rescans every discovery.scan_interval, and returns
  // without error once `ctx` is cancelled, after its tasks have ended.
  // Discovery failures are logged, never returned.
  base::Status Run(const base::Context& ctx);

  // Registers every server of the inventory with the pipeline's process
  // table (its command's first element as the executable path).
  void RegisterInventoryAgents(sensor::TracingPipeline& pipeline);

  const config::AgentConfig& config() const { return cfg_; }
  Inventory& inventory() { return inventory_; }
  events::Recorder* recorder() const { return recorder_; }
  redis::Client* redis() const { return redis_; }

 private:
  // Builds the pipeline, registers the inventory, starts the 15 s
  // re-registration and runs the pipeline; returns once ctx ends, after the
  // re-registration task has ended.
  void StartTracingPipeline(const base::Context& ctx);
  void SyncAgentRegistrations(const base::Context& ctx, sensor::TracingPipeline& pipeline);

  const config::AgentConfig cfg_;
  const base::Logger logger_;
  Inventory inventory_;
  events::Recorder* recorder_ = nullptr;
  redis::Client* redis_ = nullptr;
  std::shared_ptr<telemetry::MeterProvider> meters_ = telemetry::NoopMeterProvider();
};

}  // namespace orvel::pellaris
