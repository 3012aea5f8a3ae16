#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/base/file.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/grpc_test_util.h"
#include "internal/httpserver/test_util.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/transport/test_util.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using testing::kTenant;
using ::testing::StartsWith;

class ServeTest : public testing::GRPCTest {
 protected:
  // A pending approval's identifier, for a watch to wait on.
  std::string SubmitPending() {
    tarnix::v1::SubmitApprovalRequest submit;
    submit.set_tenant_id(kTenant);
    submit.set_tool_name("write_file");
    tarnix::v1::SubmitApprovalResponse submitted;
    EXPECT_TRUE(approvals_->SubmitApproval(Call().get(), submit, &submitted).ok());
    return submitted.request_id();
  }

  // Whether the listener logged closing connections at its limit. It logs
  // from its own thread once it has closed them: a client may see its
  // connection end before the line is written.
  bool LoggedClosingAtTheLimit() const {
    return httpserver::testing::WaitFor(
        [&] { return log_->Find("control-plane: gRPC: connections closed at the connection limit").has_value(); });
  }

  grpc::health::v1::HealthCheckResponse::ServingStatus Health(const std::string& service, grpc::StatusCode* code) {
    auto stub = grpc::health::v1::Health::NewStub(channel_);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse res;
    auto ctx = Call();
    *code = stub->Check(ctx.get(), req, &res).error_code();
    return res.status();
  }
};

TEST_F(ServeTest, HealthIsServingForTheServerAndUnknownForServices) {
  Start();
  grpc::StatusCode code;
  EXPECT_EQ(Health("", &code), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(code, grpc::StatusCode::OK);
  Health("tarnix.v1.EventService", &code);
  EXPECT_EQ(code, grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(log_->Find("control-plane: gRPC listening").has_value());
  EXPECT_TRUE(Stop().ok());
  EXPECT_TRUE(cp_->GRPCAddr().empty());
}

// The guards run on every method but the health service.
TEST_F(ServeTest, WithAnAuthenticatorEveryMethodButHealthNeedsAToken) {
  Start({.authenticator = true});
  grpc::StatusCode code;
  EXPECT_EQ(Health("", &code), grpc::health::v1::HealthCheckResponse::SERVING);
  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  const std::vector<Case> cases = {
      {"PublishEvent",
       [&](auto* c) {
         tarnix::v1::EventAck a;
         return events_->PublishEvent(c, {}, &a);
       }},
      {"PublishBatch",
       [&](auto* c) {
         tarnix::v1::BatchAck a;
         return events_->PublishBatch(c, {}, &a);
       }},
      {"ReportAgentProcesses",
       [&](auto* c) {
         tarnix::v1::AgentProcessReportAck a;
         return endpoints_rpc_->ReportAgentProcesses(c, {}, &a);
       }},
      {"SubmitApproval",
       [&](auto* c) {
         tarnix::v1::SubmitApprovalResponse a;
         return approvals_->SubmitApproval(c, {}, &a);
       }},
      {"Decide",
       [&](auto* c) {
         tarnix::v1::DecideResponse a;
         return approvals_->Decide(c, {}, &a);
       }},
      {"ListPending",
       [&](auto* c) {
         tarnix::v1::ListPendingResponse a;
         return approvals_->ListPending(c, {}, &a);
       }},
      {"WatchDecision",
       [&](auto* c) {
         auto reader = approvals_->WatchDecision(c, {});
         tarnix::v1::ApprovalDecision d;
         while (reader->Read(&d)) {
         }
         return reader->Finish();
       }},
      {"ReportInventory",
       [&](auto* c) {
         tarnix::v1::InventoryAck a;
         return inventory_->ReportInventory(c, {}, &a);
       }},
      {"SubmitToolSnapshot",
       [&](auto* c) {
         tarnix::v1::ToolSnapshotAck a;
         return inventory_->SubmitToolSnapshot(c, {}, &a);
       }},
      {"GetServerTools",
       [&](auto* c) {
         tarnix::v1::GetServerToolsResponse a;
         return inventory_->GetServerTools(c, {}, &a);
       }},
      {"GetPolicy",
       [&](auto* c) {
         tarnix::v1::GetPolicyResponse a;
         return policy_->GetPolicy(c, {}, &a);
       }},
      {"StreamPolicyUpdates",
       [&](auto* c) {
         auto reader = policy_->StreamPolicyUpdates(c, {});
         tarnix::v1::PolicyUpdate u;
         while (reader->Read(&u)) {
         }
         return reader->Finish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Call();
    EXPECT_EQ(c.call(ctx.get()).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    auto with_token = Call(10s, true);
    EXPECT_NE(c.call(with_token.get()).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
}

// The daemon has no server database: the inventory and policy methods
// check their request, then answer FailedPrecondition.
TEST_F(ServeTest, InventoryAndPolicyAnswerWithoutAServerDatabase) {
  Start();
  const grpc::StatusCode kInvalid = grpc::StatusCode::INVALID_ARGUMENT;
  const grpc::StatusCode kNoDB = grpc::StatusCode::FAILED_PRECONDITION;
  struct Case {
    std::string name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    grpc::StatusCode code;
    std::string message;
  };
  auto report = [&](std::string tenant) {
    return [this, tenant](grpc::ClientContext* c) {
      tarnix::v1::InventoryReport r;
      r.set_tenant_id(tenant);
      tarnix::v1::InventoryAck a;
      return inventory_->ReportInventory(c, r, &a);
    };
  };
  auto snapshot = [&](std::string tenant, std::string server) {
    return [this, tenant, server](grpc::ClientContext* c) {
      tarnix::v1::ToolSnapshotRequest r;
      r.set_tenant_id(tenant);
      r.set_server_id(server);
      tarnix::v1::ToolSnapshotAck a;
      return inventory_->SubmitToolSnapshot(c, r, &a);
    };
  };
  auto tools = [&](std::string tenant, std::string server) {
    return [this, tenant, server](grpc::ClientContext* c) {
      tarnix::v1::GetServerToolsRequest r;
      r.set_tenant_id(tenant);
      r.set_server_id(server);
      tarnix::v1::GetServerToolsResponse a;
      return inventory_->GetServerTools(c, r, &a);
    };
  };
  auto policy = [&](std::string tenant) {
    return [this, tenant](grpc::ClientContext* c) {
      tarnix::v1::GetPolicyRequest r;
      r.set_tenant_id(tenant);
      tarnix::v1::GetPolicyResponse a;
      return policy_->GetPolicy(c, r, &a);
    };
  };
  int sent = 0;
  auto stream = [&](std::string tenant) {
    return [this, tenant, &sent](grpc::ClientContext* c) {
      tarnix::v1::StreamPolicyUpdatesRequest r;
      r.set_tenant_id(tenant);
      auto reader = policy_->StreamPolicyUpdates(c, r);
      tarnix::v1::PolicyUpdate u;
      while (reader->Read(&u)) ++sent;
      return reader->Finish();
    };
  };
  const std::vector<Case> cases = {
      {"inventory, blank tenant", report("   "), kInvalid, "tenant_id is required"},
      {"inventory", report(kTenant), kNoDB, "database not configured"},
      {"snapshot without server", snapshot(kTenant, ""), kInvalid, "tenant_id and server_id are required"},
      {"snapshot without tenant", snapshot("", "s"), kInvalid, "tenant_id and server_id are required"},
      {"snapshot", snapshot(" ", "s"), kNoDB, "database not configured"},
      {"tools without server", tools(kTenant, ""), kInvalid, "server_id is required"},
      {"tools without tenant", tools("", "s"), kNoDB, "database not configured"},
      {"policy without tenant", policy(""), kInvalid, "tenant_id is required"},
      {"policy", policy(kTenant), kNoDB, "database not configured"},
      {"policy stream without tenant", stream(""), kInvalid, "tenant_id is required"},
      {"policy stream", stream(kTenant), kNoDB, "database not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Call();
    grpc::Status st = c.call(ctx.get());
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(sent, 0);
}

// What the listener holds is bounded in number and in time: past its limit
// the silent connections make room for a client that speaks; a connection
// that sends nothing, or stalls in its HTTP/2 handshake, is closed; one with
// no call under way is closed by the server in time (when: the next test),
// and its client reconnects when it next calls.
TEST_F(ServeTest, ConnectionsAreBoundedInNumberAndInTime) {
  Start({.max_connections = 4, .handshake_timeout = 500ms, .idle_timeout = 1s});
  const int port = std::stoi(cp_->GRPCAddr().substr(cp_->GRPCAddr().rfind(':') + 1));
  using httpserver::testing::RawConn;
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<RawConn>(port));
  const auto last_connected = std::chrono::steady_clock::now();
  grpc::StatusCode code;
  EXPECT_EQ(Health("", &code), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(code, grpc::StatusCode::OK);
  EXPECT_EQ(channel_->GetState(false), GRPC_CHANNEL_READY);

  RawConn stalled(port);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.Send("PRI * HTTP/2.0\r\n"));  // a third of the preface
  for (auto [conn, since] : {std::pair{silent.back().get(), last_connected}, std::pair{&stalled, began}}) {
    bool closed = false;
    conn->ReadAll(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - since, 450ms) << "not before its time";
  }

  // The server's GOAWAY puts the client's channel back to idle.
  const auto idle_by = std::chrono::system_clock::now() + 10s;
  while (channel_->GetState(false) == GRPC_CHANNEL_READY && std::chrono::system_clock::now() < idle_by) {
    channel_->WaitForStateChange(GRPC_CHANNEL_READY, idle_by);
  }
  EXPECT_NE(channel_->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_EQ(Health("", &code), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(code, grpc::StatusCode::OK);
  EXPECT_TRUE(LoggedClosingAtTheLimit());
}

// gRPC looks at a connection once every idle time-out and closes it at the
// first look that finds no call has been under way since the look before (a
// call begun before that look and ended after it keeps the connection): a
// connection that never carried a call is closed one time-out
// after it opened; one that has, one to two time-outs after its last call
// ended, and never while a call is under way. Its client reconnects when it
// next calls.
TEST_F(ServeTest, AConnectionIsClosedOnceItHasCarriedNoCallForTheIdleTimeOut) {
  constexpr auto kIdle = 1s;
  constexpr auto kLate = 1s;  // what a loaded machine may add to gRPC's timer
  Start({.idle_timeout = kIdle});
  using Clock = std::chrono::steady_clock;
  // A channel of its own each time, so that it has a connection of its own.
  auto connect = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = grpc::CreateCustomChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials(), args);
    EXPECT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 10s));
    return ch;
  };
  auto healthy = [&](const std::shared_ptr<grpc::Channel>& ch) {
    grpc::health::v1::HealthCheckResponse res;
    auto ctx = Call();
    return grpc::health::v1::Health::NewStub(ch)->Check(ctx.get(), {}, &res).ok();
  };
  // How long after `since` the server closed the channel's connection: its
  // GOAWAY puts the channel back to idle.
  auto closed_after = [&](grpc::Channel& ch, Clock::time_point since) {
    const auto by = std::chrono::system_clock::now() + 20s;
    while (ch.GetState(false) == GRPC_CHANNEL_READY && std::chrono::system_clock::now() < by) {
      ch.WaitForStateChange(GRPC_CHANNEL_READY, by);
    }
    EXPECT_NE(ch.GetState(false), GRPC_CHANNEL_READY) << "still open";
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  };

  auto never_called = connect();
  const auto never = closed_after(*never_called, Clock::now());
  EXPECT_GE(never, kIdle - 100ms);
  EXPECT_LE(never, kIdle + kLate);

  auto called = connect();
  ASSERT_TRUE(healthy(called));
  const auto once = closed_after(*called, Clock::now());
  EXPECT_GE(once, kIdle - 100ms);
  EXPECT_LE(once, 2 * kIdle + kLate);
  EXPECT_TRUE(healthy(called)) << "the client reconnects";

  // A watch of a pending approval, under way for longer than two time-outs.
  auto watched = connect();
  grpc::ClientContext watch_ctx;
  tarnix::v1::WatchDecisionRequest watch;
  watch.set_request_id(SubmitPending());
  auto reader = tarnix::v1::ApprovalService::NewStub(watched)->WatchDecision(&watch_ctx, watch);
  reader->WaitForInitialMetadata();
  std::this_thread::sleep_for(2 * kIdle + kIdle / 2);
  EXPECT_EQ(watched->GetState(false), GRPC_CHANNEL_READY) << "closed under a call";
  watch_ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  const auto after_watch = closed_after(*watched, Clock::now());
  EXPECT_GE(after_watch, kIdle - 100ms);
  EXPECT_LE(after_watch, 2 * kIdle + kLate);
  std::printf("closed %lld ms after opening with no call, %lld ms after one call, %lld ms after a watch ended\n",
              static_cast<long long>(never.count()), static_cast<long long>(once.count()),
              static_cast<long long>(after_watch.count()));
}

// A local program that holds every place with connections gRPC has taken
// (one byte sent, or the whole client preface and an empty SETTINGS frame,
// then nothing) locks no new client out: the connection handed on longest
// ago is shut down to let it in.
TEST_F(ServeTest, AProgramHoldingEveryPlaceLocksNoNewClientOut) {
  Start({.max_connections = 4});
  const int port = std::stoi(cp_->GRPCAddr().substr(cp_->GRPCAddr().rfind(':') + 1));
  using httpserver::testing::RawConn;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    if (i < 2) {
      ASSERT_TRUE(held.back()->Send("P"));
    } else {
      ASSERT_TRUE(
          held.back()->Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
      // gRPC answers with its own SETTINGS: it holds the connection.
      EXPECT_FALSE(held.back()->ReadAll(2s).empty()) << i;
    }
  }
  grpc::StatusCode code;
  EXPECT_EQ(Health("", &code), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_EQ(code, grpc::StatusCode::OK);
  bool closed = false;
  held.front()->ReadAll(5s, &closed);
  EXPECT_TRUE(closed) << "the oldest one made room";
  EXPECT_TRUE(LoggedClosingAtTheLimit());
}

// At its limit the listener shuts down the connection whose last message,
// either way, was longest ago, whether a call is under way there or not.
// Beside watches that wait and send nothing, each on a connection of its
// own (one for each tenant, and one of a request known nowhere: as many as
// the bound on watches lets wait here), a channel that called after them
// keeps its connection when a new channel comes, and the oldest watch makes
// room. Then, beside a program that opens connections one after another,
// each with a watch that is refused and stays open, and one stuck in its
// handshake, the channel that calls between every two of them keeps its
// connection, and a new channel's first call gets through.
TEST_F(ServeTest, AChannelThatCallsOftenKeepsItsPlaceBesideAWatchFlood) {
  Start({.max_connections = 4});  // one watch that waits for each tenant
  grpc::ChannelArguments own_connection;
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = [&] {
    return grpc::CreateCustomChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials(), own_connection);
  };
  auto healthy = [&](const std::shared_ptr<grpc::Channel>& ch) {
    grpc::health::v1::HealthCheckResponse res;
    return grpc::health::v1::Health::NewStub(ch)->Check(Call().get(), {}, &res).ok();
  };
  approvals::Request other;
  other.id = "of-the-other-tenant";
  other.tenant_id = testing::kOtherTenant;
  other.tool_name = "write_file";
  ASSERT_TRUE(workflow_->Submit(base::Context(), other).ok());
  const std::vector<std::pair<std::string, std::string>> waiting = {
      {SubmitPending(), kTenant}, {other.id, testing::kOtherTenant}, {"nowhere", ""}};

  struct Watcher {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<tarnix::v1::ApprovalDecision>> reader;
  };
  std::vector<Watcher> watchers;
  auto watch = [&](const std::string& id, const std::string& tenant) {
    Watcher w{channel(), Call(120s), nullptr};
    tarnix::v1::WatchDecisionRequest req;
    req.set_request_id(id);
    req.set_tenant_id(tenant);
    w.reader = tarnix::v1::ApprovalService::NewStub(w.channel)->WatchDecision(w.ctx.get(), req);
    w.reader->WaitForInitialMetadata();  // waiting, or refused
    watchers.push_back(std::move(w));
  };
  for (const auto& [id, tenant] : waiting) watch(id, tenant);
  auto kept = channel();
  ASSERT_TRUE(healthy(kept));
  ASSERT_TRUE(healthy(kept));
  // Every place is held.
  EXPECT_TRUE(healthy(channel())) << "a new channel's first call";
  grpc::Status first = watchers.front().reader->Finish();
  EXPECT_EQ(first.error_code(), grpc::StatusCode::UNAVAILABLE) << "the oldest watch made room";

  const int port = std::stoi(cp_->GRPCAddr().substr(cp_->GRPCAddr().rfind(':') + 1));
  httpserver::testing::RawConn stuck(port);
  ASSERT_TRUE(stuck.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));  // the preface, and no frame
  int kept_failed = 0;
  for (int i = 0; i < 16; ++i) {
    watch(waiting[static_cast<size_t>(i) % waiting.size()].first,
          waiting[static_cast<size_t>(i) % waiting.size()].second);
    kept_failed += healthy(kept) ? 0 : 1;
  }
  EXPECT_EQ(kept_failed, 0);
  bool closed = false;
  stuck.ReadAll(10s, &closed);
  EXPECT_TRUE(closed) << "stuck in its handshake";
  EXPECT_TRUE(healthy(channel())) << "a new channel's first call";
  EXPECT_TRUE(LoggedClosingAtTheLimit());
  for (size_t i = 1; i < watchers.size(); ++i) {
    watchers[i].ctx->TryCancel();
    (void)watchers[i].reader->Finish();
  }
}

// Serving ends at once beside a connection stuck in its HTTP/2 handshake
// (the client preface and nothing more), for which gRPC's own stop waits
// some 20 s, or the handshake time-out or the grace period when shorter.
TEST_F(ServeTest, AStopEndsAtOnceBesideAConnectionInItsHandshake) {
  Start({.stop_grace = 60s, .handshake_timeout = 120s});
  const int port = std::stoi(cp_->GRPCAddr().substr(cp_->GRPCAddr().rfind(':') + 1));
  httpserver::testing::RawConn stuck(port);
  ASSERT_TRUE(stuck.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  pollfd p{stuck.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "gRPC's SETTINGS: the connection is gRPC's";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "waited for the handshake";
  bool closed = false;
  stuck.ReadAll(10s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServeTest, ListenAndTLSFailuresEndServingAtOnce) {
  Start();  // holds a port
  struct Case {
    std::string name;
    std::string addr;
    config::TLSConfig tls;
    std::string want;  // the start of the error
  };
  const std::string taken = cp_->GRPCAddr();
  const std::vector<Case> cases = {
      {"port taken", taken, {}, "control-plane: gRPC listen " + taken + ": listen tcp " + taken + ": bind: "},
      {"no port", "127.0.0.1", {}, "control-plane: gRPC listen 127.0.0.1: "},
      {"missing key pair",
       "127.0.0.1:0",
       {.enabled = true, .cert_file = "/no/such.pem", .key_file = "/no/such.key"},
       "control-plane: gRPC TLS config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ControlPlaneConfig cfg;
    cfg.grpc_listen_addr = c.addr;
    cfg.tls_grpc = c.tls;
    ServerOptions opts;
    opts.logger = Logger();
    opts.env = base::MapEnv({});
    auto other = New(cfg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, opts);
    base::Status st = other->ServeGRPC(base::Context());
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
  }
}

// TLS from the gRPC block, else from the general one: a TLS client is
// served, a plaintext client is not.
TEST_F(ServeTest, ATLSListenerRefusesPlaintextClients) {
  transport::testing::PKI pki;
  const config::TLSConfig block{.enabled = true, .cert_file = pki.server_cert, .key_file = pki.server_key};
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general block" : "gRPC block");
    if (general) {
      Start({.tls = {.enabled = false, .cert_file = "/ignored"}, .general_tls = block});
    } else {
      Start({.tls = block});
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *base::ReadFile(pki.ca_file);
    auto tls = grpc::CreateChannel(cp_->GRPCAddr(), grpc::SslCredentials(ssl));
    auto plain = grpc::CreateChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials());
    for (auto& [channel, want] : std::vector<std::pair<std::shared_ptr<grpc::Channel>, grpc::StatusCode>>{
             {tls, grpc::StatusCode::OK}, {plain, grpc::StatusCode::UNAVAILABLE}}) {
      auto stub = grpc::health::v1::Health::NewStub(channel);
      grpc::health::v1::HealthCheckResponse res;
      auto ctx = Call(5s);
      EXPECT_EQ(stub->Check(ctx.get(), {}, &res).error_code(), want);
    }
    ASSERT_TRUE(Stop().ok());
  }
}

// A watch that is still waiting when serving ends does not hold the stop
// up to the grace period: it ends at once, Unavailable "server stopping"
// (its request stays pending), and ServeGRPC returns without error.
TEST_F(ServeTest, AStopEndsAnOpenWatchAtOnce) {
  Start({.stop_grace = 60s});
  tarnix::v1::SubmitApprovalRequest submit;
  submit.set_tenant_id(kTenant);
  submit.set_tool_name("write_file");
  tarnix::v1::SubmitApprovalResponse submitted;
  {
    auto ctx = Call();
    ASSERT_TRUE(approvals_->SubmitApproval(ctx.get(), submit, &submitted).ok());
  }
  grpc::ClientContext watch_ctx;  // no deadline
  tarnix::v1::WatchDecisionRequest watch;
  watch.set_request_id(submitted.request_id());
  auto reader = approvals_->WatchDecision(&watch_ctx, watch);
  // The watch is open once the server has subscribed to its decision.
  reader->WaitForInitialMetadata();

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "waited for the grace period";
  tarnix::v1::ApprovalDecision d;
  EXPECT_FALSE(reader->Read(&d));
  const grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "server stopping");
  EXPECT_EQ(Text("SELECT status FROM approvals WHERE id = ?", submitted.request_id()), "pending");
}

// A recorder whose calls commit as the grace period ends and take a while
// longer to return: the commit's fsync on a busy disk. Each call is stored
// at once, then its method returns `slow` after its context is cancelled.
class SlowCommit final : public events::Recorder {
 public:
  SlowCommit(std::shared_ptr<events::Recorder> inner, base::Duration slow) : inner_(std::move(inner)), slow_(slow) {}

  base::Status RecordAudit(const base::Context& ctx, const events::AuditRecord& record) override {
    return inner_->RecordAudit(ctx, record);
  }
  base::Result<std::string> RecordCall(const base::Context& ctx, const events::CallRecord& record) override {
    return Slowly(ctx, inner_->RecordCall(ctx, record));
  }
  base::Result<std::string> RecordDetection(const base::Context& ctx, const events::DetectionRecord& record) override {
    return inner_->RecordDetection(ctx, record);
  }
  base::Result<std::string> StoredAs(const base::Context& ctx, events::RowKind kind, const std::string& key) override {
    return inner_->StoredAs(ctx, kind, key);
  }
  bool StoresDerivedRows() const override { return inner_->StoresDerivedRows(); }
  base::Result<std::string> RecordCallWith(const base::Context& ctx, const events::CallRecord& record,
                                           const events::DerivedRows& derived) override {
    return Slowly(ctx, inner_->RecordCallWith(ctx, record, derived));
  }

  std::atomic<bool> committed{false};

 private:
  base::Result<std::string> Slowly(const base::Context& ctx, base::Result<std::string> result) {
    committed = true;
    if (ctx.WaitFor(60s)) std::this_thread::sleep_for(slow_);
    return result;
  }

  const std::shared_ptr<events::Recorder> inner_;
  const base::Duration slow_;
};

// A call still writing when the grace period ends is answered as its write
// ended, by its own method, its context cancelled before gRPC would end the
// call: one whose write waits for the database (here at another program's
// lock) is answered failed and nothing of it is stored once the lock goes;
// one past its commit point is answered done and stored, also when its
// commit outlasts the grace period by far more than the moment that
// follows it.
TEST_F(ServeTest, ACallWritingWhenTheGraceEndsIsAnsweredAsItsWriteEnded) {
  struct Case {
    std::string name;
    bool locked;                // another program holds the write lock
    base::Duration slow{0};     // the commit's time past the grace period
  };
  const std::vector<Case> cases = {
      {"waiting at another program's lock", true},
      {"committing", false, 100ms},
      {"committing long past the grace period", false, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<SlowCommit> slow;
    if (c.locked) {
      recorder_ = nullptr;
    } else {
      slow = std::make_shared<SlowCommit>(events::NewSQLiteRecorder(db_->Pool(), clock_), c.slow);
      recorder_ = slow;
    }
    Start({.stop_grace = 300ms});
    std::optional<sqlite::testing::SQLiteShell> shell;
    if (c.locked) {
      shell.emplace(sqlite::testing::DBFile(dir_), dir_.File("shell.out"));
      ASSERT_TRUE(shell->HoldWriteLock()) << shell->Printed();
    }
    tarnix::v1::Event ev;
    ev.set_event_id(base::NewUUID());
    ev.set_kind(static_cast<tarnix::v1::EventKind>(4));
    ev.set_tenant_id(kTenant);
    ev.set_agent_id(testing::kAgent);
    ev.set_session_id(testing::kSession);
    ev.set_server_id(testing::kServer);
    ev.set_payload_json(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file"}})");
    grpc::Status answer;
    std::thread call([&] {
      tarnix::v1::EventAck ack;
      auto ctx = Call(120s);
      answer = events_->PublishEvent(ctx.get(), ev, &ack);
    });
    // Stopped once the call's write waits at the lock, or has committed.
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         (c.locked ? db_->Pool().Stats().in_use == 0 : !slow->committed.load()) &&
         std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(Stop().ok());
    call.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    if (c.locked) {
      EXPECT_FALSE(answer.ok());
      EXPECT_THAT(answer.error_message(), HasSubstr("canceled")) << "answered by gRPC, not by its method";
      shell->Send("COMMIT;");
      EXPECT_EQ(shell->End(), 0) << shell->Printed();
    } else {
      EXPECT_TRUE(answer.ok()) << answer.error_code() << " " << answer.error_message();
    }
    EXPECT_EQ(Text("SELECT count(*) FROM calls WHERE id = ?", ev.event_id()), c.locked ? "0" : "1");
  }
}

}  // namespace
}  // namespace orvel::controlplane
