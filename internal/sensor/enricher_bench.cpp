// Per-event cost of the tracker, the baseline and the enricher, and what
// their tables hold after a flood of distinct processes and destinations.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "internal/sensor/enricher.h"

namespace orvel::sensor {
namespace {

// The pid whose node exec BM_Enrich feeds before timing; SteadyMix's child processes name it as
// their parent.
constexpr uint32_t kAgentPid = 100;

// A mix as an MCP server's process makes it: connections to a few hosts,
// TLS traffic, now and then a child process and its exit.
std::vector<Event> SteadyMix() {
  std::vector<Event> events;
  for (uint32_t i = 0; i < 1024; ++i) {
    // The 1024 events reuse only 64 child pids, 1000 to 1063. i % 8 picks the kind: 0 is exec, 1
    // is exit, 2 and 3 are connects, 4 to 7 are TLS.
    const uint32_t child = 1000 + i % 64;
    switch (i % 8) {
      case 0:
        events.push_back({.kind = "process_exec",
                          .pid = child,
                          .ppid = kAgentPid,
                          .comm = "git",
                          .exe_path = "/usr/bin/git",
                          .args = {"git", "status"}});
        break;
      case 1: events.push_back({.kind = "process_exit", .pid = child}); break;
      case 2:
      case 3:
        // Only i with i % 8 of 2 or 3 reaches this case, so i % 16 is 2, 3, 10 or 11: four hosts,
        // all on port 443.
        events.push_back({.kind = "tcp_connect",
                          .pid = kAgentPid,
                          .comm = "node",
                          .exe_path = "/usr/bin/node",
                          .dst_addr = *IPAddr::Parse("10.0.0." + std::to_string(i % 16)),
                          .dst_port = 443});
        break;
      default:
        // i % 8 is 4 to 7 here, so odd i reads and even i writes. Payload sizes run from 200 to
        // 499 bytes.
        events.push_back({.kind = i % 2 ? "tls_read" : "tls_write",
                          .pid = kAgentPid,
                          .comm = "node",
                          .exe_path = "/usr/bin/node",
                          .payload = std::string(200 + i % 300, 'x')});
    }
  }
  return events;
}

// Registers 21 agents: 20 servers whose names appear in no SteadyMix event, and "fs", whose
// command line equals the args of the pid-100 exec in BM_Enrich.
void Register(Tracker& tracker) {
  for (int i = 0; i < 20; ++i) {
    tracker.RegisterAgent("server-" + std::to_string(i), "server", {"mcp-server-" + std::to_string(i), "--stdio"},
                          "mcp-server-" + std::to_string(i));
  }
  tracker.RegisterAgent("fs", "filesystem", {"node", "server.js"}, "node");
}

void BM_Enrich(benchmark::State& state) {
  base::ManualClock clock;
  Tracker tracker({.proc_root = "/nonexistent"}, clock);
  // A zero learning window makes the baseline report anomalies from the first event; the tests
  // rely on the same setting.
  Baseline baseline({.learning_window = std::chrono::seconds(0)}, clock);
  Enricher enricher(tracker, baseline, clock);
  Register(tracker);
  // Fed once before timing so that pid 100, and the children naming it as parent, can be
  // attributed to "fs" during the timed loop.
  tracker.HandleEvent({.kind = "process_exec",
                       .pid = kAgentPid,
                       .ppid = 1,
                       .comm = "node",
                       .exe_path = "/usr/bin/node",
                       .args = {"node", "server.js"}});
  const std::vector<Event> events = SteadyMix();
  size_t i = 0;
  for (auto _ : state) {
    // Indexing wraps over the 1024 events. Because events is const and Enrich takes its argument
    // by value, each call copies the event, and that copy is part of the measured cost.
    EnrichedEvent e = enricher.Enrich(events[i++ % events.size()]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enrich);

void BM_TrackerHandleEvent(benchmark::State& state) {
  Tracker tracker({.proc_root = "/nonexistent"});
  Register(tracker);
  const std::vector<Event> events = SteadyMix();
  size_t i = 0;
  // Unlike BM_Enrich, pid 100's own exec is never fed here.
  for (auto _ : state) tracker.HandleEvent(events[i++ % events.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackerHandleEvent);

void BM_BaselineEvaluate(benchmark::State& state) {
  base::ManualClock clock;
  Baseline baseline({.learning_window = std::chrono::seconds(0)}, clock);
  const std::vector<Event> events = SteadyMix();
  size_t i = 0;
  for (auto _ : state) {
    // Every event is judged under the fixed id "fs" with no tracker involved, isolating the
    // baseline's share of BM_Enrich's cost.
    auto found = baseline.Evaluate("fs", events[i++ % events.size()]);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineEvaluate);

// The worst case of the tables: every event a process never seen, to a
// destination never seen, from an agent never seen. Reports the tables'
// sizes and the heap in use after the run.
void BM_EnrichFlood(benchmark::State& state) {
  base::ManualClock clock;
  Tracker tracker({.proc_root = "/nonexistent"}, clock);
  Baseline baseline({.learning_window = std::chrono::seconds(0)}, clock);
  Enricher enricher(tracker, baseline, clock);
  Register(tracker);
  // Taken before the loop so that heap_MiB reports only the growth during the run.
  const size_t heap_before = mallinfo2().uordblks;
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    // Odd n gives an exec and even n a connect. Each pid is new and names the previous pid as its
    // parent, so the events form one long chain. comm repeats every 100000 n, exe_path never
    // repeats, and agent_id cycles through 1000 declared ids.
    Event ev{.kind = n % 2 ? "process_exec" : "tcp_connect",
             .pid = 10000 + n,
             .ppid = 10000 + n - 1,
             .comm = "w" + std::to_string(n % 100000),
             .exe_path = "/tmp/w" + std::to_string(n),
             .dst_addr = *IPAddr::FromBytes(std::vector<uint8_t>{10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}),
             .dst_port = static_cast<uint16_t>(n),
             .agent_id = "declared-" + std::to_string(n % 1000)};
    EnrichedEvent e = enricher.Enrich(std::move(ev));
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
  // The declared ids reach the baseline through Enrich's fallback to the event's agent_id, so
  // stats.agents can grow even though only 21 agents are registered.
  const BaselineStats stats = baseline.Stats();
  state.counters["processes"] = static_cast<double>(tracker.Size());
  state.counters["agents"] = static_cast<double>(stats.agents);
  state.counters["remembered"] = static_cast<double>(stats.destinations + stats.ports + stats.executables);
  state.counters["window"] = static_cast<double>(stats.window_entries);
  // mallinfo2 is glibc's; uordblks counts bytes in allocated blocks, and dividing by 2^20 converts
  // them to MiB.
  state.counters["heap_MiB"] = static_cast<double>(mallinfo2().uordblks - heap_before) / (1 << 20);
}
BENCHMARK(BM_EnrichFlood)->Iterations(2000000);

// The baseline's memory at its bounds: as many agents as it keeps, each
// with as many destinations, ports and executables as it remembers.
void BM_BaselineAtItsBounds(benchmark::State& state) {
  base::ManualClock clock;
  Baseline baseline({.learning_window = std::chrono::seconds(0)}, clock);
  std::vector<std::string> agents;
  // One id per agent slot the baseline allows, so the run fills max_agents exactly.
  for (int i = 0; i < baseline.config().max_agents; ++i)
    agents.push_back("filesystem:/home/user/.cursor/mcp.json#" + std::to_string(i));
  const size_t heap_before = mallinfo2().uordblks;
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    // v advances once per full pass over the agents, so each agent meets every v once. With 128
    // agents, n from 128 to 255 all give v = 1.
    const uint32_t v = n / agents.size();
    const Event connect{.kind = "tcp_connect",
                        .pid = 7,
                        .comm = "node",
                        .dst_addr = *IPAddr::FromBytes(std::vector<uint8_t>{10, 1, uint8_t(v >> 8), uint8_t(v)}),
                        .dst_port = static_cast<uint16_t>(v)};
    const Event exec{
        .kind = "process_exec", .pid = 8, .comm = "tool", .exe_path = "/opt/tools/bin/tool-" + std::to_string(v)};
    benchmark::DoNotOptimize(baseline.Evaluate(agents[n % agents.size()], connect));
    benchmark::DoNotOptimize(baseline.Evaluate(agents[n % agents.size()], exec));
  }
  state.SetItemsProcessed(2 * state.iterations());
  const BaselineStats stats = baseline.Stats();
  state.counters["agents"] = static_cast<double>(stats.agents);
  state.counters["remembered"] = static_cast<double>(stats.destinations + stats.ports + stats.executables);
  state.counters["window"] = static_cast<double>(stats.window_entries);
  state.counters["heap_MiB"] = static_cast<double>(mallinfo2().uordblks - heap_before) / (1 << 20);
}
// 128 × 2500 iterations give each of the 128 agents 2500 distinct values of v, more than the 2048
// it remembers, so every agent reaches its limit.
BENCHMARK(BM_BaselineAtItsBounds)->Iterations(128 * 2500);  // the default bounds: 128 agents, 2048 values

}  // namespace
}  // namespace orvel::sensor

BENCHMARK_MAIN();
