// The sensing pipeline: raw endpoint events from a source, each attributed
// to an agent by the process table, judged by the behavioural baseline,
// enriched and classified, then logged, counted and published.
//
//   sensor::TracingPipeline pipeline(cfg, {.logger = log});
//   pipeline.RegisterAgent(id, name, command, exe_path);  // any thread
//   auto st = pipeline.Start(ctx, /*seed=*/true);          // returns once the events end
//
// With an unsupported source (the stub, the only one here) Start logs that
// the pipeline is inactive and returns at once. Otherwise it seeds the
// process table from /proc when asked, starts the source and handles its
// events one at a time, in arrival order, on the calling thread, until the
// context ends or the source closes its queue; then it stops the source and
// closes EnrichedEvents.
//
// Every enriched event is also offered to EnrichedEvents without waiting;
// while that queue is full (256 unread by default) each further event is
// counted as dropped, after it was logged and published.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/events/recorder.h"
#include "internal/sensor/enricher.h"
#include "internal/sensor/manager.h"
#include "internal/sensor/metrics.h"
#include "internal/sensor/publisher.h"

namespace orvel::sensor {

inline constexpr int kDefaultMaxProcesses = 10000;
inline constexpr int kDefaultEnrichedCapacity = 256;

struct PipelineConfig {
  ManagerConfig source;
  int max_processes = 0;  // <= 0: 10000
  BaselineConfig baseline;
  std::string tenant_id;  // what events are published under
  std::string agent_id;
  events::Recorder* recorder = nullptr;          // borrowed; may be null
  RedisPublisher* redis = nullptr;               // borrowed; may be null
  std::shared_ptr<const SensorMetrics> metrics;  // null: nothing is counted or timed
  int enriched_capacity = 0;                     // <= 0: 256
};

struct PipelineDeps {
  base::Logger logger;
  const base::Clock* clock = &base::RealClock();  // never null
  // The event source; null: NewManager with the configuration's settings.
  std::unique_ptr<Manager> source;
};

class TracingPipeline {
 public:
  explicit TracingPipeline(const PipelineConfig& config, PipelineDeps deps = {});
  TracingPipeline(const TracingPipeline&) = delete;
  TracingPipeline& operator=(const TracingPipeline&) = delete;

  // Registers (or replaces in place) an agent the process table attributes
  // processes to. Safe beside Start.
  void RegisterAgent(std::string_view agent_id, std::string_view agent_name, std::vector<std::string> command,
                     std::string_view exe_path);

  // Runs the pipeline as described above; the source's start error, else OK.
  base::Status Start(const base::Context& ctx, bool seed);

  // Enriches, counts, logs and publishes one event, then offers it to
  // EnrichedEvents: the processing loop's step for each event.
  void HandleEvent(const base::Context& ctx, Event event);

  // Every enriched event, until the queue is full; closed when Start ends
  // after running. Nothing in the agent reads it.
  base::BoundedQueue<EnrichedEvent>& EnrichedEvents() { return enriched_; }

  Tracker& tracker() { return *tracker_; }
  Baseline& baseline() { return *baseline_; }

 private:
  void ProcessEvents(const base::Context& ctx);
  void LogEnriched(const EnrichedEvent& enriched) const;

  const base::Logger logger_;
  // Built in this order; the enricher holds the two before it.
  std::unique_ptr<Tracker> tracker_;
  std::unique_ptr<Baseline> baseline_;
  std::unique_ptr<Enricher> enricher_;
  Publisher publisher_;
  const std::shared_ptr<const SensorMetrics> metrics_;
  base::BoundedQueue<EnrichedEvent> enriched_;
  std::unique_ptr<Manager> source_;
};

}  // namespace orvel::sensor
