// The real orvel-desktop binary over gRPC: a process report shown by the
// REST list, acknowledged events that survive a kill -9, tool calls that
// keep their graph rows through a kill -9 during batches, and SIGTERM with
// an open decision stream.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/uuid.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/inventory.grpc.pb.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using testservers::DesktopServer;

constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<grpc::ClientContext> Call(std::chrono::seconds timeout = 10s) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

class DaemonGRPCTest : public ::testing::Test {
 protected:
  void StartDaemon(const testservers::DesktopOptions& options = {}) {
    auto started = DesktopServer::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    daemon_ = std::move(*started);
    channel_ = grpc::CreateChannel(daemon_->grpc_addr(), grpc::InsecureChannelCredentials());
  }

  // Opens the database the daemon left, checks it is whole, and returns
  // the first column of `sql`'s rows.
  std::set<std::string> Column(const std::string& path, const std::string& sql) {
    sqlite::Config cfg = sqlite::DefaultConfig();
    cfg.path = path;
    auto db = sqlite::NewDB(base::Context(), cfg);
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (!db.ok()) return {};
    auto check = (*db)->Pool().QueryRow(base::Context(), "PRAGMA integrity_check");
    EXPECT_TRUE(check.ok() && check->Text(0) == "ok");
    std::set<std::string> out;
    auto rows = (*db)->Pool().Query(base::Context(), sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      while (rows->Next()) out.insert(rows->Text(0));
      EXPECT_TRUE(rows->Err().ok());
    }
    return out;
  }

  std::unique_ptr<DesktopServer> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(DaemonGRPCTest, AProcessReportShowsInTheRESTList) {
  StartDaemon();
  auto stub = tarnix::v1::EndpointInventoryService::NewStub(channel_);
  tarnix::v1::AgentProcessReport report;
  report.set_tenant_id(kTenant);
  report.set_host_id("host-1");
  report.set_host_name("workstation");
  report.set_host_os("linux");
  auto* p = report.add_processes();
  p->set_pid(4242);
  p->set_ppid(1);
  p->set_executable("/usr/bin/claude");
  p->set_cmdline("claude --mcp");
  p->set_first_seen(NowMillis() - 1000);
  p->set_last_seen(NowMillis());
  tarnix::v1::AgentProcessReportAck ack;
  grpc::Status st = stub->ReportAgentProcesses(Call().get(), report, &ack);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(ack.dropped().empty());

  auto res = httpclient::Client({.timeout = 5s}).Get(daemon_->url("/api/v1/agents/endpoints?tenant_id=") + kTenant);
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->status, 200) << res->body;
  auto list = base::ParseJson(res->body);
  ASSERT_TRUE(list.ok()) << res->body;
  ASSERT_EQ((*list)["processes"].size(), 1u) << res->body;
  EXPECT_EQ((*list)["processes"][0]["pid"], 4242) << res->body;
  EXPECT_EQ((*list)["processes"][0]["executable"], "/usr/bin/claude") << res->body;

  EXPECT_EQ(daemon_->Terminate(), 0);
  EXPECT_EQ(Column(daemon_->db_path(), "SELECT executable FROM agent_processes"),
            std::set<std::string>{"/usr/bin/claude"});
}

// Every event the daemon acknowledged is in the database after a kill -9,
// and the next start opens the file cleanly.
TEST_F(DaemonGRPCTest, AcknowledgedEventsSurviveAKill) {
  StartDaemon();
  std::mutex mu;
  std::vector<std::string> acked;
  std::atomic<bool> stop{false};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&] {
      auto stub = tarnix::v1::EventService::NewStub(channel_);
      while (!stop) {
        tarnix::v1::Event ev;
        ev.set_event_id(base::NewUUID());  // the audit row's resource_id
        ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
        ev.set_tenant_id(kTenant);
        ev.set_agent_id("agent-1");
        // No resource_id: the audit row takes the event's identifier.
        ev.set_payload_json(R"({"actor_kind":"agent","action":"probe","resource_kind":"host"})");
        tarnix::v1::EventAck ack;
        if (!stub->PublishEvent(Call(2s).get(), ev, &ack).ok()) continue;  // the kill cut it short
        std::lock_guard lock(mu);
        acked.push_back(ack.event_id());
      }
    });
  }
  auto count = [&] {
    std::lock_guard lock(mu);
    return acked.size();
  };
  for (int i = 0; i < 1000 && count() < 200; ++i) std::this_thread::sleep_for(10ms);
  daemon_->Kill();
  stop = true;
  for (auto& t : publishers) t.join();
  ASSERT_GE(acked.size(), 200u);

  // The next start opens the file (migrations, seed) and serves.
  const std::string path = daemon_->db_path();
  auto again = DesktopServer::Start({.db_path = path});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Terminate(), 0);
  const std::set<std::string> stored = Column(path, "SELECT resource_id FROM audit_events");
  for (const std::string& id : acked) EXPECT_TRUE(stored.count(id)) << id << " was acknowledged but is not stored";
}

// kill -9 while clients publish batches of tool calls: every call stored
// has its graph rows (its three edges, the chain of its session, its tool's
// count), and every call of an acknowledged batch is stored.
TEST_F(DaemonGRPCTest, AKillDuringBatchesLeavesNoCallWithoutItsGraphRows) {
  constexpr int kClients = 3, kSessionsEach = 2, kBatch = 50;
  constexpr const char* kServer = "srv-1";
  auto session = [](int client, int i) {
    return "s" + std::to_string(client) + "-" + std::to_string(i % kSessionsEach);
  };
  sqlite::testing::TempDir dir;
  {
    auto db = sqlite::testing::OpenMigrated(dir);
    ASSERT_TRUE(db.ok()) << db.error().message();
    sqlite::Handle& h = (*db)->Pool();
    auto exec = [&](std::string_view sql, auto... args) {
      auto r = h.Exec(base::Context(), sql, args...);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    };
    exec("INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", kTenant);
    exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'agent', 'desktop')", kTenant);
    exec("INSERT INTO mcp_servers (id, tenant_id) VALUES (?, ?)", kServer, kTenant);
    for (int c = 0; c < kClients; ++c) {
      for (int i = 0; i < kSessionsEach; ++i) {
        exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, 'a1', ?)", session(c, i),
             kTenant, "e" + session(c, i));
      }
    }
  }
  StartDaemon({.db_path = sqlite::testing::DBFile(dir)});

  std::mutex mu;
  std::vector<std::string> acked;
  std::atomic<int> short_acks{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = tarnix::v1::EventService::NewStub(channel_);
      for (int n = 0; !stop; ++n) {
        tarnix::v1::EventBatch batch;
        for (int i = 0; i < kBatch; ++i) {
          tarnix::v1::Event& ev = *batch.add_events();
          ev.set_event_id(base::NewUUID());
          ev.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL);
          ev.set_tenant_id(kTenant);
          ev.set_agent_id("a1");
          ev.set_session_id(session(c, n * kBatch + i));
          ev.set_server_id(kServer);
          ev.set_timestamp(NowMillis());
          ev.set_payload_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool-)" +
                              std::to_string(i % 3) + R"("}})");
        }
        tarnix::v1::BatchAck ack;
        if (!stub->PublishBatch(Call(5s).get(), batch, &ack).ok()) continue;  // the kill cut it short
        if (ack.accepted() != kBatch) ++short_acks;
        std::lock_guard lock(mu);
        for (const auto& ev : batch.events()) acked.push_back(ev.event_id());
      }
    });
  }
  auto count = [&] {
    std::lock_guard lock(mu);
    return acked.size();
  };
  for (int i = 0; i < 3000 && count() < 3000; ++i) std::this_thread::sleep_for(10ms);
  daemon_->Kill();
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_GE(acked.size(), 1000u);
  EXPECT_EQ(short_acks, 0);

  const std::string path = daemon_->db_path();
  const std::set<std::string> stored = Column(path, "SELECT id FROM calls");
  for (const std::string& id : acked) {
    ASSERT_TRUE(stored.count(id)) << id << " was acknowledged but is not stored";
  }
  // Per session: its calls, and the edges of each kind one call writes; the
  // chain links each call after the first to the one before.
  auto per_session = [&](const std::string& where, const std::string& minus = "0") {
    return Column(path,
                  "SELECT session_id || ' ' || (COUNT(*) - " + minus + ") FROM " + where + " GROUP BY session_id");
  };
  const std::set<std::string> calls = per_session("calls");
  EXPECT_EQ(calls.size(), static_cast<size_t>(kClients * kSessionsEach));
  for (const char* kind : {"connects_to", "belongs_to", "calls"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(per_session("graph_edges WHERE kind = '" + std::string(kind) + "'"), calls);
  }
  EXPECT_EQ(per_session("graph_edges WHERE kind = 'output_flows_to'", "-1"), calls);
  EXPECT_EQ(Column(path, "SELECT SUM(call_count) FROM graph_nodes WHERE kind = 'tool'"),
            std::set<std::string>{std::to_string(stored.size())});
}

// SIGTERM while an agent waits on a decision stream: the gRPC server's
// graceful stop is forced after its grace period, then the database closes
// and the process ends with status 0.
TEST_F(DaemonGRPCTest, SIGTERMWithAnOpenDecisionStreamEndsInOrder) {
  StartDaemon();
  auto stub = tarnix::v1::ApprovalService::NewStub(channel_);
  tarnix::v1::SubmitApprovalRequest submit;
  submit.set_tenant_id(kTenant);
  submit.set_tool_name("write_file");
  submit.set_raw_payload(R"({"path":"/etc/hosts"})");
  submit.mutable_verdict()->set_decision(tarnix::v1::DECISION_REQUIRE_APPROVAL);
  submit.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
  tarnix::v1::SubmitApprovalResponse submitted;
  grpc::Status st = stub->SubmitApproval(Call().get(), submit, &submitted);
  ASSERT_TRUE(st.ok()) << st.error_message();

  grpc::ClientContext watch_ctx;
  watch_ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  tarnix::v1::WatchDecisionRequest watch;
  watch.set_request_id(submitted.request_id());
  watch.set_tenant_id(kTenant);
  auto reader = stub->WatchDecision(&watch_ctx, watch);
  std::thread drain([&] {
    tarnix::v1::ApprovalDecision decision;
    while (reader->Read(&decision)) {
    }
    (void)reader->Finish();
  });
  std::this_thread::sleep_for(300ms);  // the stream is open on the daemon

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->Terminate(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 45s) << "HTTP within 10 s, gRPC forced after 30 s";
  drain.join();
  const std::string out = daemon_->Output();
  EXPECT_NE(out.find("orvel-desktop: shutdown complete"), std::string::npos) << out;
  EXPECT_EQ(Column(daemon_->db_path(), "SELECT id FROM approvals").size(), 1u);
}

}  // namespace
}  // namespace orvel::desktop
