// The handle's cost per statement: an INSERT of a calls row through
// Handle::Exec beside the same INSERT as a plain prepared statement of the
// SQLite C API, one row per transaction, on the same file and settings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::sqlite {
namespace {

const base::Context kCtx;

constexpr const char* kInsert =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30";
constexpr const char* kRequest = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/etc/hosts"}}})";
constexpr const char* kResponse = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"127.0.0.1 localhost"}]}})";
constexpr const char* kVerdict = R"({"decision":"allow","severity":"info","confidence":0.9})";
constexpr const char* kCalledAt = "2026-06-02T09:16:21.123456789Z";

struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<DB> db;
  sqlite3* raw = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int n = 0;

  Fixture() {
    auto opened = testing::OpenMigrated(dir);
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    auto seeded = db->Pool().ExecScript(
        kCtx, std::string("INSERT INTO tenants (id, name, slug) VALUES ('") + kTenant + "', 'Default', 'default');" +
                  "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', '" + kTenant + "', 'a', 'desktop');" +
                  "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('" + kSession + "', '" +
                  kTenant + "', 'a1', 'ext');");
    if (!seeded.ok()) std::abort();
    sqlite3_open_v2(testing::DBFile(dir).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_exec(raw,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
                 "PRAGMA busy_timeout = 5000;",
                 nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v3(raw, kInsert, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) std::abort();
  }
  ~Fixture() {
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
  }

  void ViaHandle(const std::string& id) {
    auto r = db->Pool().Exec(kCtx, kInsert, id, kSession, kTenant, nullptr, "tools/call", "read_file", kRequest,
                             kResponse, kVerdict, int64_t{12}, kCalledAt);
    if (!r.ok()) std::abort();
  }

  void ViaC(const std::string& id) {
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, kTenant, -1, SQLITE_STATIC);
    sqlite3_bind_null(stmt, 4);
    sqlite3_bind_text(stmt, 5, "tools/call", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, "read_file", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 7, kRequest, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 8, kResponse, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 9, kVerdict, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 10, 12);
    sqlite3_bind_text(stmt, 11, kCalledAt, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
  }

  std::string NextId() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n++);
    return buf;
  }
};

// Both ways in one run, in alternating batches so that the file's growth and
// the WAL's checkpoints fall on both alike.
void BM_InsertCallHandleVsC(benchmark::State& state) {
  Fixture f;
  using Clock = std::chrono::steady_clock;
  Clock::duration handle_time{}, c_time{};
  int64_t rows = 0;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) f.ViaHandle(f.NextId());
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) f.ViaC(f.NextId());
    auto t2 = Clock::now();
    handle_time += t1 - t0;
    c_time += t2 - t1;
    rows += kBatch;
  }
  const double handle_rate = rows / std::chrono::duration<double>(handle_time).count();
  const double c_rate = rows / std::chrono::duration<double>(c_time).count();
  state.counters["handle_rows_per_s"] = handle_rate;
  state.counters["c_api_rows_per_s"] = c_rate;
  state.counters["ratio"] = handle_rate / c_rate;
}
BENCHMARK(BM_InsertCallHandleVsC)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orvel::sqlite

BENCHMARK_MAIN();
