// What one sensed event costs in telemetry: a counter increment with two
// attributes, a histogram observation, and a JSON log line.
#include <benchmark/benchmark.h>

#include "internal/telemetry/log_sink.h"
#include "internal/telemetry/prometheus.h"

namespace orvel::telemetry {
namespace {

void BM_CounterAddWithAttributes(benchmark::State& state) {
  PrometheusMeterProvider provider({});
  auto counter = *provider.GetMeter("tarnix/pellaris/sensor")->CreateInt64Counter("tarnix.sensor.events.total");
  const char* kinds[] = {"exec", "connect", "open", "exit"};
  size_t i = 0;
  // Cycles through four kind values, so after the first four iterations every Add hits an existing
  // series; this measures the lookup of an attribute set rather than series creation.
  for (auto _ : state) counter->Add(1, {{"kind", kinds[i++ % 4]}, {"classification", "agent"}});
}
BENCHMARK(BM_CounterAddWithAttributes);

void BM_HistogramRecord(benchmark::State& state) {
  PrometheusMeterProvider provider({});
  auto histogram = *provider.GetMeter("tarnix/pellaris/sensor")
                        ->CreateFloat64Histogram("tarnix.sensor.enrich.duration_us", {.unit = "us"});
  double v = 0;
  // Each observation grows by 0.5, so over a long run the values sweep upward across the bucket
  // boundaries.
  for (auto _ : state) histogram->Record(v += 0.5);
}
BENCHMARK(BM_HistogramRecord);

void BM_JsonLogLine(benchmark::State& state) {
  base::LogRecord r;
  // The time is set once, so every iteration formats the same record.
  r.time = base::RealClock().Now();
  r.message = "publisher: audit record failed";
  r.attrs = {{"kind", "exec"}, {"error", "rpc error: code = Unavailable desc = connection refused"}, {"pid", 4242}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = FormatLine(r, LogFormat::kJson);
    // The summed output size feeds SetBytesProcessed, which gives a throughput figure alongside
    // the time per line.
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonLogLine);

// A scrape of a registry holding 1000 series.
void BM_Expose(benchmark::State& state) {
  PrometheusMeterProvider provider({});
  auto counter = *provider.GetMeter("m")->CreateInt64Counter("events");
  // Distinct agent_id values make 1000 series in one counter family before timing starts.
  for (int i = 0; i < 1000; ++i) counter->Add(1, {{"agent_id", std::to_string(i)}});
  size_t bytes = 0;
  // Each iteration renders the whole exposition again, including the process metrics.
  for (auto _ : state) bytes += provider.Expose().size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Expose);

}  // namespace
}  // namespace orvel::telemetry

BENCHMARK_MAIN();
