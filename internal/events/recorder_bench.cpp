// RecordCall beside the same INSERT as a plain prepared statement of the
// SQLite C API, one row per transaction, on the same file, schema and
// connection settings. The C API side gets the row's texts ready-made; the
// recorder builds them (verdict JSON, time text) on every call, as it does
// when the daemon records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/events/sqlite_recorder.h"
#include "internal/storage/sqlite/bench_util.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::events {
namespace {

const base::Context kCtx;

constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30";
constexpr const char* kServer = "9e3f0c55-1b0d-4a8e-8f6e-3c2b1a0d9e8f";
constexpr const char* kRequest =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/etc/hosts"}}})";

struct Fixture {
  sqlite::testing::TempDir dir;
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<SQLiteRecorder> recorder;
  CallRecord call;
  std::string verdict_json;
  std::string called_at;
  std::unique_ptr<sqlite::testing::PlainCallInsert> plain;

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

    const sqlite::testing::CallValues values{.session_id = kSession,
                                             .tenant_id = kTenant,
                                             .server_id = kServer,
                                             .method = "tools/call",
                                             .tool_name = std::nullopt,
                                             .request_payload = kRequest,
                                             .response_payload = std::nullopt,
                                             .verdict = verdict_json,
                                             .duration_ms = 0,
                                             .called_at = called_at};
    plain = std::make_unique<sqlite::testing::PlainCallInsert>(sqlite::testing::DBFile(dir), values);
  }

  void ViaRecorder(std::string id) {
    call.id = std::move(id);
    auto r = recorder->RecordCall(kCtx, call);
    if (!r.ok()) std::abort();
  }
};

void BM_RecordCallVsCApi(benchmark::State& state) {
  Fixture f;
  sqlite::testing::CompareWithPlainInsert(state, *f.plain, "record_call_rows_per_s",
                                          [&](std::string id) { f.ViaRecorder(std::move(id)); });
}
BENCHMARK(BM_RecordCallVsCApi)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orvel::events

BENCHMARK_MAIN();
