// RecordCall beside the same INSERT as a plain prepared statement of the
// SQLite C API, one row per transaction, on the same file, schema and
// connection settings. The C API side gets the row's texts ready-made; the
// recorder builds them (verdict JSON, time text) on every call, as it does
// when the daemon records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/events/sqlite_recorder.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::events {
namespace {

const base::Context kCtx;

constexpr const char* kInsert =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, "
    "response_payload, verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30";
constexpr const char* kServer = "9e3f0c55-1b0d-4a8e-8f6e-3c2b1a0d9e8f";
constexpr const char* kRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/etc/hosts"}}})";

struct Fixture {
  sqlite::testing::TempDir dir;
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<SQLiteRecorder> recorder;
  sqlite3* raw = nullptr;
  sqlite3_stmt* stmt = nullptr;
  CallRecord call;
  std::string verdict_json;
  std::string called_at;
  int n = 0;

  Fixture() {
    auto opened = sqlite::testing::OpenMigrated(dir);
    if (!opened.ok()) std::abort();
    db = std::move(*opened);
    auto seeded = db->Pool().ExecScript(
        kCtx, std::string("INSERT INTO tenants (id, name, slug) VALUES ('") + kTenant + "', 'Default', 'default');" +
                  "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', '" + kTenant + "', 'a', 'desktop');" +
                  "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('" + kSession + "', '" +
                  kTenant + "', 'a1', 'ext');" + "INSERT INTO mcp_servers (id, tenant_id) VALUES ('" + kServer +
                  "', '" + kTenant + "');");
    if (!seeded.ok()) std::abort();
    recorder = NewSQLiteRecorder(db->Pool());

    call.session_id = kSession;
    call.tenant_id = kTenant;
    call.agent_id = "00000000-0000-0000-0000-000000000002";
    call.server_id = kServer;
    call.method = "tools/call";
    call.request_payload = kRequest;
    types::Verdict v;
    v.decision = "deny";
    v.severity = "high";
    v.reasons = {"secret pattern in arguments"};
    v.matched_rules = {"builtin.secret-exfiltration"};
    v.semantic_labels = {"exfiltration"};
    v.confidence = 0.9;
    v.risk_score = 0.82;
    call.verdict = v;
    call.called_at = base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 123'456'789);
    verdict_json = *base::ToJson(call.verdict);
    called_at = call.called_at.FormatRFC3339Nano();

    if (sqlite3_open_v2(sqlite::testing::DBFile(dir).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::abort();
    }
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

  void ViaRecorder(std::string id) {
    call.id = std::move(id);
    auto r = recorder->RecordCall(kCtx, call);
    if (!r.ok()) std::abort();
  }

  void ViaC(const std::string& id) {
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, kTenant, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, kServer, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, "tools/call", -1, SQLITE_STATIC);
    sqlite3_bind_null(stmt, 6);
    sqlite3_bind_text(stmt, 7, kRequest, -1, SQLITE_STATIC);
    sqlite3_bind_null(stmt, 8);
    sqlite3_bind_text(stmt, 9, verdict_json.data(), static_cast<int>(verdict_json.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 10, 0);
    sqlite3_bind_text(stmt, 11, called_at.data(), static_cast<int>(called_at.size()), SQLITE_STATIC);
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
void BM_RecordCallVsCApi(benchmark::State& state) {
  Fixture f;
  using Clock = std::chrono::steady_clock;
  Clock::duration recorder_time{}, c_time{};
  int64_t rows = 0;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) f.ViaRecorder(f.NextId());
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) f.ViaC(f.NextId());
    auto t2 = Clock::now();
    recorder_time += t1 - t0;
    c_time += t2 - t1;
    rows += kBatch;
  }
  const double recorder_rate = rows / std::chrono::duration<double>(recorder_time).count();
  const double c_rate = rows / std::chrono::duration<double>(c_time).count();
  state.counters["record_call_rows_per_s"] = recorder_rate;
  state.counters["c_api_rows_per_s"] = c_rate;
  state.counters["ratio"] = recorder_rate / c_rate;
}
BENCHMARK(BM_RecordCallVsCApi)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orvel::events

BENCHMARK_MAIN();
