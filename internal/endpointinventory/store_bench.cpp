// UpsertReport of one host's 200-process report: as new rows, and again as
// updates of the same incarnations (the steady state, a report every 30 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/endpointinventory/sqlite_store.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::endpointinventory {
namespace {

const base::Context kCtx;
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
// Each report carries 200 processes, all on one host.
constexpr int kProcesses = 200;

// Members are destroyed in reverse order: the store, which holds db->Pool(), goes before the db,
// and the db goes before its temporary directory.
struct Fixture {
  sqlite::testing::TempDir dir;
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<SQLiteStore> store;
  Report report;

  Fixture() {
    auto opened = sqlite::testing::OpenMigrated(dir);
    // A fixture cannot use test assertions, so any setup failure aborts the whole run.
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    if (!db->Pool().Exec(kCtx, "INSERT INTO tenants (id, name, slug) VALUES (?, 'Default', 'default')", kTenant).ok()) {
      std::abort();
    }
    store = NewSQLiteStore(db->Pool());

    report = Report{kTenant, "host-1", "workstation", "windows", {}};
    const base::Time t0 = base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 123'000'000);
    for (int i = 0; i < kProcesses; ++i) {
      ReportedProcess p;
      p.pid = 1000 + i;
      p.ppid = 4;
      p.executable = "C:\\Users\\me\\AppData\\Local\\Programs\\claude\\claude.exe";
      p.cmdline = "claude.exe --mcp-config C:\\Users\\me\\.claude.json --session " + std::to_string(i);
      p.parent_executable = "C:\\Windows\\explorer.exe";
      p.detection_signals = {"exe:claude", "cmdline:mcp-config"};
      // The second endpoint's port, 3000 + i, differs for each process, so no two rows carry
      // identical endpoint lists.
      p.established_endpoints = {{"api.orvel.example", 443, "tcp"}, {"127.0.0.1", 3000 + i, "tcp"}};
      p.first_seen = t0;
      p.last_seen = t0;
      report.processes.push_back(std::move(p));
    }
  }

  // Aborting on any store error ensures that no timing ever comes from a failed upsert.
  void Upsert() {
    if (!store->UpsertReport(kCtx, report).ok()) std::abort();
  }

  // Moves every process on: the same incarnations seen later, or (fresh)
  // new incarnations of the same pids.
  void Advance(bool fresh) {
    // Every iteration moves last_seen on by 30 s, for example from t0 to t0+30s. With `fresh`,
    // first_seen follows it, which gives each pid a new (tenant, host, pid, first_seen) key and so
    // a new row. Without it, the key stays the same and the row is updated.
    for (ReportedProcess& p : report.processes) {
      p.last_seen = p.last_seen.Add(std::chrono::seconds(30));
      if (fresh) p.first_seen = p.last_seen;
    }
  }
};

void RunUpsert(benchmark::State& state, bool fresh) {
  Fixture f;
  // The untimed first upsert fills the table, so the first timed pass in update mode already finds
  // existing rows.
  f.Upsert();
  using Clock = std::chrono::steady_clock;
  Clock::duration total{};
  int64_t reports = 0;
  for (auto _ : state) {
    f.Advance(fresh);
    // Only the upsert is timed; Advance and the loop's own work fall outside t0 and now.
    auto t0 = Clock::now();
    f.Upsert();
    total += Clock::now() - t0;
    ++reports;
  }
  // This is the mean wall time of the timed upserts alone, in milliseconds.
  state.counters["ms_per_report"] = std::chrono::duration<double, std::milli>(total).count() / reports;
  // kIsRate divides the count by the run's time, giving 200 × reports per second.
  state.counters["processes_per_s"] =
      benchmark::Counter(static_cast<double>(reports * kProcesses), benchmark::Counter::kIsRate);
}

void BM_UpsertReport200Updates(benchmark::State& state) { RunUpsert(state, false); }
void BM_UpsertReport200NewRows(benchmark::State& state) { RunUpsert(state, true); }
// MinTime(1.0) keeps each benchmark iterating for at least one second.
BENCHMARK(BM_UpsertReport200Updates)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_UpsertReport200NewRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace orvel::endpointinventory

BENCHMARK_MAIN();
