// The sensing pipeline's instruments, all from one meter:
//
//   auto metrics = sensor::RegisterSensorMetrics(*meters, "tarnix/pellaris/sensor");
//   if (metrics.ok()) (*metrics)->RecordEvent(enriched);
//
// RecordEvent counts an event, its agent and its anomalies; the pipeline
// itself counts dropped events and times the enrichment. Nothing counts
// publish errors, and the two gauges have no callback: those three report
// no value.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/result.h"
#include "internal/sensor/enricher.h"
#include "internal/telemetry/metrics.h"

namespace orvel::sensor {

struct SensorMetrics {
  std::shared_ptr<telemetry::Int64Counter> events_total;         // kind, classification
  std::shared_ptr<telemetry::Int64Counter> events_dropped;       // no attributes
  std::shared_ptr<telemetry::Int64Counter> anomalies_total;      // anomaly_kind, severity
  std::shared_ptr<telemetry::Float64Histogram> enrich_duration;  // microseconds
  std::shared_ptr<telemetry::Int64ObservableGauge> tracked_processes;
  std::shared_ptr<telemetry::Int64Counter> agent_events_total;  // agent_id, kind
  std::shared_ptr<telemetry::Int64Counter> publish_errors;
  std::shared_ptr<telemetry::Int64ObservableGauge> baseline_learning;

  // Counts one enriched event: its kind and classification, its agent when
  // the process is an agent's, and each anomaly by kind and severity.
  void RecordEvent(const EnrichedEvent& enriched) const;
};

// Creates the eight instruments on the meter `meter_name` of `meters`. The
// first that cannot be created ends it with that instrument's error
// ("telemetry: instrument <name>: ...").
base::Result<std::shared_ptr<SensorMetrics>> RegisterSensorMetrics(telemetry::MeterProvider& meters,
                                                                   std::string_view meter_name);

}  // namespace orvel::sensor
