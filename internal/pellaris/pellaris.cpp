/*
 * Run discovers once, starts the rescans and the sensing pipeline on two threads, blocks until ctx
 * ends, then joins both and returns success. StartTracingPipeline builds the pipeline from the
 * eBPF configuration, its metrics and an optional Redis publisher, registers the inventory's
 * servers, starts a thread that registers them again every 15 s, and runs the pipeline. Failures
 * to register metrics, start a thread or start the pipeline are logged and the rest goes on.
 */
#include "internal/pellaris/pellaris.h"

#include <system_error>
#include <thread>

#include "internal/base/ticker.h"

namespace orvel::pellaris {

namespace {

// Used when the configured buffer size is zero or negative.
constexpr int64_t kDefaultEventBufferSize = 1024;

}  // namespace

base::Status Pellaris::Run(const base::Context& ctx) {
  logger_.Info("pellaris: starting endpoint agent");
  const auto& paths = cfg_.discovery.config_paths;
  if (auto st = inventory_.Discover(ctx, paths); !st.ok()) {
    logger_.Warn("pellaris: initial discovery error", {{"error", st.error()}});
  }
  logger_.Info("pellaris: initial discovery complete", {{"agents", inventory_.Count()}});

  // A zero or negative interval falls back to 30 s; any positive one, even 5 ms, is used as given.
  const base::Duration period =
      cfg_.discovery.scan_interval > base::Duration::zero() ? cfg_.discovery.scan_interval : kDefaultScanInterval;
  // Captures ctx, period and paths by reference: they live in Run's frame, which the threads
  // cannot outlive as they are joined at the end of the block.
  auto rescan = [&] {
    base::RunEvery(ctx, period, [&] {
      if (auto st = inventory_.Discover(ctx, paths); !st.ok()) {
        logger_.Warn("pellaris: periodic discovery error", {{"error", st.error()}});
      } else {
        logger_.Debug("pellaris: periodic scan complete", {{"agents", inventory_.Count()}});
      }
    });
  };
  {
    // Both tasks end with ctx and are joined at the end of this block.
    std::jthread rescan_task;
    // The lambdas never look at the threads' stop requests, so a join waits for ctx to end, which
    // it has by the time the block closes.
    std::jthread tracing_task;
    // Starting a thread throws std::system_error when the system cannot make one; it is caught so
    // Run still waits for ctx.
    try {
      rescan_task = std::jthread(rescan);
    } catch (const std::system_error& e) {
      // No thread for the rescans: the first pass stays what the agent knows.
      logger_.Error("pellaris: rescan task not started", {{"error", e.what()}});
    }
    try {
      tracing_task = std::jthread([&] { StartTracingPipeline(ctx); });
    } catch (const std::system_error& e) {
      logger_.Error("pellaris: tracing pipeline task not started", {{"error", e.what()}});
    }
    // Blocks until ctx ends; only then do the jthreads' destructors join.
    ctx.Wait();
  }
  logger_.Info("pellaris: shutting down");
  return {};
}

void Pellaris::StartTracingPipeline(const base::Context& ctx) {
  const config::EBPFConfig& ebpf = cfg_.ebpf;
  std::shared_ptr<const sensor::SensorMetrics> metrics;
  // On failure metrics stays null and the pipeline is built without them.
  if (auto registered = sensor::RegisterSensorMetrics(*meters_, kSensorMeterName); !registered.ok()) {
    logger_.Warn("pellaris: sensor metrics registration failed", {{"error", registered.error()}});
  } else {
    metrics = std::move(*registered);
  }
  std::unique_ptr<sensor::RedisClientPublisher> redis;
  // Declared before the pipeline, so it outlives it; without a Redis client the pipeline gets a
  // null publisher.
  if (redis_ != nullptr) redis = std::make_unique<sensor::RedisClientPublisher>(*redis_);

  sensor::TracingPipeline pipeline(
      {.source = {.enabled = ebpf.enabled,
                  .programs_dir = ebpf.programs_dir,
                  .attach_kprobes = ebpf.attach_kprobes,
                  .attach_uprobes = ebpf.attach_uprobes,
                  .event_buffer_size = ebpf.event_buffer_size > 0 ? ebpf.event_buffer_size : kDefaultEventBufferSize,
                  .tenant_id = cfg_.tenant_id,
                  .agent_id = cfg_.agent_id},
       .max_processes = sensor::kDefaultMaxProcesses,
       .baseline = {.learning_window = std::chrono::seconds(600),
                    .conn_rate_threshold = 60,
                    .exec_rate_threshold = 30,
                    .max_new_destinations = 10},
       .tenant_id = cfg_.tenant_id,
       .agent_id = cfg_.agent_id,
       .recorder = recorder_,
       .redis = redis.get(),
       .metrics = std::move(metrics),
       .enriched_capacity = sensor::kDefaultEnrichedCapacity},
      {.logger = logger_});
  // Registered before Start so the table holds the first pass's servers from the beginning.
  RegisterInventoryAgents(pipeline);

  // Declared after the pipeline it uses, so it is joined before the pipeline
  // goes: the re-registrations go on until ctx ends, whatever Start answers.
  std::jthread sync;
  try {
    sync = std::jthread([&] { SyncAgentRegistrations(ctx, pipeline); });
  } catch (const std::system_error& e) {
    logger_.Error("pellaris: agent sync task not started", {{"error", e.what()}});
  }
  logger_.Info("pellaris: starting active tracing pipeline");
  // Whatever Start returns, leaving this function destroys sync, which waits for ctx to end.
  if (auto st = pipeline.Start(ctx, /*seed=*/true); !st.ok()) {
    logger_.Error("pellaris: active tracing pipeline failed", {{"error", st.error()}});
  }
}

void Pellaris::RegisterInventoryAgents(sensor::TracingPipeline& pipeline) {
  for (const auto& agent : inventory_.List()) {
    // A server with no command, such as one reached by URL only, is registered with an empty
    // executable path.
    const std::string exe_path = agent->command.empty() ? std::string() : agent->command.front();
    pipeline.RegisterAgent(agent->id, agent->name, agent->command, exe_path);
  }
}

void Pellaris::SyncAgentRegistrations(const base::Context& ctx, sensor::TracingPipeline& pipeline) {
  // Registers the whole inventory again each time, so servers added by rescans reach the pipeline
  // and those already known are sent again.
  base::RunEvery(ctx, kAgentSyncInterval, [&] { RegisterInventoryAgents(pipeline); });
}

}  // namespace orvel::pellaris
