// The real orvel-desktop binary: time from the start of the process to the
// first 200 of /healthz, on an empty database and on one holding 100k call
// rows with their call-graph edges; its resident memory after one idle
// minute; and PublishBatch of 500 events over its gRPC port on 100k stored
// calls, beside raw SQLite inserting the same call rows.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>
#include <chrono>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTenant = "00000000-0000-0000-0000-000000000001";

// A migrated database file in `dir` holding `calls` call rows of one
// session, each with a 200-byte request, a verdict and its graph edge.
std::string PrepareDatabase(const sqlite::testing::TempDir& dir, int calls) {
  auto db = sqlite::testing::OpenMigrated(dir);
  if (!db.ok()) {
    std::fprintf(stderr, "prepare: %s\n", db.error().message().c_str());
    std::abort();
  }
  sqlite::Handle& h = (*db)->Pool();
  const base::Context ctx;
  auto st = h.WithTx(ctx, [&](sqlite::Tx& tx) -> base::Status {
    for (const char* sql : {
             "INSERT INTO tenants (id, name, slug) VALUES ('00000000-0000-0000-0000-000000000001', 'default', "
             "'default')",
             "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', '00000000-0000-0000-0000-000000000001', "
             "'agent', 'agent')",
             "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('s1', "
             "'00000000-0000-0000-0000-000000000001', 'a1', 'e1')",
         }) {
      if (auto r = tx.Exec(sql); !r.ok()) return r.error();
    }
    auto r = tx.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO calls (id, session_id, tenant_id, method, tool_name, request_payload, verdict, duration_ms, "
        "called_at) SELECT printf('00000000-0000-4000-8000-%012d', i), 's1', ?, 'tools/call', 'read_file', "
        "printf('{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"tools/call\",\"params\":{\"name\":\"read_file\","
        "\"arguments\":{\"path\":\"%s\"}}}', i, hex(randomblob(60))), "
        "'{\"decision\":\"allow\",\"severity\":\"info\",\"confidence\":1}', i % 500, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', i)) FROM n",
        calls, kTenant);
    if (!r.ok()) return r.error();
    // The call graph as the daemon writes it: an agent and a tool node, and
    // a "calls" edge of each call.
    for (const char* sql : {
             "INSERT INTO graph_nodes (id, tenant_id, kind, label) VALUES ('n-agent', "
             "'00000000-0000-0000-0000-000000000001', 'agent', 'a1')",
             "INSERT INTO graph_nodes (id, tenant_id, kind, label) VALUES ('n-tool', "
             "'00000000-0000-0000-0000-000000000001', 'tool', 'read_file')",
             "INSERT INTO graph_edges (id, tenant_id, from_id, to_id, kind, session_id, call_id, created_at) "
             "SELECT 'e-' || id, tenant_id, 'n-agent', 'n-tool', 'calls', session_id, id, called_at FROM calls",
         }) {
      if (auto g = tx.Exec(sql); !g.ok()) return g.error();
    }
    return base::OkStatus();
  });
  if (!st.ok()) {
    std::fprintf(stderr, "prepare: %s\n", st.error().message().c_str());
    std::abort();
  }
  return sqlite::testing::DBFile(dir);
}

struct StartFigures {
  double healthy_ms = 0;     // from the spawn to the first 200 of /healthz
  double first_line_ms = 0;  // to its first log line: the program loaded, main running
  double cpu_ms = 0;         // processor time the daemon used until it was healthy
};

// The processor time a process has used, in ms.
double CpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
    if (i == 15) break;
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

StartFigures StartOnce(const std::string& db_path) {
  httpclient::Client client({.timeout = std::chrono::seconds(2)});
  StartFigures figures;
  const auto t0 = Clock::now();
  auto daemon = testservers::DesktopServer::Start({.db_path = db_path, .wait_ready = false});
  if (!daemon.ok()) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    std::abort();
  }
  const std::string url = (*daemon)->url("/healthz");
  auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  for (;;) {
    if (figures.first_line_ms == 0 && !(*daemon)->Output().empty()) figures.first_line_ms = since();
    auto res = client.Get(url);
    if (res.ok() && res->status == 200) break;
    if ((*daemon)->WaitExit(std::chrono::milliseconds(0))) {
      std::fprintf(stderr, "the daemon ended:\n%s\n", (*daemon)->Output().c_str());
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  figures.healthy_ms = since();
  if (figures.first_line_ms == 0) figures.first_line_ms = figures.healthy_ms;
  figures.cpu_ms = CpuMs((*daemon)->process_id());
  (*daemon)->Terminate();
  return figures;
}

void BM_StartToHealthy(benchmark::State& state) {
  sqlite::testing::TempDir dir;
  const std::string path = PrepareDatabase(dir, static_cast<int>(state.range(0)));
  StartOnce(path);  // a first start warms the file cache
  StartFigures sum;
  double worst = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const StartFigures f = StartOnce(path);
    sum.healthy_ms += f.healthy_ms;
    sum.first_line_ms += f.first_line_ms;
    sum.cpu_ms += f.cpu_ms;
    worst = std::max(worst, f.healthy_ms);
    ++n;
  }
  const double runs = static_cast<double>(n);
  state.counters["ms_to_healthy"] = sum.healthy_ms / runs;
  state.counters["ms_to_first_line"] = sum.first_line_ms / runs;
  state.counters["daemon_cpu_ms"] = sum.cpu_ms / runs;
  state.counters["worst_ms"] = worst;
  state.counters["call_rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_StartToHealthy)->Arg(0)->Arg(100000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// VmRSS and VmHWM of a process, in MB.
std::pair<double, double> Memory(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stod(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

void BM_IdleResidentMemory(benchmark::State& state) {
  sqlite::testing::TempDir dir;
  const std::string path = PrepareDatabase(dir, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto daemon = testservers::DesktopServer::Start({.db_path = path});
    if (!daemon.ok()) {
      state.SkipWithError(daemon.error().message().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::minutes(1));
    auto [rss, hwm] = Memory((*daemon)->process_id());
    state.counters["idle_rss_mb"] = rss;
    state.counters["peak_rss_mb"] = hwm;
    (*daemon)->Terminate();
  }
  state.counters["call_rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_IdleResidentMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// PublishBatch of 500 events: tool calls ("tools/call", each a call row and
// its call-graph rows) with range(0) 1, tools lists (a call row only) with 0.
// The daemon runs on a file holding 100k calls; each batch is timed beside a
// raw insert of the same 500 call rows in one transaction on a second such
// file (same schema, WAL, synchronous NORMAL), taken in turns so both see
// the same load on the machine.
constexpr int kBatch = 500;
constexpr int kSessions = 8;
constexpr std::string_view kServer = "srv-1";
constexpr std::string_view kToolCallPayload =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/tmp/x"}}})";
constexpr std::string_view kToolsListPayload = R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})";
constexpr std::string_view kVerdict =
    R"({"decision":"deny","severity":"high","matched_rules":["rule-1"],"confidence":0,"risk_score":0.5})";
constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, response_payload, "
    "verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string SessionID(int i) { return i % kSessions == 0 ? "s1" : "s" + std::to_string(1 + i % kSessions); }

// The rows the events name beside PrepareDatabase's: the server and seven
// more sessions of agent a1.
void AddIngestRows(const std::string& path) {
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = path;
  auto db = sqlite::NewDB(base::Context(), cfg);
  if (!db.ok()) {
    std::fprintf(stderr, "prepare: %s\n", db.error().message().c_str());
    std::abort();
  }
  sqlite::Handle& h = (*db)->Pool();
  auto exec = [&](std::string_view sql, auto... args) {
    if (auto r = h.Exec(base::Context(), sql, args...); !r.ok()) {
      std::fprintf(stderr, "prepare: %s\n", r.error().message().c_str());
      std::abort();
    }
  };
  exec("INSERT INTO mcp_servers (id, tenant_id) VALUES (?, ?)", kServer, kTenant);
  for (int i = 1; i < kSessions; ++i) {
    exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, 'a1', ?)", SessionID(i), kTenant,
         "e" + SessionID(i));
  }
}

tarnix::v1::EventBatch EventBatch(bool tool_calls, int first) {
  tarnix::v1::EventBatch batch;
  for (int i = first; i < first + kBatch; ++i) {
    tarnix::v1::Event& ev = *batch.add_events();
    ev.set_event_id(base::NewUUID());
    ev.set_kind(tool_calls ? tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED : tarnix::v1::EVENT_KIND_TOOLS_LIST);
    ev.set_tenant_id(std::string(kTenant));
    ev.set_agent_id("a1");
    ev.set_session_id(SessionID(i));
    ev.set_server_id(std::string(kServer));
    ev.set_timestamp(1767323045123 + i);
    ev.set_payload_json(std::string(tool_calls ? kToolCallPayload : kToolsListPayload));
    ev.mutable_verdict()->set_decision(tarnix::v1::DECISION_DENY);
    ev.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
    ev.mutable_verdict()->add_matched_rules("rule-1");
    ev.mutable_verdict()->set_risk_score(0.5);
  }
  return batch;
}

void BM_PublishBatch500(benchmark::State& state) {
  const bool tool_calls = state.range(0) != 0;
  sqlite::testing::TempDir daemon_dir, raw_dir;
  const std::string daemon_path = PrepareDatabase(daemon_dir, 100000);
  AddIngestRows(daemon_path);
  const std::string raw_path = PrepareDatabase(raw_dir, 100000);
  AddIngestRows(raw_path);

  sqlite::Config raw_cfg = sqlite::DefaultConfig();
  raw_cfg.path = raw_path;
  auto raw = sqlite::NewDB(base::Context(), raw_cfg);
  if (!raw.ok()) {
    state.SkipWithError(raw.error().message().c_str());
    return;
  }
  sqlite::Handle& raw_db = (*raw)->Pool();

  auto daemon = testservers::DesktopServer::Start({.db_path = daemon_path});
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().message().c_str());
    return;
  }
  auto stub = tarnix::v1::EventService::NewStub(
      grpc::CreateChannel((*daemon)->grpc_addr(), grpc::InsecureChannelCredentials()));

  double daemon_s = 0, raw_s = 0;
  int64_t events = 0;
  int next = 0;
  for (auto _ : state) {
    const tarnix::v1::EventBatch batch = EventBatch(tool_calls, next);
    next += kBatch;

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    tarnix::v1::BatchAck ack;
    auto t0 = Clock::now();
    grpc::Status st = stub->PublishBatch(&ctx, batch, &ack);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st.ok() || ack.accepted() != kBatch) {
      state.SkipWithError(("publish: " + st.error_message() + "; accepted " + std::to_string(ack.accepted())).c_str());
      break;
    }
    daemon_s += took;
    events += kBatch;
    state.SetIterationTime(took);

    t0 = Clock::now();
    base::Status raw_st = raw_db.WithTx(base::Context(), [&](sqlite::Tx& tx) -> base::Status {
      for (const tarnix::v1::Event& ev : batch.events()) {
        auto r = tx.Exec(kInsertCall, ev.event_id(), ev.session_id(), ev.tenant_id(), ev.server_id(),
                         tool_calls ? "tools/call" : "tools/list", sqlite::Arg(), ev.payload_json(), sqlite::Arg(),
                         kVerdict, 0, "2026-01-02T03:04:05.123Z");
        if (!r.ok()) return r.error();
      }
      return base::OkStatus();
    });
    raw_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!raw_st.ok()) {
      state.SkipWithError(("raw insert: " + raw_st.error().message()).c_str());
      break;
    }
  }
  const double raw_rate = static_cast<double>(events) / raw_s;
  const double daemon_rate = static_cast<double>(events) / daemon_s;
  state.counters["events_per_s"] = daemon_rate;
  state.counters["raw_rows_per_s"] = raw_rate;
  state.counters["x_raw"] = daemon_rate / raw_rate;
  state.counters["graph"] = tool_calls ? 1 : 0;
  (*daemon)->Terminate();
}
BENCHMARK(BM_PublishBatch500)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel::desktop

BENCHMARK_MAIN();
