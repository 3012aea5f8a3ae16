// Recording tool calls: the engine over the SQLite store (one transaction
// per call) and the engine's memory alone, as the graph grows; the resident
// memory of the engine after a flood of calls; the answer of one large
// session's graph.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/graph/graph.h"
#include "internal/graph/sqlite_store.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::graph {
namespace {

const base::Context kCtx;
constexpr int kSessions = 64;
constexpr int kServers = 8;
constexpr int kTools = 16;

CallRecord NthCall(int64_t n) {
  return {.tenant_id = "t1",
          .agent_id = "agent-" + std::to_string(n % 4),
          .session_id = "session-" + std::to_string(n % kSessions),
          .server_id = "server-" + std::to_string(n % kServers),
          .tool_name = "tool-" + std::to_string((n / 3) % kTools),
          .time = {}};
}

void BM_RecordCallSQLite(benchmark::State& state) {
  const sqlite::testing::TempDir dir;
  auto db = sqlite::testing::OpenMigrated(dir);
  if (!db.ok()) {
    state.SkipWithError("database setup failed");
    return;
  }
  sqlite::Handle& h = (*db)->Pool();
  (void)h.Exec(kCtx, "INSERT INTO tenants (id, name, slug) VALUES ('t1', 't1', 't1')");
  for (int a = 0; a < 4; ++a) {
    (void)h.Exec(kCtx, "INSERT INTO agents (id, tenant_id, name, kind) VALUES (?, 't1', ?, 'bench')",
                 "agent-" + std::to_string(a), "agent-" + std::to_string(a));
  }
  for (int s = 0; s < kSessions; ++s) {
    (void)h.Exec(kCtx, "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, 't1', ?, ?)",
                 "session-" + std::to_string(s), "agent-" + std::to_string(s % 4), "ext");
  }
  auto engine = NewEngineWithStore(NewSQLiteStore(&h));
  int64_t n = 0;
  for (auto _ : state) {
    auto st = engine->RecordCall(kCtx, NthCall(n++));
    benchmark::DoNotOptimize(st);
  }
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["edge_rows"] =
      static_cast<double>(h.QueryRow(kCtx, "SELECT COUNT(*) FROM graph_edges").value_or(sqlite::Row()).Int64(0));
}
BENCHMARK(BM_RecordCallSQLite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Memory alone, with the graph pre-filled by `range(0)` calls over many
// sessions: the cost of a call must not grow with the number of edges.
void BM_RecordCallMemory(benchmark::State& state) {
  auto engine = NewEngineWithStore(nullptr);
  const int64_t prefill = state.range(0);
  for (int64_t i = 0; i < prefill; ++i) {
    CallRecord c = NthCall(i);
    c.session_id = "pre-" + std::to_string(i / 4);
    c.tool_name = "tool-" + std::to_string(i % 997);
    (void)engine->RecordCall(kCtx, c);
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto st = engine->RecordCall(kCtx, NthCall(n++));
    benchmark::DoNotOptimize(st);
  }
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordCallMemory)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The process's resident memory in MiB (/proc/self/statm counts pages).
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Resident memory before and after `range(0)` calls into the engine's memory
// alone, `range(1)` calls a session, with identifiers as long as the
// daemon's (UUIDs): what the engine keeps must not grow with the calls of a
// session.
void BM_MemoryAfterAFlood(benchmark::State& state) {
  const int64_t calls = state.range(0);
  const int64_t per_session = state.range(1);
  const std::string uuid_tail = "-0000-4000-8000-000000000000";
  for (auto _ : state) {
    malloc_trim(0);  // what earlier benchmarks freed goes back first
    const double before = ResidentMiB();
    auto engine = NewEngineWithStore(nullptr);
    for (int64_t i = 0; i < calls; ++i) {
      CallRecord c = NthCall(i);
      c.agent_id += uuid_tail;
      c.session_id = std::to_string(10'000'000 + i / per_session) + uuid_tail;
      c.server_id += uuid_tail;
      (void)engine->RecordCall(kCtx, c);
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = ResidentMiB();
  }
}
BENCHMARK(BM_MemoryAfterAFlood)
    ->Args({1'000'000, 1'000'000})
    ->Args({1'000'000, 1'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The session graph's answer for a session of range(0) calls (four edge rows
// each, as the daemon writes them; 4,000 calls are 16,000 edges and some
// 5 MB of JSON): with range(1) 1 written by the store from its rows
// (SessionGraphAnswer), with 0 read into a graph first and then written.
void BM_SessionGraphAnswer(benchmark::State& state) {
  const sqlite::testing::TempDir dir;
  auto db = sqlite::testing::OpenMigrated(dir);
  if (!db.ok()) {
    state.SkipWithError("database setup failed");
    return;
  }
  sqlite::Handle& h = (*db)->Pool();
  const std::string tenant = "00000000-0000-0000-0000-000000000001";
  const std::string session = "4b0e3a52-6c1d-4f0e-9a77-3d5c2f1b8e90";
  const std::string agent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  (void)h.Exec(kCtx, "INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", tenant);
  (void)h.Exec(kCtx, "INSERT INTO agents (id, tenant_id, name, kind) VALUES (?, ?, 'agent', 'bench')", agent, tenant);
  (void)h.Exec(kCtx, "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, 'ext')", session,
               tenant, agent);
  auto engine = NewEngineWithStore(NewSQLiteStore(&h));
  const base::Time start = base::Time::FromCivil(2026, 1, 2, 3, 4, 5);
  for (int64_t i = 0; i < state.range(0); ++i) {
    (void)engine->RecordCall(kCtx, {.tenant_id = tenant,
                                    .agent_id = agent,
                                    .session_id = session,
                                    .server_id = "filesystem",
                                    .tool_name = "tool-" + std::to_string(i % 5),
                                    .time = start.Add(std::chrono::milliseconds(i * 7))});
  }
  // A fresh engine: the answer comes from the store, as after a restart.
  engine = NewEngineWithStore(NewSQLiteStore(&h));
  const bool as_read = state.range(1) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = [&]() -> base::Result<std::string> {
      if (as_read) return engine->SessionGraphAnswer(kCtx, session, "");
      auto g = engine->GetSessionGraph(kCtx, session);
      if (!g.ok()) return g.error();
      return GraphAnswerJson(*g, "");
    }();
    if (!text.ok()) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionGraphAnswer)->ArgsProduct({{4000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvel::graph

BENCHMARK_MAIN();
