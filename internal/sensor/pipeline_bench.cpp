// Events per second through the pipeline's per-event step (enrich, count,
// log, publish, offer to the enriched queue) with a recorder and a Redis
// publisher that do nothing, and the heap allocations each event costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "internal/sensor/pipeline.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvel::sensor {
namespace {

class NoopRecorder final : public events::Recorder {
 public:
  base::Status RecordAudit(const base::Context&, const events::AuditRecord&) override { return {}; }
  base::Result<std::string> RecordCall(const base::Context&, const events::CallRecord&) override {
    return std::string();
  }
  base::Result<std::string> RecordDetection(const base::Context&, const events::DetectionRecord&) override {
    return std::string();
  }
};

class NoopRedis final : public RedisPublisher {
 public:
  base::Status Publish(const base::Context&, std::string_view, std::string_view message) override {
    benchmark::DoNotOptimize(message.size());
    return {};
  }
};

// `kind` events of an agent's process; connections cycle through 64 known
// destinations after the baseline has learned them, so a steady stream
// raises no anomaly.
void Run(benchmark::State& state, const std::string& kind, bool agent) {
  NoopRecorder recorder;
  NoopRedis redis;
  auto metrics = RegisterSensorMetrics(*telemetry::NoopMeterProvider(), "tarnix/pellaris/sensor");
  TracingPipeline pipeline({.baseline = {.learning_window = std::chrono::hours(1)},
                            .tenant_id = "00000000-0000-0000-0000-000000000001",
                            .agent_id = "pellaris",
                            .recorder = &recorder,
                            .redis = &redis,
                            .metrics = *metrics},
                           {});
  if (agent) pipeline.RegisterAgent("files:/home/u/.claude.json", "files", {"npx", "-y", "@mcp/files"}, "npx");
  Event e;
  e.kind = kind;
  e.pid = 4242;
  e.ppid = 1;
  e.comm = "npx";
  e.exe_path = "/usr/bin/npx";
  e.dst_port = 443;
  std::vector<IPAddr> dsts;
  for (int i = 0; i < 64; ++i) dsts.push_back(*IPAddr::Parse("10.0.0." + std::to_string(i)));
  const base::Context ctx;
  uint64_t i = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    e.dst_addr = dsts[i++ % dsts.size()];
    pipeline.HandleEvent(ctx, e);
  }
  const double events = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_event"] = static_cast<double>(g_allocations.load() - before) / events;
}

void BM_HandleEvent_AgentConnect(benchmark::State& state) { Run(state, "tcp_connect", true); }
void BM_HandleEvent_OtherConnect(benchmark::State& state) { Run(state, "tcp_connect", false); }
void BM_HandleEvent_AgentExit(benchmark::State& state) { Run(state, "process_exit", true); }

BENCHMARK(BM_HandleEvent_AgentConnect);
BENCHMARK(BM_HandleEvent_OtherConnect);
BENCHMARK(BM_HandleEvent_AgentExit);

}  // namespace
}  // namespace orvel::sensor

BENCHMARK_MAIN();
