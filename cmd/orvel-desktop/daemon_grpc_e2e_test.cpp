// The real orvel-desktop binary over gRPC: a process report shown by the
// REST list, acknowledged events that survive a kill -9, tool calls that
// keep their graph rows through a kill -9 during batches, batches sent
// again after every failure beside a lock that comes and goes, the write-ahead
// log under a mixed load and after it, "/healthz" beside pulls of a large
// session graph, SIGTERM with an open decision stream, and
// thousands of idle connections to its port.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "cmd/orvel-desktop/mixed_load.h"
#include "cmd/orvel-desktop/startup.h"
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
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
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
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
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
  for (const auto until = std::chrono::steady_clock::now() + 120s;
       count() < 200 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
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
  ASSERT_NO_FATAL_FAILURE(StartDaemon({.db_path = sqlite::testing::DBFile(dir)}));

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
  // About 3000 acknowledged calls, or at least 1000 on a slow machine.
  const auto begun = std::chrono::steady_clock::now();
  for (auto waited = 0s; count() < 3000 && waited < 180s;
       waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun)) {
    if (waited >= 30s && count() >= 1000) break;
    std::this_thread::sleep_for(10ms);
  }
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

// A batch of `n` audit events of the default tenant; their identifiers
// (each the resource of its audit row) go into `ids`.
tarnix::v1::EventBatch AuditBatch(int n, std::vector<std::string>* ids) {
  tarnix::v1::EventBatch batch;
  for (int i = 0; i < n; ++i) {
    tarnix::v1::Event& ev = *batch.add_events();
    ev.set_event_id(base::NewUUID());
    ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
    ev.set_tenant_id(kTenant);
    ev.set_payload_json(R"({"actor_kind":"agent","action":"probe","resource_kind":"host"})");
    ids->push_back(ev.event_id());
  }
  return batch;
}

// The daemon with the stock sqlite3 shell holding its database's write lock
// (BEGIN IMMEDIATE), as a user at the file would, until LetGo.
class DaemonBesideALockTest : public DaemonGRPCTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_NO_FATAL_FAILURE(BeforeTheLock());
    shell_.emplace(daemon_->db_path(), dir_.File("shell.out"));
    ASSERT_TRUE(shell_->started());
    ASSERT_TRUE(shell_->HoldWriteLock()) << shell_->Printed();
  }
  // What a test needs in the file before the lock is taken.
  virtual void BeforeTheLock() {}
  void LetGo() {
    shell_->Send("COMMIT;");
    EXPECT_EQ(shell_->End(), 0) << shell_->Printed();
  }
  // The events of `ids` stored, read once the daemon has ended.
  std::set<std::string> Stored(const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const std::string& id : Column(daemon_->db_path(), "SELECT resource_id FROM audit_events")) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.insert(id);
    }
    return out;
  }

  sqlite::testing::TempDir dir_;
  std::optional<sqlite::testing::SQLiteShell> shell_;
};

// Eight batches arriving together while another program holds the write
// lock: the daemon's busy timeout (5 s) bounds each one's wait from when it
// came, so all are answered (nothing accepted) about 5 s after they were
// sent, not 5 s after one another; once the lock is let go a batch is
// accepted at once.
TEST_F(DaemonBesideALockTest, EveryBatchIsAnsweredOneBusyTimeoutAfterItCame) {
  constexpr int kBatches = 8;
  std::vector<std::string> ids;
  std::vector<tarnix::v1::EventBatch> batches;
  for (int i = 0; i < kBatches; ++i) batches.push_back(AuditBatch(10, &ids));
  std::vector<grpc::Status> status(kBatches);
  std::vector<tarnix::v1::BatchAck> acks(kBatches);
  std::vector<std::chrono::steady_clock::duration> took(kBatches);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kBatches; ++i) {
      clients.emplace_back([&, i] {
        auto stub = tarnix::v1::EventService::NewStub(channel_);
        const auto sent = std::chrono::steady_clock::now();
        status[i] = stub->PublishBatch(Call(120s).get(), batches[i], &acks[i]);
        took[i] = std::chrono::steady_clock::now() - sent;
      });
    }
  }
  for (int i = 0; i < kBatches; ++i) {
    SCOPED_TRACE("batch " + std::to_string(i));
    ASSERT_TRUE(status[i].ok()) << status[i].error_message();
    EXPECT_EQ(acks[i].accepted(), 0);
    EXPECT_EQ(acks[i].rejected(), 10);
    EXPECT_GE(took[i], 5s - 50ms) << "answered before the busy timeout";
    EXPECT_LT(took[i], 9s) << "waited out the busy timeout of the batches before it too";
  }
  const std::string out = daemon_->Output();
  EXPECT_NE(out.find("events sqlite: begin batch: database is locked"), std::string::npos) << out;

  LetGo();
  std::vector<std::string> after;
  tarnix::v1::BatchAck ack;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      tarnix::v1::EventService::NewStub(channel_)->PublishBatch(Call(60s).get(), AuditBatch(10, &after), &ack).ok());
  EXPECT_EQ(ack.accepted(), 10);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "the lock let go is taken at once";
  EXPECT_EQ(daemon_->Terminate(), 0);
  EXPECT_TRUE(Stored(ids).empty());
  EXPECT_EQ(Stored(after).size(), 10u);
}

// Batches whose callers have gone while they wait for the lock (one past
// its deadline, one cancelled by its client): none of their events is
// stored, also when the lock is let go within the busy timeout, so a
// client told the call failed never finds it stored (nor twice after a
// retry).
TEST_F(DaemonBesideALockTest, ABatchWhoseCallerHasGoneIsNotStoredOnceTheLockIsLetGo) {
  std::vector<std::string> ids;
  auto stub = tarnix::v1::EventService::NewStub(channel_);
  grpc::Status late, cancelled;
  tarnix::v1::BatchAck late_ack;
  const tarnix::v1::EventBatch late_batch = AuditBatch(10, &ids);
  const tarnix::v1::EventBatch batch = AuditBatch(10, &ids);
  {
    std::jthread past_deadline([&] { late = stub->PublishBatch(Call(1s).get(), late_batch, &late_ack); });
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    std::jthread cancel([&] {
      std::this_thread::sleep_for(1s);  // the call has reached the daemon's line meanwhile
      ctx.TryCancel();
    });
    tarnix::v1::BatchAck ack;
    cancelled = stub->PublishBatch(&ctx, batch, &ack);
  }
  // The daemon ends the wait at the same deadline: its answer (nothing
  // accepted) may come just before the client gives up.
  EXPECT_TRUE(late.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED || (late.ok() && late_ack.accepted() == 0))
      << late.error_message();
  EXPECT_EQ(cancelled.error_code(), grpc::StatusCode::CANCELLED) << cancelled.error_message();
  // Let go well before the busy timeout (5 s) would have ended the waits,
  // once the daemon has had time to hear of the cancellation.
  std::this_thread::sleep_for(1s);
  LetGo();
  std::vector<std::string> after;
  tarnix::v1::BatchAck ack;
  ASSERT_TRUE(stub->PublishBatch(Call(60s).get(), AuditBatch(10, &after), &ack).ok());
  EXPECT_EQ(ack.accepted(), 10);
  EXPECT_EQ(daemon_->Terminate(), 0);
  EXPECT_EQ(Stored(ids), std::set<std::string>{}) << "stored after its caller was told it failed";
  EXPECT_EQ(Stored(after).size(), 10u);
}

// Twenty batches waiting beside another program's write lock, then
// SIGTERM: the daemon ends within a few seconds whatever the lock's holder
// does (the writers' line is ended first), and stores none of them.
TEST_F(DaemonBesideALockTest, SIGTERMWithBatchesWaitingEndsPromptly) {
  constexpr int kBatches = 20;
  std::vector<std::string> ids;
  std::vector<tarnix::v1::EventBatch> batches;
  for (int i = 0; i < kBatches; ++i) batches.push_back(AuditBatch(10, &ids));
  std::atomic<int> sent{0}, stored_any{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kBatches; ++i) {
    clients.emplace_back([&, i] {
      auto stub = tarnix::v1::EventService::NewStub(channel_);
      tarnix::v1::BatchAck ack;
      ++sent;
      const grpc::Status st = stub->PublishBatch(Call(120s).get(), batches[i], &ack);
      if (st.ok() && ack.accepted() > 0) ++stored_any;
    });
  }
  while (sent < kBatches) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);  // the calls reach the daemon's line meanwhile
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->Terminate(60s), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 10s) << "the daemon waited for the writers in line";
  clients.clear();
  EXPECT_EQ(stored_any, 0);
  LetGo();
  EXPECT_TRUE(Stored(ids).empty());
  const std::string out = daemon_->Output();
  EXPECT_NE(out.find("orvel-desktop: shutdown complete"), std::string::npos) << out;
}

// The same, with approval requests pending before the lock is taken.
class DaemonBesideALockWithApprovalsTest : public DaemonBesideALockTest {
 protected:
  static constexpr int kPending = 24;
  void BeforeTheLock() override {
    auto submitted = SubmitPendingApprovals(daemon_->grpc_addr(), kTenant, kPending);
    ASSERT_TRUE(submitted.ok()) << submitted.error().message();
    pending_ = std::move(*submitted);
  }
  // A decision over REST as the console sends it.
  base::Result<httpclient::Response> Decide(const std::string& id) const {
    return httpclient::Client({.timeout = 60s})
        .Post(daemon_->url("/api/v1/approvals/" + id + "/decide"),
              {{"Content-Type", "application/json"}, {"Cookie", "orvel_csrf=t0k"}, {"X-CSRF-Token", "t0k"}},
              R"({"status":"approved"})");
  }

  std::vector<std::string> pending_;
};

// Twenty-four decisions sent together over REST while another program
// holds the write lock: they wait off the HTTP server's I/O threads, each
// bounded from when it came, so all are answered "failed to decide
// approval" ("database is locked" in the log) about 5 s after they were
// sent, not in groups of four at 5, 10, 15 and 20 s; meanwhile "/healthz",
// a REST read and a console page are answered at once. Once the lock is
// let go a decision is made at once, and none of the refused ones was.
TEST_F(DaemonBesideALockWithApprovalsTest, EveryRESTWriterIsAnsweredOneBusyTimeoutAfterItCameAndReadsGoOn) {
  std::atomic<bool> decided{false};
  std::atomic<int> reads{0}, bad_reads{0};
  double slowest_read = 0;
  std::jthread reader([&] {
    const httpclient::Client client({.timeout = 30s});
    const std::vector<std::string> paths = {"/healthz", "/api/v1/calls?limit=5", "/"};
    for (size_t n = 0; !decided; ++n) {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = client.Get(daemon_->url(paths[n % paths.size()]));
      slowest_read =
          std::max(slowest_read, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      (res.ok() && res->status == 200 ? reads : bad_reads)++;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<base::Result<httpclient::Response>> answers(kPending, base::Error::New("not answered"));
  std::vector<std::chrono::steady_clock::duration> took(kPending);
  {
    std::latch go(kPending);
    std::vector<std::jthread> deciders;
    for (int i = 0; i < kPending; ++i) {
      deciders.emplace_back([&, i] {
        go.arrive_and_wait();
        const auto sent = std::chrono::steady_clock::now();
        answers[i] = Decide(pending_[i]);
        took[i] = std::chrono::steady_clock::now() - sent;
      });
    }
  }
  decided = true;
  reader.join();
  for (int i = 0; i < kPending; ++i) {
    SCOPED_TRACE("decision " + std::to_string(i));
    ASSERT_TRUE(answers[i].ok()) << answers[i].error().message();
    EXPECT_EQ(answers[i]->status, 500);
    EXPECT_EQ(answers[i]->body, "{\"error\":\"failed to decide approval\"}\n");
    EXPECT_GE(took[i], 5s - 50ms) << "answered before the busy timeout";
    EXPECT_LT(took[i], 9s) << "waited out the busy timeout of the decisions before it too";
  }
  EXPECT_GE(reads, 10);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_LT(slowest_read, 2.5) << "the slowest of " << reads << " reads beside the waiting decisions";
  const std::string out = daemon_->Output();
  EXPECT_NE(out.find("control-plane: decide approval failed"), std::string::npos) << out;
  EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
  EXPECT_EQ(out.find("deadline exceeded"), std::string::npos) << out;

  LetGo();
  const auto sent = std::chrono::steady_clock::now();
  auto last = Decide(pending_[0]);
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last->status, 200) << last->body;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "the lock let go is taken at once";
  EXPECT_EQ(daemon_->Terminate(), 0);
  EXPECT_EQ(Column(daemon_->db_path(), "SELECT id FROM approvals WHERE status = 'approved'"),
            std::set<std::string>{pending_[0]});
  EXPECT_EQ(Column(daemon_->db_path(), "SELECT id FROM approvals WHERE status = 'pending'").size(), kPending - 1u);
}

// Batches beside another program's write lock that comes and goes (the
// sqlite3 shell holds it 2 s and lets it go 50 ms, over and over), each
// sent again after every failure (its deadline passed, its client cancelled
// it, "database is locked", the daemon stopped with it waiting) until an
// answer accepts all of it, then once more: every event is stored once (a
// tool call's graph rows once), every answer counted what was stored of
// its batch, and the batches sent once more were answered with the events
// stored before counted as accepted.
TEST_F(DaemonGRPCTest, BatchesSentAgainAfterEveryFailureBesideALockThatComesAndGoesAreStoredOnce) {
  sqlite::testing::TempDir dir;
  const std::string path = sqlite::testing::DBFile(dir);
  ASSERT_TRUE(PrepareLoadDatabase(path, {}).ok());
  ASSERT_NO_FATAL_FAILURE(StartDaemon({.db_path = path}));
  sqlite::testing::SQLiteShell shell(path, dir.File("shell.out"));
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
  constexpr int kClients = 3, kBatches = 3, kBatch = 300;
  ResendingClients clients(path, daemon_->grpc_addr(), {.clients = kClients, .batches = kBatches, .batch = kBatch});
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(2s);
    if (i == 1) {
      // Stopped with batches waiting, and started again on its addresses.
      const std::string http = daemon_->http_addr(), grpc = daemon_->grpc_addr();
      EXPECT_EQ(daemon_->Terminate(), 0);
      shell.Send("COMMIT;");
      ASSERT_NO_FATAL_FAILURE(StartDaemon({.db_path = path, .http_addr = http, .grpc_addr = grpc}));
    } else {
      shell.Send("COMMIT;");
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
  }
  shell.Send("COMMIT;");
  const ResendingClients::Outcome out = clients.Wait(180s);
  EXPECT_TRUE(out.finished) << "some batch was never accepted whole";
  EXPECT_EQ(out.events, kClients * kBatches * kBatch);
  EXPECT_EQ(out.unstored, 0);
  EXPECT_EQ(out.twice, 0);
  EXPECT_EQ(out.miscounted, 0) << "answers whose count is not what was stored";
  EXPECT_GE(out.sent_again, kClients * kBatches) << "batches sent once more not counted as accepted";
  std::map<std::string, int> ends;
  double slowest = 0;
  for (const auto& a : out.attempts) {
    ++ends[a.code == grpc::StatusCode::OK ? (a.accepted == kBatch ? "accepted whole" : "accepted in part")
                                          : "code " + std::to_string(static_cast<int>(a.code))];
    if (a.code == grpc::StatusCode::OK) slowest = std::max(slowest, a.seconds);
    if (a.code == grpc::StatusCode::OK && a.stored != a.accepted) {
      ADD_FAILURE() << "client " << a.client << " batch " << a.batch << ": " << a.accepted << " accepted, " << a.stored
                    << " stored, after " << a.seconds << " s";
    }
  }
  std::printf("%zu calls:", out.attempts.size());
  for (const auto& [end, n] : ends) std::printf(" %s %d;", end.c_str(), n);
  std::printf(" the slowest answer %.2f s\n", slowest);
  // The lock held when they were first sent: those calls ended early.
  EXPECT_GT(ends["code " + std::to_string(static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED))], 0);
  EXPECT_GT(ends["code " + std::to_string(static_cast<int>(grpc::StatusCode::CANCELLED))], 0);
  EXPECT_EQ(daemon_->Terminate(), 0);
}

// Half a minute of mixed load (tool-call batches over gRPC, approvals
// submitted over gRPC and decided over REST, REST reads with session
// graphs, console page loads): no write fails, however slow the machine
// (writers take SQLite's write lock in turn, and the log's restarts hold it
// only briefly); the write-ahead log stays under 64 MiB all along, and once
// the load stops it is emptied within a minute. (SQLite alone starts the
// log over only when no reader uses it, which the steady reads rarely
// allow, and never makes the file smaller.)
TEST_F(DaemonGRPCTest, TheLogStaysBoundedUnderMixedLoadAndIsEmptiedAfterIt) {
  sqlite::testing::TempDir dir;
  const std::string path = sqlite::testing::DBFile(dir);
  const MixedLoadOptions options{.calls_per_session = 500};
  ASSERT_TRUE(PrepareLoadDatabase(path, options).ok());
  ASSERT_NO_FATAL_FAILURE(StartDaemon({.db_path = path, .env = {std::string(kLoadTrustedProxies)}}));
  auto log_bytes = [&]() -> uintmax_t {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(path + "-wal", ec);
    return ec ? 0 : n;
  };

  uintmax_t largest = 0;
  MixedLoad load(*daemon_, options);
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    largest = std::max(largest, log_bytes());
    std::this_thread::sleep_for(100ms);
  }
  const MixedLoad::Counts counts = load.Stop();
  EXPECT_GT(counts.events, 0);
  EXPECT_GT(counts.approvals, 0);
  EXPECT_GT(counts.reads, 0);
  EXPECT_GT(counts.pages, 0);
  EXPECT_EQ(counts.failures, 0) << counts.first_failure;
  if (counts.failures > 0) {
    // The daemon's warnings say why (a batch not stored names its error).
    std::istringstream out(daemon_->Output());
    for (std::string line; std::getline(out, line);) {
      if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) {
        std::printf("daemon: %s\n", line.c_str());
      }
    }
  }
  EXPECT_LT(largest, uintmax_t{64} << 20);

  bool emptied = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s; !emptied && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    emptied = log_bytes() == 0;
  }
  EXPECT_TRUE(emptied) << "the log is still " << log_bytes() << " bytes a minute after the load";
  EXPECT_EQ(daemon_->Terminate(), 0);
  std::printf("events %lld, approvals %lld, reads %lld, console files %lld; largest log %.1f MiB\n",
              static_cast<long long>(counts.events), static_cast<long long>(counts.approvals),
              static_cast<long long>(counts.reads), static_cast<long long>(counts.pages),
              static_cast<double>(largest) / (1 << 20));
  std::printf("longest answers:");
  for (const auto& [kind, seconds] : counts.slowest) std::printf(" %s %.2f s;", kind.c_str(), seconds);
  std::printf("\n");
  std::printf("median and 99th percentile of the writes:");
  for (const char* kind : {"decide", "submit", "publish"}) {
    const auto it = counts.answers.find(kind);
    if (it != counts.answers.end()) std::printf(" %s %.3f s, %.3f s;", kind, it->second.median, it->second.p99);
  }
  std::printf("\n");
}

// Eight clients pulling the graph of a session of 4,074 tool calls (16,295
// edges, megabytes of JSON) over and over: "/healthz" is answered all along,
// each within two seconds, and every pull gets the whole graph.
TEST_F(DaemonGRPCTest, PullsOfALargeSessionGraphHoldUpNoOtherRequest) {
  constexpr int kCalls = 4074, kPullers = 8;
  sqlite::testing::TempDir dir;
  const std::string path = sqlite::testing::DBFile(dir);
  const MixedLoadOptions options{.sessions = 1};
  ASSERT_TRUE(PrepareLoadDatabase(path, options).ok());
  ASSERT_NO_FATAL_FAILURE(StartDaemon({.db_path = path, .env = {std::string(kLoadTrustedProxies)}}));
  auto stub = tarnix::v1::EventService::NewStub(channel_);
  for (int first = 0; first < kCalls; first += 500) {
    tarnix::v1::EventBatch batch;
    for (int i = first; i < std::min(first + 500, kCalls); ++i) {
      tarnix::v1::Event& ev = *batch.add_events();
      ev.set_event_id(base::NewUUID());
      ev.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL);
      ev.set_tenant_id(kTenant);
      ev.set_agent_id("load-agent");
      ev.set_session_id("load-session-0");
      ev.set_server_id("load-server");
      ev.set_timestamp(NowMillis() - kCalls + i);
      ev.set_payload_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tool-)" +
                          std::to_string(i % 5) + R"("}})");
    }
    tarnix::v1::BatchAck ack;
    ASSERT_TRUE(stub->PublishBatch(Call(60s).get(), batch, &ack).ok());
    ASSERT_EQ(ack.accepted(), batch.events_size());
  }
  const std::string graph_url = daemon_->url("/api/v1/graph/sessions/load-session-0");
  httpclient::Client client({.timeout = 60s, .max_response_bytes = 64 << 20});
  auto whole = client.Get(graph_url);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ(whole->status, 200);
  auto parsed = base::ParseJson(whole->body);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["edges"].size(), 4u * kCalls - 1);
  EXPECT_EQ((*parsed)["nodes"].size(), 3u + 5);  // agent, session, server, five tools

  std::atomic<bool> stop{false};
  std::atomic<int> pulls{0}, bad_pulls{0};
  std::vector<std::thread> pullers;
  for (int p = 0; p < kPullers; ++p) {
    pullers.emplace_back([&, p] {
      for (int n = 0; !stop; ++n) {
        auto res = client.Get(graph_url,
                              {{"X-Forwarded-For", "10.8." + std::to_string(p) + "." + std::to_string(n % 250 + 1)}});
        (res.ok() && res->status == 200 && res->body == whole->body ? pulls : bad_pulls)++;
      }
    });
  }
  int probes = 0;
  double slowest = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until || pulls < kPullers) {
    const auto t0 = std::chrono::steady_clock::now();
    auto health = httpclient::Client({.timeout = 10s}).Get(daemon_->url("/healthz"));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(health.ok()) << health.error().message();
    EXPECT_EQ(health->status, 200);
    slowest = std::max(slowest, took);
    ++probes;
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : pullers) t.join();
  EXPECT_LT(slowest, 2.0) << "the slowest of " << probes << " answers of /healthz";
  EXPECT_GE(pulls, kPullers);
  EXPECT_EQ(bad_pulls, 0);
  EXPECT_EQ(daemon_->Terminate(), 0);
}

// SIGTERM while an agent waits on a decision stream: the gRPC server's
// graceful stop is forced after its grace period, then the database closes
// and the process ends with status 0.
TEST_F(DaemonGRPCTest, SIGTERMWithAnOpenDecisionStreamEndsInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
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

// TCP connections to 127.0.0.1 that send nothing; closed with the object.
class IdleConnections {
 public:
  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }
  // Opens `n` more; false when one cannot be opened.
  bool Open(int port, int n) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    }
    return true;
  }

 private:
  std::vector<int> fds_;
};

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The soft limit of open files of a running process, from /proc.
uint64_t SoftOpenFileLimit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      uint64_t soft = 0;
      fields >> soft;
      return soft;
    }
  }
  return 0;
}

// 5,000 connections to the gRPC port that never send a byte (past the
// usual soft limit of 1024 open files, and past what the gRPC listener
// holds): the daemon raises its limit where the hard one allows, and a new
// client's /healthz, REST write and gRPC call are each answered within 2 s.
TEST(DaemonGRPCFloodTest, IdleConnectionsLockOutNeitherANewClientNorTheHTTPSide) {
  constexpr int kIdle = 5000;
  // This test's own sockets, its daemon's and the daemon's children's.
  if (RaiseOpenFileLimit(base::Logger()) < kIdle + 512) {
    GTEST_SKIP() << "the open file limit cannot hold " << kIdle << " connections";
  }
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  struct Case {
    std::string name;
    uint64_t hard;
    uint64_t want_soft;
  };
  const Case cases[] = {
      {"the usual soft limit under a higher hard one", mine.rlim_max, mine.rlim_cur},
      {"1024 and no higher", 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = DesktopServer::Start({.open_files = std::pair<uint64_t, uint64_t>{1024, c.hard}});
    ASSERT_TRUE(started.ok()) << started.error().message();
    std::unique_ptr<DesktopServer> daemon = std::move(*started);
    EXPECT_EQ(SoftOpenFileLimit(daemon->process_id()), std::min<uint64_t>(c.want_soft, c.hard));

    IdleConnections idle;
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle.Open(PortOf(daemon->grpc_addr()), kIdle));

    std::chrono::steady_clock::duration slowest_http{}, slowest_grpc{};
    for (int probe = 0; probe < 5; ++probe) {
      SCOPED_TRACE("probe " + std::to_string(probe));
      httpclient::Client http({.timeout = 5s});
      auto t0 = std::chrono::steady_clock::now();
      auto health = http.Get(daemon->url("/healthz"));
      ASSERT_TRUE(health.ok()) << health.error().message();
      EXPECT_EQ(health->status, 200);
      auto write = http.Do({"POST",
                            daemon->url("/api/v1/settings/demo-mode"),
                            {{"Content-Type", "application/json"}},
                            "{\"enabled\":false}"});
      ASSERT_TRUE(write.ok()) << write.error().message();
      EXPECT_EQ(write->status, 200) << write->body;
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      slowest_http = std::max(slowest_http, took);

      // A client of its own (no connection shared with an earlier one).
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = grpc::CreateCustomChannel(daemon->grpc_addr(), grpc::InsecureChannelCredentials(), args);
      auto stub = tarnix::v1::EndpointInventoryService::NewStub(channel);
      tarnix::v1::AgentProcessReport report;
      report.set_tenant_id(kTenant);
      report.set_host_id("host-" + std::to_string(probe));
      report.set_host_name("workstation");
      report.set_host_os("linux");
      tarnix::v1::AgentProcessReportAck ack;
      t0 = std::chrono::steady_clock::now();
      grpc::Status st = stub->ReportAgentProcesses(Call(5s).get(), report, &ack);
      took = std::chrono::steady_clock::now() - t0;
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      slowest_grpc = std::max(slowest_grpc, took);
    }
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::cout << c.name << ": " << kIdle << " idle connections; slowest new client's /healthz and REST write "
              << ms(slowest_http) << " ms, slowest new gRPC client's call " << ms(slowest_grpc) << " ms (load average "
              << load << ")\n";

    const auto held = std::chrono::steady_clock::now() - opened;
    EXPECT_EQ(daemon->Terminate(), 0);
    const std::string out = daemon->Output();
    EXPECT_EQ(out.find("Too many open files"), std::string::npos)
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    // Past the listener's limit the longest silent ones made room; that is
    // said at most once a minute.
    constexpr std::string_view kRefused = "control-plane: gRPC: connections closed at the connection limit";
    size_t lines = 0;
    for (size_t at = out.find(kRefused); at != std::string::npos; at = out.find(kRefused, at + 1)) ++lines;
    EXPECT_GE(lines, 1u) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_LE(lines, 1 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::minutes>(held).count()));
  }
}

}  // namespace
}  // namespace orvel::desktop
