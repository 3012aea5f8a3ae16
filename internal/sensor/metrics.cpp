/*
 * Creates the sensing pipeline's counters, histogram and gauges on one meter, and records an
 * enriched event on three of the counters. Registration runs the eight creations in a fixed order
 * through one step helper. Once a creation fails, no later one is attempted, so the returned error
 * always belongs to the first instrument that could not be made.
 */
#include "internal/sensor/metrics.h"

namespace orvel::sensor {

// For an agent's event with two anomalies this adds four counts in all: one to events_total, one
// to agent_events_total and one per anomaly to anomalies_total. A non-agent event skips
// agent_events_total.
void SensorMetrics::RecordEvent(const EnrichedEvent& enriched) const {
  events_total->Add(1, {{"kind", enriched.raw.kind}, {"classification", enriched.classification}});
  if (enriched.is_agent_proc) {
    agent_events_total->Add(1, {{"agent_id", enriched.agent_id}, {"kind", enriched.raw.kind}});
  }
  for (const Anomaly& a : enriched.anomalies) {
    anomalies_total->Add(1, {{"anomaly_kind", a.kind}, {"severity", a.severity}});
  }
}

base::Result<std::shared_ptr<SensorMetrics>> RegisterSensorMetrics(telemetry::MeterProvider& meters,
                                                                   std::string_view meter_name) {
  const std::shared_ptr<telemetry::Meter> meter = meters.GetMeter(meter_name);
  auto m = std::make_shared<SensorMetrics>();
  base::Error failed;
  // Creates one instrument while every one before it was created.
  auto step = [&failed](auto& field, auto create) {
    // After a failure, later steps neither call their creator nor touch their field, which stays
    // null.
    if (!failed.ok()) return;
    auto made = create();
    if (made.ok()) {
      field = std::move(*made);
    } else {
      failed = made.error();
    }
  };
  // Returns a deferred creator, so nothing is built until step decides to run it. The description
  // is moved into the closure because the argument string ends with this call.
  auto counter = [&](std::string_view name, std::string description) {
    return [&meter, name, description = std::move(description)] {
      return meter->CreateInt64Counter(name, {.description = description});
    };
  };
  auto gauge = [&](std::string_view name, std::string description) {
    return [&meter, name, description = std::move(description)] {
      return meter->CreateInt64ObservableGauge(name, {.description = description});
    };
  };
  step(m->events_total, counter("tarnix.sensor.events.total", "Total eBPF sensor events processed"));
  step(m->events_dropped, counter("tarnix.sensor.events.dropped", "Sensor events dropped due to buffer overflow"));
  step(m->anomalies_total,
       counter("tarnix.sensor.anomalies.total", "Total behavioral anomalies detected by the sensor baseline"));
  step(m->enrich_duration, [&meter] {
    return meter->CreateFloat64Histogram("tarnix.sensor.enrich.duration_us",
                                         {.description = "Event enrichment duration in microseconds", .unit = "us"});
  });
  step(m->agent_events_total, counter("tarnix.sensor.agent_events.total", "Sensor events attributed to known agents"));
  step(m->publish_errors, counter("tarnix.sensor.publish.errors", "Failed event publish attempts"));
  step(m->tracked_processes,
       gauge("tarnix.sensor.tracked_processes", "Number of processes currently tracked by the sensor"));
  step(m->baseline_learning,
       gauge("tarnix.sensor.baseline.learning_agents", "Number of agents still in baseline learning phase"));
  // The partly filled metrics object is dropped with the error.
  if (!failed.ok()) return failed;
  return m;
}

}  // namespace orvel::sensor
