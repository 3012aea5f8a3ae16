// The meter provider behind "/metrics": instruments kept in a Prometheus
// registry and shown in the Prometheus text exposition format, named as the
// standard OpenTelemetry Prometheus exporter names them:
//
//   - characters other than letters, digits, "_" and ":" become "_" (a name
//     starting with a digit gets a leading "_"), then the unit's word is
//     appended ("_microseconds" for "us", "_bytes" for "By"; unknown units
//     add nothing), then "_total" for counters, each unless already there:
//     "tarnix.sensor.enrich.duration_us" in "us" becomes
//     tarnix_sensor_enrich_duration_us_microseconds;
//   - labels are the measurement's attributes (keys made valid the same way;
//     values of keys that become equal are joined with ";") and
//     otel_scope_name and otel_scope_version, the meter's;
//   - histograms use the default boundaries 0, 5, 10, 25, 50, 75, 100, 250,
//     500, 750, 1000, 2500, 5000, 7500, 10000;
//   - "target_info" holds the resource's attributes as labels.
//
// The exposition also holds the process's own metrics (CPU time, memory,
// open and maximum files, threads, start time) and any collectables the
// caller adds, such as the HTTP handler's request counters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "internal/telemetry/metrics.h"
#include "internal/telemetry/resource.h"

namespace orvel::telemetry {

class PrometheusMeterProvider final : public MeterProvider {
 public:
  explicit PrometheusMeterProvider(const Resource& resource);
  ~PrometheusMeterProvider() override;

  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = "") override;

  // Every metric, and those of `extra`, in the text format (version 0.0.4),
  // families in ascending order of name; gauges that observed nothing are
  // left out.
  std::string Expose(const std::vector<const prometheus::Collectable*>& extra = {}) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The Prometheus form of an instrument name (see above); `counter` adds
// "_total".
std::string PrometheusName(std::string_view name, std::string_view unit, bool counter);

// A valid label name: invalid characters become "_"; a name that starts
// with a digit gets "key_" in front, one that starts with "_" (kept for
// Prometheus's own use when doubled) gets "key".
std::string PrometheusLabel(std::string_view key);

}  // namespace orvel::telemetry
