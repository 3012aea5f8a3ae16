// Event ingestion over loopback gRPC against a migrated SQLite file with the
// daemon's stores, each figure beside a raw prepared insert of the same call
// rows in the same run:
//   PublishEvent of a tool-call event with a verdict, from 1 and 8 clients;
//   PublishBatch of 100 such events;
//   ReportAgentProcesses with 200 processes (ms per report);
//   resident memory after N tool-call events (N = first argument, default
//   1,000,000; client and server share the process).
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/approvals/bus.h"
#include "internal/approvals/store.h"
#include "internal/approvals/workflow.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/server.h"
#include "internal/endpointinventory/sqlite_store.h"
#include "internal/events/sqlite_recorder.h"
#include "internal/graph/sqlite_store.h"
#include "internal/session/manager.h"
#include "internal/session/sqlite_store.h"
#include "internal/storage/sqlite/test_support.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/inventory.grpc.pb.h"

namespace orvel::controlplane {
namespace {

using Clock = std::chrono::steady_clock;

// Fixed ids for the tenant, agent and server rows that Main seeds before the server starts, so
// every event and raw row refers to rows that exist.
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kAgent = "00000000-0000-0000-0000-000000000002";
constexpr const char* kServer = "9e3f0c55-1b0d-4a8e-8f6e-3c2b1a0d9e8f";
// Session(i) cycles through this many ids, and Main seeds a sessions row for each of them.
constexpr int kSessions = 8;
// The same payload goes into gRPC events and raw rows, so both paths store the same bytes.
constexpr const char* kPayload =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file","arguments":{"path":"/tmp/x"}}})";
// JSON form of the verdict that ToolCall sets on its events (deny, high, rule-1, risk 0.5),
// written into raw rows so they match the recorded calls.
constexpr const char* kVerdict =
    R"({"decision":"deny","severity":"high","matched_rules":["rule-1"],"confidence":0,"risk_score":0.5})";
// Baseline statement with eleven placeholders, bound by RawInserts in column order.
constexpr std::string_view kInsertCall =
    "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, request_payload, response_payload, "
    "verdict, duration_ms, called_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Every setup and RPC failure ends the process with status 1, so no figure is printed from a
// failed run.
void Fail(const std::string& what) {
  std::fprintf(stderr, "grpc_bench: %s\n", what.c_str());
  std::exit(1);
}

// Appends the digit i % kSessions to a fixed prefix; for example, Session(13) ends in "...2f35".
std::string Session(int i) { return "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f3" + std::to_string(i % kSessions); }

// Each call draws a fresh event id, so reusing an index still yields a distinct event; the
// timestamp grows by i.
tarnix::v1::Event ToolCall(int i) {
  tarnix::v1::Event ev;
  ev.set_event_id(base::NewUUID());
  ev.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED);
  ev.set_tenant_id(kTenant);
  ev.set_agent_id(kAgent);
  ev.set_session_id(Session(i));
  ev.set_server_id(kServer);
  ev.set_timestamp(1767323045123 + i);
  ev.set_payload_json(kPayload);
  ev.mutable_verdict()->set_decision(tarnix::v1::DECISION_DENY);
  ev.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
  ev.mutable_verdict()->add_matched_rules("rule-1");
  ev.mutable_verdict()->set_risk_score(0.5);
  return ev;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Scans /proc/self/status token by token and returns the number after "VmRSS:" in KiB, or -1 if
// that key never appears.
long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // Drops the rest of a non-matching line, so the next token read is the next line's key.
    std::getline(in, key);
  }
  return -1;
}

// Raw prepared inserts of call rows: one transaction each, or `per_tx` a
// transaction. Rows per second.
double RawInserts(sqlite::Handle& db, int n, int per_tx) {
  const auto began = Clock::now();
  // Steps by per_tx, and the inner bound i < n trims the last transaction; for example, n = 10000
  // and per_tx = 100 gives 100 transactions of 100 rows.
  for (int done = 0; done < n; done += per_tx) {
    base::Status st = db.WithTx(base::Context(), [&](sqlite::Tx& tx) -> base::Status {
      for (int i = done; i < done + per_tx && i < n; ++i) {
        // tool_name and response_payload get a default sqlite::Arg(), and duration_ms gets 0.
        auto r = tx.Exec(kInsertCall, base::NewUUID(), Session(i), kTenant, kServer, "tools/call", sqlite::Arg(),
                         kPayload, sqlite::Arg(), kVerdict, 0, "2026-01-02T03:04:05.123Z");
        // The first failing row returns its error from the callback, and the check after WithTx
        // calls Fail.
        if (!r.ok()) return r.error();
      }
      return base::OkStatus();
    });
    if (!st.ok()) Fail("raw insert: " + st.error().message());
  }
  // The rate covers all n rows, including per-transaction overhead.
  return n / Seconds(began);
}

int Main(int argc, char** argv) {
  // atol yields 0 for a non-numeric argument, which makes the memory loop send nothing.
  const long memory_events = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  sqlite::testing::TempDir dir;
  auto opened = sqlite::testing::OpenMigrated(dir);
  if (!opened.ok()) Fail("open: " + opened.error().message());
  std::unique_ptr<sqlite::DB> db = std::move(*opened);
  // One pool handle serves the raw inserts, the recorder and every store, so all figures hit the
  // same file.
  sqlite::Handle& h = db->Pool();
  const base::Context bg;
  auto exec = [&](std::string_view sql, auto... args) {
    if (auto r = h.Exec(bg, sql, args...); !r.ok()) Fail(std::string(sql) + ": " + r.error().message());
  };
  exec("INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", kTenant);
  exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES (?, ?, 'agent', 'desktop')", kAgent, kTenant);
  exec("INSERT INTO mcp_servers (id, tenant_id) VALUES (?, ?)", kServer, kTenant);
  for (int i = 0; i < kSessions; ++i) {
    exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, ?)", Session(i), kTenant, kAgent,
         "ext-" + std::to_string(i));
  }

  // A default Logger is shared by the graph engine, the session manager and the server.
  base::Logger quiet;
  std::shared_ptr<events::Recorder> recorder = events::NewSQLiteRecorder(h);
  std::shared_ptr<graph::Engine> graph =
      graph::NewEngineWithStore(graph::NewSQLiteStore(&h), {.logger = quiet});  // the store the daemon uses
  std::shared_ptr<session::Manager> sessions =
      session::NewManagerWithStore(std::shared_ptr<session::Store>(session::NewSQLiteStore(h)), {.logger = quiet});
  config::ControlPlaneConfig cfg;
  // Port 0 lets the OS choose; the bound address is read back through GRPCAddr.
  cfg.grpc_listen_addr = "127.0.0.1:0";
  cfg.http_listen_addr = "127.0.0.1:0";
  ServerOptions opts;
  opts.logger = quiet;
  opts.env = base::MapEnv({});
  opts.access_log = [](std::string_view) {};
  auto cp = New(cfg, nullptr, nullptr, sessions, nullptr, graph, recorder, nullptr, opts);
  cp->SetEndpointInventoryStore(
      std::shared_ptr<endpointinventory::Store>(endpointinventory::NewSQLiteStore(h, base::RealClock())));
  // Cancelling this context at the end is what makes ServeGRPC return.
  const base::Context serving = base::Context::WithCancel(bg);
  auto served = std::async(std::launch::async, [&] { return cp->ServeGRPC(serving); });
  // Polls until the server publishes its address; if ServeGRPC finishes first, its error is
  // reported instead of looping forever.
  while (cp->GRPCAddr().empty()) {
    if (served.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
      Fail("serve: " + served.get().error().message());
    }
  }
  auto channel = grpc::CreateChannel(cp->GRPCAddr(), grpc::InsecureChannelCredentials());
  auto stub = tarnix::v1::EventService::NewStub(channel);

  std::printf("%-48s %14s %14s\n", "", "events/s", "raw rows/s");
  {
    constexpr int kN = 3000;
    // The baseline runs in the same block with the same row count, one row per transaction.
    const double raw = RawInserts(h, kN, 1);
    const auto began = Clock::now();
    for (int i = 0; i < kN; ++i) {
      // A fresh ClientContext for each call, since gRPC contexts are single-use.
      grpc::ClientContext ctx;
      tarnix::v1::EventAck ack;
      if (auto st = stub->PublishEvent(&ctx, ToolCall(i), &ack); !st.ok()) Fail("publish: " + st.error_message());
    }
    const double rate = kN / Seconds(began);
    std::printf("%-48s %14.0f %14.0f  (%.2fx)\n", "PublishEvent, 1 client", rate, raw, rate / raw);
  }
  {
    constexpr int kClients = 8, kPer = 1000;
    const double raw = RawInserts(h, kClients * kPer, 1);
    // Threads only count failures; Fail runs on the main thread after the join.
    std::atomic<int> failures = 0;
    const auto began = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // A channel each, as separate agents would have.
        grpc::ChannelArguments args;
        // A distinct channel argument keeps gRPC from sharing one pooled connection among the
        // clients.
        args.SetInt("grpc.channel_id", c);
        auto own = tarnix::v1::EventService::NewStub(
            grpc::CreateCustomChannel(cp->GRPCAddr(), grpc::InsecureChannelCredentials(), args));
        for (int i = 0; i < kPer; ++i) {
          grpc::ClientContext ctx;
          tarnix::v1::EventAck ack;
          // Client c uses indices c*1000 to c*1000+999, so the eight ranges never overlap.
          if (!own->PublishEvent(&ctx, ToolCall(c * kPer + i), &ack).ok()) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
    if (failures > 0) Fail("publish from 8 clients failed");
    const double rate = kClients * kPer / Seconds(began);
    std::printf("%-48s %14.0f %14.0f  (%.2fx)\n", "PublishEvent, 8 clients", rate, raw, rate / raw);
  }
  auto batch_of = [](int n, int base_index) {
    tarnix::v1::EventBatch batch;
    for (int i = 0; i < n; ++i) *batch.add_events() = ToolCall(base_index + i);
    return batch;
  };
  {
    constexpr int kBatches = 100;
    const double raw = RawInserts(h, kBatches * 100, 100);
    std::vector<tarnix::v1::EventBatch> batches;
    // Batches are built before the clock starts, so the rate excludes building them.
    for (int b = 0; b < kBatches; ++b) batches.push_back(batch_of(100, b * 100));
    const auto began = Clock::now();
    for (const auto& batch : batches) {
      grpc::ClientContext ctx;
      tarnix::v1::BatchAck ack;
      // A batch that is only partly accepted counts as a failure.
      if (auto st = stub->PublishBatch(&ctx, batch, &ack); !st.ok() || ack.accepted() != 100) Fail("batch");
    }
    const double rate = kBatches * 100 / Seconds(began);
    std::printf("%-48s %14.0f %14.0f  (%.2fx; raw: 100 rows a transaction)\n", "PublishBatch of 100", rate, raw,
                rate / raw);
  }
  {
    // The inventory stub reuses the event stub's channel.
    auto inventory = tarnix::v1::EndpointInventoryService::NewStub(channel);
    tarnix::v1::AgentProcessReport report;
    report.set_tenant_id(kTenant);
    report.set_host_id("bench-host");
    report.set_host_os("linux");
    // Real-clock times, with first_seen one second before last_seen.
    const int64_t now = base::RealClock().Now().UnixMillis();
    for (int p = 1; p <= 200; ++p) {
      auto* seen = report.add_processes();
      seen->set_pid(p);
      seen->set_executable("/usr/bin/tool-" + std::to_string(p));
      seen->set_cmdline("tool --serve");
      seen->add_detection_signals("process_name");
      seen->set_first_seen(now - 1000);
      seen->set_last_seen(now);
    }
    constexpr int kReports = 50;
    const auto began = Clock::now();
    for (int r = 0; r < kReports; ++r) {
      grpc::ClientContext ctx;
      tarnix::v1::AgentProcessReportAck ack;
      if (auto st = inventory->ReportAgentProcesses(&ctx, report, &ack); !st.ok())
        Fail("report: " + st.error_message());
    }
    // Average milliseconds per report over the 50 reports.
    std::printf("%-48s %11.2f ms\n", "ReportAgentProcesses, 200 processes", Seconds(began) * 1000 / kReports);
  }
  {
    const long before = RSSKiB();
    const auto began = Clock::now();
    constexpr int kPerBatch = 1000;
    for (long done = 0; done < memory_events; done += kPerBatch) {
      grpc::ClientContext ctx;
      tarnix::v1::BatchAck ack;
      // Each batch is built inside the loop and dropped after its call.
      if (auto st = stub->PublishBatch(&ctx, batch_of(kPerBatch, static_cast<int>(done)), &ack); !st.ok()) {
        Fail("batch: " + st.error_message());
      }
    }
    std::printf("%-48s %14.0f\n", ("PublishBatch of 1000, " + std::to_string(memory_events) + " events").c_str(),
                memory_events / Seconds(began));
    // KiB are divided by 1024 in integers, giving whole MiB.
    std::printf("resident memory: %ld MiB before, %ld MiB after %ld tool-call events (client and server)\n",
                before / 1024, RSSKiB() / 1024, memory_events);
  }
  // Cancel first, then wait for ServeGRPC's status, so that a shutdown error still fails the run.
  serving.Cancel();
  if (auto st = served.get(); !st.ok()) Fail("serve: " + st.error().message());
  return 0;
}

}  // namespace
}  // namespace orvel::controlplane

int main(int argc, char** argv) { return orvel::controlplane::Main(argc, argv); }
