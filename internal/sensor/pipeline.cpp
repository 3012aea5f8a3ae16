/*
 * Wires the process tracker, baseline, enricher, publisher and enriched queue around one event
 * source and runs them. The constructor builds the tracker and baseline before the enricher, which
 * is given references to both. Start drives the source's life cycle and blocks in ProcessEvents,
 * which passes each event to HandleEvent. HandleEvent enriches and times the event, counts it,
 * logs it and publishes it, then offers it to the bounded enriched queue.
 */
#include "internal/sensor/pipeline.h"

#include <chrono>

namespace orvel::sensor {

// Non-positive sizes fall back to the defaults: a max_processes of 0 gives 10000, and an
// enriched_capacity of -5 gives 256. With no source supplied, NewManager runs here, so its info
// line is logged during construction.
TracingPipeline::TracingPipeline(const PipelineConfig& config, PipelineDeps deps)
    : logger_(deps.logger),
      tracker_(std::make_unique<Tracker>(
          TrackerConfig{.max_processes = config.max_processes > 0 ? config.max_processes : kDefaultMaxProcesses},
          *deps.clock, deps.logger)),
      baseline_(std::make_unique<Baseline>(config.baseline, *deps.clock, deps.logger)),
      enricher_(std::make_unique<Enricher>(*tracker_, *baseline_, *deps.clock)),
      publisher_(config.recorder, config.redis, config.tenant_id, config.agent_id,
                 {.logger = deps.logger, .clock = deps.clock}),
      metrics_(config.metrics),
      enriched_(config.enriched_capacity > 0 ? static_cast<size_t>(config.enriched_capacity)
                                             : static_cast<size_t>(kDefaultEnrichedCapacity)),
      source_(deps.source ? std::move(deps.source) : NewManager(config.source, deps.logger)) {}

void TracingPipeline::RegisterAgent(std::string_view agent_id, std::string_view agent_name,
                                    std::vector<std::string> command, std::string_view exe_path) {
  tracker_->RegisterAgent(agent_id, agent_name, std::move(command), exe_path);
}

base::Status TracingPipeline::Start(const base::Context& ctx, bool seed) {
  // Checked before seeding, so an unsupported source leaves the process table untouched and the
  // enriched queue open.
  if (!source_->IsSupported()) {
    logger_.Info("tracing: eBPF not supported, pipeline inactive");
    return {};
  }
  if (seed) tracker_->SeedFromProc();
  // A start error returns before any event is handled and before the enriched queue is closed.
  if (auto st = source_->Start(ctx); !st.ok()) return st;
  logger_.Info("tracing: active tracing pipeline started", {{"tracker_active", tracker_->ActiveCount()}});
  ProcessEvents(ctx);
  // A stop failure is only logged. Start still returns OK, and the enriched queue is still closed.
  if (auto st = source_->Stop(); !st.ok()) logger_.Warn("tracing: sensor stop error", {{"error", st.error()}});
  enriched_.Close();
  logger_.Info("tracing: active tracing pipeline stopped");
  return {};
}

void TracingPipeline::ProcessEvents(const base::Context& ctx) {
  EventQueue* events = source_->Events();
  // With no queue there is nothing to read, so this blocks until the context ends; Start then
  // stops the source.
  if (events == nullptr) {
    ctx.Wait();
    return;
  }
  // Empty once the context ends or the queue is closed and drained.
  while (auto event = events->Pop(ctx)) HandleEvent(ctx, std::move(*event));
}

void TracingPipeline::HandleEvent(const base::Context& ctx, Event event) {
  // Only Enrich is timed. duration_cast truncates, so an enrichment of 1.7 µs records 1.
  const auto started = std::chrono::steady_clock::now();
  EnrichedEvent enriched = enricher_->Enrich(std::move(event));
  const auto took = std::chrono::steady_clock::now() - started;
  if (metrics_) {
    metrics_->RecordEvent(enriched);
    metrics_->enrich_duration->Record(
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  }
  LogEnriched(enriched);
  // Publishing comes before the queue offer, so an event later dropped for a full queue has still
  // been published.
  publisher_.Publish(ctx, enriched);
  // TryPush never waits. A rejected event is counted only when metrics were configured.
  if (!enriched_.TryPush(std::move(enriched)) && metrics_) metrics_->events_dropped->Add(1);
}

void TracingPipeline::LogEnriched(const EnrichedEvent& e) const {
  if (!e.anomalies.empty()) {
    // Anomalous events take the warn branch even when they are an agent's. The Enabled check
    // avoids building the summary when warn is off.
    if (!logger_.Enabled(base::LogLevel::kWarn)) return;
    logger_.Warn("tracing: anomaly detected", {{"kind", e.raw.kind},
                                               {"pid", e.raw.pid},
                                               {"comm", e.raw.comm},
                                               {"agent", e.agent_name},
                                               {"anomalies", e.anomalies.size()},
                                               {"risk_delta", e.risk_delta},
                                               {"classification", e.classification},
                                               {"summary", e.FormatSummary()}});
  } else if (e.is_agent_proc) {
    if (!logger_.Enabled(base::LogLevel::kInfo)) return;
    logger_.Info("tracing: agent event",
                 {{"kind", e.raw.kind}, {"pid", e.raw.pid}, {"comm", e.raw.comm}, {"agent", e.agent_name}});
  } else if (logger_.Enabled(base::LogLevel::kDebug)) {
    logger_.Debug("tracing: event", {{"kind", e.raw.kind}, {"pid", e.raw.pid}, {"comm", e.raw.comm}});
  }
}

}  // namespace orvel::sensor
