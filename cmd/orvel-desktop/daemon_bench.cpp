// The real orvel-desktop binary: time from the start of the process to the
// first 200 of /healthz, on an empty database and on one holding 100k tool
// calls the daemon stored itself (with their call-graph rows); its resident
// memory after one idle minute; and PublishBatch of 500 events over its gRPC
// port on 100k and on 1M stored calls, beside raw SQLite inserting the same
// call rows; and "/healthz" while eight clients pull a large session graph.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <unistd.h>
#include <chrono>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/migrate.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTenant = "00000000-0000-0000-0000-000000000001";

// The events the benchmarks publish: tool calls ("tools/call", each a call
// row and its call-graph rows) or tools lists (a call row only) of agent a1
// on server srv-1, going round kSessions sessions.
constexpr int kBatch = 500;
constexpr int kSessions = 8;
constexpr std::string_view kServer = "srv-1";
constexpr std::string_view kToolCallPayload =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/tmp/x"}}})";
constexpr std::string_view kToolsListPayload = R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})";

std::string SessionID(int i) { return "s" + std::to_string(1 + i % kSessions); }

// `kBatch` events from the `first`-th on, at `first_ms` plus one
// millisecond each.
tarnix::v1::EventBatch EventBatch(bool tool_calls, int64_t first, int64_t first_ms) {
  tarnix::v1::EventBatch batch;
  for (int64_t i = first; i < first + kBatch; ++i) {
    tarnix::v1::Event& ev = *batch.add_events();
    ev.set_event_id(base::NewUUID());
    ev.set_kind(tool_calls ? tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED : tarnix::v1::EVENT_KIND_TOOLS_LIST);
    ev.set_tenant_id(std::string(kTenant));
    ev.set_agent_id("a1");
    ev.set_session_id(SessionID(static_cast<int>(i % kSessions)));
    ev.set_server_id(std::string(kServer));
    ev.set_timestamp(first_ms + (i - first));
    ev.set_payload_json(std::string(tool_calls ? kToolCallPayload : kToolsListPayload));
    ev.mutable_verdict()->set_decision(tarnix::v1::DECISION_DENY);
    ev.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
    ev.mutable_verdict()->add_matched_rules("rule-1");
    ev.mutable_verdict()->set_risk_score(0.5);
  }
  return batch;
}

[[noreturn]] void Fail(std::string_view step, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(step.size()), step.data(), static_cast<int>(why.size()),
               why.data());
  std::abort();
}

// A database file holding `calls` tool calls stored by the daemon itself:
// published over its gRPC port in batches of 500 (two publishers at once),
// so every call has the rows the daemon writes for it (its call row, its
// "connects_to", "belongs_to", "calls" and "output_flows_to" edge rows and
// its node upserts), spread over the hours before now. Made once per size
// in a run, then copied: a copy of it in `dir`, whose path is returned.
std::string PrepareDatabase(const sqlite::testing::TempDir& dir, int64_t calls) {
  static const sqlite::testing::TempDir filled_dir;
  static std::map<int64_t, std::string> filled;
  auto it = filled.find(calls);
  if (it == filled.end()) {
    const std::string path = filled_dir.File("calls-" + std::to_string(calls) + ".db");
    {
      sqlite::Config cfg = sqlite::DefaultConfig();
      cfg.path = path;
      auto db = sqlite::NewDB(base::Context(), cfg);
      if (!db.ok()) Fail("prepare", db.error().message());
      sqlite::Handle& h = (*db)->Pool();
      if (auto st = sqlite::Run(base::Context(), h, sqlite::kDirectionUp); !st.ok()) Fail("migrate", st.error().message());
      auto exec = [&](std::string_view sql, auto... args) {
        if (auto r = h.Exec(base::Context(), sql, args...); !r.ok()) Fail("prepare", r.error().message());
      };
      exec("INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", kTenant);
      exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'agent', 'agent')", kTenant);
      exec("INSERT INTO mcp_servers (id, tenant_id) VALUES (?, ?)", kServer, kTenant);
      for (int i = 0; i < kSessions; ++i) {
        exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, 'a1', ?)", SessionID(i),
             kTenant, "e" + SessionID(i));
      }
    }
    auto daemon = testservers::DesktopServer::Start({.db_path = path});
    if (!daemon.ok()) Fail("start", daemon.error().message());
    const auto started = Clock::now();
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    std::atomic<int64_t> next{0};
    std::vector<std::thread> publishers;
    for (int p = 0; p < 2; ++p) {
      publishers.emplace_back([&] {
        auto stub = tarnix::v1::EventService::NewStub(
            grpc::CreateChannel((*daemon)->grpc_addr(), grpc::InsecureChannelCredentials()));
        for (int64_t first; (first = next.fetch_add(kBatch)) < calls;) {
          const tarnix::v1::EventBatch batch = EventBatch(true, first, now_ms - calls + first);
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
          tarnix::v1::BatchAck ack;
          grpc::Status st = stub->PublishBatch(&ctx, batch, &ack);
          if (!st.ok() || ack.accepted() != kBatch) {
            Fail("fill", st.ok() ? std::to_string(ack.rejected()) + " events refused" : st.error_message());
          }
        }
      });
    }
    for (auto& t : publishers) t.join();
    if ((*daemon)->Terminate() != 0) Fail("fill", (*daemon)->Output());
    std::fprintf(stderr, "filled a store of %lld calls through the daemon in %.0f s\n", static_cast<long long>(calls),
                 std::chrono::duration<double>(Clock::now() - started).count());
    it = filled.emplace(calls, path).first;
  }
  const std::string copy = sqlite::testing::DBFile(dir);
  std::error_code ec;
  std::filesystem::copy_file(it->second, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) Fail("copy", ec.message());
  return copy;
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
  const std::string path = PrepareDatabase(dir, state.range(0));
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

// The machine's load average over 1, 5 and 15 minutes.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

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
  const std::string path = PrepareDatabase(dir, state.range(0));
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
// The daemon runs on a file holding range(1) calls that it stored itself
// (PrepareDatabase); each batch is timed beside a raw insert of the same 500
// call rows in one transaction on a copy of that file (same schema and
// rows, WAL, synchronous NORMAL), taken in turns so both see the same load
// on the machine.
constexpr std::string_view kVerdict =
    R"({"decision":"deny","severity":"high","matched_rules":["rule-1"],"confidence":0,"risk_score":0.5})";
constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, response_payload, "
    "verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void BM_PublishBatch500(benchmark::State& state) {
  const bool tool_calls = state.range(0) != 0;
  sqlite::testing::TempDir daemon_dir, raw_dir;
  const std::string daemon_path = PrepareDatabase(daemon_dir, state.range(1));
  const std::string raw_path = PrepareDatabase(raw_dir, state.range(1));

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
  int64_t next = 0;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (auto _ : state) {
    const tarnix::v1::EventBatch batch = EventBatch(tool_calls, next, now_ms + next);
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
  state.counters["stored_calls"] = static_cast<double>(state.range(1));
  state.SetLabel("load " + LoadAverage());
  (*daemon)->Terminate();
}
BENCHMARK(BM_PublishBatch500)
    ->ArgsProduct({{1, 0}, {100000, 1000000}})
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Latencies in ms: the given quantile (0..1) of `ms`, sorted in place.
double Quantile(std::vector<double>& ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const size_t at = std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())));
  return ms[at];
}

// GET `url` every `period` until `stop`, one at a time: each answer's time
// in ms (a failure or another status than 200 counts as a minute).
std::vector<double> Probe(const std::string& url, std::chrono::milliseconds period, const std::atomic<bool>& stop) {
  httpclient::Client client({.timeout = std::chrono::seconds(60)});
  std::vector<double> ms;
  while (!stop) {
    const auto t0 = Clock::now();
    auto res = client.Get(url);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(res.ok() && res->status == 200 ? took : 60000.0);
    std::this_thread::sleep_for(period);
  }
  return ms;
}

// "/healthz" and "/api/v1/calls?limit=5" while eight clients pull the graph
// of one session of 4,074 tool calls (16,295 edges, some 5 MB of JSON) over
// and over, beside the same probes with no pulls, in the same run. The
// session is stored by the daemon itself (published over gRPC). The pulls
// come from forwarded addresses so that the rate limit lets them through.
void BM_HealthzBesideGraphPulls(benchmark::State& state) {
  constexpr int kCalls = 4074;
  constexpr int kPullers = 8;
  sqlite::testing::TempDir dir;
  const std::string path = PrepareDatabase(dir, 0);
  auto daemon = testservers::DesktopServer::Start({.db_path = path, .env = {"ORVEL_TRUSTED_PROXIES=127.0.0.1"}});
  if (!daemon.ok()) {
    state.SkipWithError(daemon.error().message().c_str());
    return;
  }
  {
    auto stub = tarnix::v1::EventService::NewStub(
        grpc::CreateChannel((*daemon)->grpc_addr(), grpc::InsecureChannelCredentials()));
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (int first = 0; first < kCalls; first += kBatch) {
      tarnix::v1::EventBatch batch = EventBatch(true, first, now_ms - kCalls + first);
      while (first + batch.events_size() > kCalls) batch.mutable_events()->RemoveLast();
      for (int i = 0; i < batch.events_size(); ++i) {
        tarnix::v1::Event& ev = *batch.mutable_events(i);
        ev.set_session_id("s1");
        ev.set_payload_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool-)" +
                            std::to_string((first + i) % 5) + R"("}})");
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      tarnix::v1::BatchAck ack;
      if (grpc::Status st = stub->PublishBatch(&ctx, batch, &ack); !st.ok() || ack.accepted() != batch.events_size()) {
        state.SkipWithError(("publish: " + st.error_message()).c_str());
        return;
      }
    }
  }
  const std::string graph_url = (*daemon)->url("/api/v1/graph/sessions/s1");
  size_t answer_bytes = 0;
  {
    auto first = httpclient::Client({.timeout = std::chrono::seconds(60)}).Get(graph_url);
    if (!first.ok() || first->status != 200) {
      state.SkipWithError("the session graph did not answer");
      return;
    }
    answer_bytes = first->body.size();
  }
  const int pid = (*daemon)->process_id();
  const double rss_before = Memory(pid).first;

  for (auto _ : state) {
    // The control: the probes alone.
    std::atomic<bool> stop{false};
    std::vector<double> control;
    std::thread control_probe([&] { control = Probe((*daemon)->url("/healthz"), std::chrono::milliseconds(10), stop); });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    control_probe.join();

    stop = false;
    std::atomic<int64_t> pulls{0}, failed{0};
    std::vector<std::thread> pullers;
    for (int p = 0; p < kPullers; ++p) {
      pullers.emplace_back([&, p] {
        httpclient::Client client({.timeout = std::chrono::seconds(120)});
        for (int n = 0; !stop; ++n) {
          auto res = client.Get(graph_url, {{"X-Forwarded-For", "10.8." + std::to_string(p) + "." +
                                                                     std::to_string(n % 250 + 1)}});
          if (res.ok() && res->status == 200 && res->body.size() == answer_bytes) {
            ++pulls;
          } else {
            ++failed;
          }
        }
      });
    }
    std::vector<double> healthz, calls;
    std::thread healthz_probe([&] { healthz = Probe((*daemon)->url("/healthz"), std::chrono::milliseconds(10), stop); });
    std::thread calls_probe([&] {
      calls = Probe((*daemon)->url("/api/v1/calls?limit=5"), std::chrono::milliseconds(100), stop);
    });
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(15));
    stop = true;
    healthz_probe.join();
    calls_probe.join();
    for (auto& t : pullers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    state.counters["control_healthz_p99_ms"] = Quantile(control, 0.99);
    state.counters["healthz_p50_ms"] = Quantile(healthz, 0.50);
    state.counters["healthz_p99_ms"] = Quantile(healthz, 0.99);
    state.counters["healthz_max_ms"] = Quantile(healthz, 1.0);
    state.counters["calls_p99_ms"] = Quantile(calls, 0.99);
    state.counters["calls_max_ms"] = Quantile(calls, 1.0);
    state.counters["pulls_per_s"] = static_cast<double>(pulls) / seconds;
    state.counters["failed_pulls"] = static_cast<double>(failed);
    state.counters["answer_MB"] = static_cast<double>(answer_bytes) / 1e6;
    state.counters["rss_before_MB"] = rss_before;
    state.counters["rss_after_MB"] = Memory(pid).first;
    state.counters["peak_rss_MB"] = Memory(pid).second;
  }
  state.SetLabel("load " + LoadAverage());
  (*daemon)->Terminate();
}
BENCHMARK(BM_HealthzBesideGraphPulls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace orvel::desktop

BENCHMARK_MAIN();
