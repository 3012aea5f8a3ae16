// RecordCall beside the same INSERT as a plain prepared statement of the
// SQLite C API, one row per transaction, on the same file, schema and
// connection settings. The C API side gets the row's texts ready-made; the
// recorder builds them (verdict JSON, time text) on every call, as it does
// when the daemon records.
//
// RecordBatch of events as the agent sends them (BM_AgentBatch): 100 tool
// calls, each named by its event_id, and a detection of each, all keyed as
// the event service keys them (32 bytes of digest), into a file that holds
// 10,000 such calls and detections already. range(0) 1: as the daemon
// stores them (a random identifier for each detection, the rows' keys in
// their unique indexes); 0: the indexes dropped and each detection named
// by its key's first bytes, as before the indexes were kept. Run under
// callgrind for instruction counts:
//
//   valgrind --tool=callgrind --toggle-collect='*RecordAgentBatch*' \
//     build-release/internal/events/events_bench --benchmark_filter=AgentBatch/1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/uuid.h"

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

// 32 bytes as the event service's keys are: a digest, here random.
std::string RandomKey() {
  const std::string a = base::NewUUID(), b = base::NewUUID();
  return a.substr(0, 16) + b.substr(0, 16);
}

// A UUID of the key's first bytes, as rows made for an event were named
// before their keys were indexed.
std::string IDOfKey(const std::string& key) {
  std::array<uint8_t, 16> bytes{};
  std::copy_n(key.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return base::Uuid(bytes).String();
}

struct AgentEvents {
  std::vector<CallRecord> calls;
  std::vector<DetectionRecord> detections;
};

AgentEvents MakeAgentEvents(const Fixture& f, int n, bool indexed) {
  AgentEvents out;
  for (int i = 0; i < n; ++i) {
    CallRecord c = f.call;
    c.id = base::NewUUID();
    c.event_key = RandomKey();
    c.called_at = c.called_at.Add(std::chrono::milliseconds(i));
    DetectionRecord d{.call_id = c.id,
                      .session_id = c.session_id,
                      .tenant_id = c.tenant_id,
                      .server_id = c.server_id,
                      .verdict = c.verdict,
                      .evidence = std::map<std::string, base::Json>{{"payload", base::Json::object()}},
                      .created_at = c.called_at,
                      .event_key = RandomKey()};
    if (!indexed) d.id = IDOfKey(d.event_key);
    out.calls.push_back(std::move(c));
    out.detections.push_back(std::move(d));
  }
  return out;
}

[[gnu::noinline]] void RecordAgentBatch(Recorder& recorder, const AgentEvents& events) {
  base::Status st = recorder.RecordBatch(kCtx, [&](Recorder& batch) {
    for (size_t i = 0; i < events.calls.size(); ++i) {
      if (!batch.RecordCall(kCtx, events.calls[i]).ok()) std::abort();
      if (!batch.RecordDetection(kCtx, events.detections[i]).ok()) std::abort();
    }
  });
  if (!st.ok()) std::abort();
}

void BM_AgentBatch(benchmark::State& state) {
  const bool indexed = state.range(0) != 0;
  Fixture f;
  if (!indexed) {
    auto dropped = f.db->Pool().ExecScript(
        kCtx, "DROP INDEX idx_calls_event_key; DROP INDEX idx_detections_event_key; DROP INDEX idx_audit_event_key;");
    if (!dropped.ok()) std::abort();
  }
  for (int i = 0; i < 100; ++i) RecordAgentBatch(*f.recorder, MakeAgentEvents(f, 100, indexed));
  int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const AgentEvents batch = MakeAgentEvents(f, 100, indexed);
    state.ResumeTiming();
    RecordAgentBatch(*f.recorder, batch);
    events += 200;
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AgentBatch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace orvel::events

BENCHMARK_MAIN();
