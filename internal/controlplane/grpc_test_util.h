// A control plane serving gRPC on loopback over a real SQLite database with
// the daemon's stores and engines, and clients for it: what the gRPC tests
// share.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/approvals/bus.h"
#include "internal/approvals/sqlite_store.h"
#include "internal/approvals/workflow.h"
#include "internal/auth/claims.h"
#include "internal/base/log.h"
#include "internal/controlplane/limits.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/test_tenant.h"
#include "internal/endpointinventory/sqlite_store.h"
#include "internal/events/sqlite_recorder.h"
#include "internal/graph/sqlite_store.h"
#include "internal/httpserver/request.h"
#include "internal/session/manager.h"
#include "internal/session/sqlite_store.h"
#include "internal/storage/sqlite/test_util.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/inventory.grpc.pb.h"
#include "tarnix/v1/policy.grpc.pb.h"

namespace orvel::controlplane::testing {

// A second tenant row the constructor inserts beside kTenant, with its own id, name and slug, so a
// test can name a tenant other than kTenant that exists in the database.
inline constexpr const char* kOtherTenant = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kAgent = "00000000-0000-0000-0000-000000000002";
inline constexpr const char* kSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30";
inline constexpr const char* kServer = "9e3f0c55-1b0d-4a8e-8f6e-3c2b1a0d9e8f";
// A bearer token that the authenticator, when switched on, reads as the
// subject "svc" of kTenant.
inline constexpr const char* kServiceToken = "svc-token";

using namespace std::chrono_literals;

// What a GRPCTest serves with.
struct GRPCSetup {
  // When false, Start never calls SetEndpointInventoryStore, so the server runs with no endpoint
  // inventory store and endpoints_ stays null.
  bool endpoint_store = true;
  // When false, Start makes neither bus_ nor workflow_, and New receives a null workflow.
  bool workflow = true;
  bool authenticator = false;     // a service secret for kTenant (kServiceToken)
  config::TLSConfig tls;          // tls_grpc
  config::TLSConfig general_tls;  // tls
  // Passed unchanged to ServerOptions; how it bounds shutdown is up to the server.
  base::Duration stop_grace = 5s;
  base::Duration rules_reload_interval{0};   // the policy streams' period (0: 30 s)
  base::Duration unknown_watch_wait = 5min;  // a watch of a request known nowhere
  // The listener's bounds (ServerOptions' grpc_max_connections, ...).
  size_t max_connections = 1024;
  // Passed unchanged, like idle_timeout below, to the matching grpc_ ServerOptions fields.
  base::Duration handshake_timeout = 10s;
  base::Duration idle_timeout = 5min;
  // Handed to the SQLite approvals store when Start builds the workflow; it has no effect when
  // workflow is false.
  int64_t max_pending = kMaxPendingApprovals;  // pending approvals one tenant may hold
};

// The constructor seeds the database, Start builds and serves a Server on its own thread, and Stop
// or the destructor ends it. Helpers read and write the same database the server uses.
class GRPCTest : public ::testing::Test {
 protected:
  using Setup = GRPCSetup;

  // The rows go in before any server exists, so every Start sees them. Each insert asserts
  // success; a failed ASSERT returns only from Exec, so the constructor carries on.
  GRPCTest() {
    db_ = sqlite::testing::OpenMigratedDB(dir_);
    Exec("INSERT INTO tenants (id, name, slug) VALUES (?, 'default', 'default')", kTenant);
    Exec("INSERT INTO tenants (id, name, slug) VALUES (?, 'other', 'other')", kOtherTenant);
    Exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES (?, ?, 'agent', 'desktop')", kAgent, kTenant);
    Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, 'ext-1')", kSession, kTenant,
         kAgent);
    Exec("INSERT INTO mcp_servers (id, tenant_id) VALUES (?, ?)", kServer, kTenant);
  }
  // The status is dropped. Stop returns at once when Start never ran or Stop already ran, because
  // serve_thread_ is then not joinable.
  ~GRPCTest() override { (void)Stop(); }

  void Start(Setup setup = {}) {
    config::ControlPlaneConfig cfg;
    // Port 0 leaves the choice to the system; the bound address is read back through GRPCAddr once
    // the listener is up.
    cfg.grpc_listen_addr = "127.0.0.1:0";
    cfg.http_listen_addr = "127.0.0.1:0";
    cfg.tls_grpc = setup.tls;
    cfg.tls = setup.general_tls;
    cfg.rules.reload_interval = setup.rules_reload_interval;
    if (setup.authenticator) {
      cfg.auth.service_secrets.push_back({.subject = "svc", .tenant_id = kTenant, .token = kServiceToken});
    }
    // Every store shares this one pool, so rows the server writes are visible to Exec, Int and
    // Text.
    sqlite::Handle& h = db_->Pool();
    // The store the daemon uses.
    graph_ = std::shared_ptr<graph::Engine>(
        graph::NewEngineWithStore(graph::NewSQLiteStore(&h, &clock_), {.logger = Logger(), .clock = &clock_}));
    sessions_ = std::shared_ptr<session::Manager>(session::NewManagerWithStore(
        std::shared_ptr<session::Store>(session::NewSQLiteStore(h, clock_)), {.logger = Logger()}));
    // Approvals the workflow creates get a 300-second window, and the bus uses the test clock.
    if (setup.workflow) {
      bus_ = std::make_shared<approvals::InProcBus>(&clock_);
      workflow_ = std::shared_ptr<approvals::Workflow>(
          approvals::NewWorkflowWithBus(bus_, nullptr, approvals::NewSQLiteStore(h, clock_, setup.max_pending),
                                        std::chrono::seconds(300), {.clock = &clock_, .logger = Logger()}));
    }
    ServerOptions opts;
    opts.logger = Logger();
    opts.clock = &clock_;
    opts.env = base::MapEnv({});
    opts.access_log = [](std::string_view) {};
    opts.grpc_stop_grace = setup.stop_grace;
    opts.grpc_unknown_watch_wait = setup.unknown_watch_wait;
    opts.grpc_max_connections = setup.max_connections;
    opts.grpc_handshake_timeout = setup.handshake_timeout;
    opts.grpc_idle_timeout = setup.idle_timeout;
    // A recorder a rig sets before Start is kept; only a null one is replaced by the SQLite
    // recorder.
    if (!recorder_) recorder_ = std::shared_ptr<events::Recorder>(events::NewSQLiteRecorder(h, clock_));
    cp_ = New(cfg, nullptr, rules_, sessions_, workflow_, graph_, recorder_, pg_, opts);
    if (setup.endpoint_store) {
      endpoints_ = std::shared_ptr<endpointinventory::Store>(endpointinventory::NewSQLiteStore(h, clock_));
      cp_->SetEndpointInventoryStore(endpoints_);
    }
    // Stop cancels this context to make ServeGRPC return.
    serving_ = base::Context::WithCancel(base::Context());
    // The promise moves into the thread; served_ receives ServeGRPC's status when it returns.
    std::promise<base::Status> result;
    served_ = result.get_future();
    serve_thread_ =
        std::thread([this, result = std::move(result)]() mutable { result.set_value(cp_->ServeGRPC(serving_)); });
    // Polls in 2 ms steps until the listener reports an address, ServeGRPC has returned early, or
    // 20 s have passed, whichever comes first.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (cp_->GRPCAddr().empty() && served_.wait_for(2ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
    }
    // With no address, the thread is joined and the test fails with ServeGRPC's error; FAIL
    // returns from Start, so no channel or stubs are made.
    if (cp_->GRPCAddr().empty()) {
      serve_thread_.join();
      FAIL() << "not listening: " << served_.get().error().message();
    }
    // Under either TLS setting, channel_ and all five stubs stay null.
    if (setup.tls.enabled || setup.general_tls.enabled) return;  // the test makes its own channel
    // One insecure channel is shared by all five stubs.
    channel_ = grpc::CreateChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials());
    events_ = tarnix::v1::EventService::NewStub(channel_);
    approvals_ = tarnix::v1::ApprovalService::NewStub(channel_);
    endpoints_rpc_ = tarnix::v1::EndpointInventoryService::NewStub(channel_);
    inventory_ = tarnix::v1::InventoryService::NewStub(channel_);
    policy_ = tarnix::v1::PolicyService::NewStub(channel_);
  }

  // Ends serving and gives back ServeGRPC's result.
  base::Status Stop() {
    // Joinability guards the single allowed served_.get(): after one Stop the thread is joined, so
    // a second Stop returns OK without touching the future.
    if (!serve_thread_.joinable()) return base::OkStatus();
    serving_.Cancel();
    serve_thread_.join();
    return served_.get();
  }

  // A client context with a deadline (and the service token when asked).
  static std::unique_ptr<grpc::ClientContext> Call(base::Duration timeout = 10s, bool token = false) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    // The deadline follows the system clock, not clock_, so moving the manual clock never shortens
    // or lengthens a call.
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    if (token) ctx->AddMetadata("authorization", std::string("Bearer ") + kServiceToken);
    return ctx;
  }

  // A REST request through the router with the daemon's local identity.
  httpserver::Response Rest(const std::string& method, const std::string& target) {
    // If parsing fails, the test records a failure and the call goes on with a default Request.
    auto made = httpserver::Request::Make(method, target);
    EXPECT_TRUE(made.ok());
    httpserver::Request req = made.ok() ? std::move(*made) : httpserver::Request();
    req.host = "127.0.0.1:3000";
    req.remote_addr = "127.0.0.1:5555";
    auth::WithLocalSubject(req, "local", "", {"admin"});
    httpserver::Response res;
    cp_->Handler()(req, res);
    // The deferred callable is moved out of res before it runs, then runs to completion on the
    // calling thread, so Rest returns the finished response.
    if (res.deferred) {  // as the server would, off the request threads
      auto work = std::move(res.deferred);
      work(res);
    }
    return res;
  }

  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = db_->Pool().Exec(base::Context(), sql, args...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  template <typename... Args>
  int64_t Int(std::string_view sql, const Args&... args) {
    auto row = db_->Pool().QueryRow(base::Context(), sql, args...);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    // On a query error the failure is recorded and -1 comes back, as Text returns an empty string.
    return row.ok() ? row->Int64(0) : -1;
  }
  template <typename... Args>
  std::string Text(std::string_view sql, const Args&... args) {
    auto row = db_->Pool().QueryRow(base::Context(), sql, args...);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().message();
    return row.ok() ? row->Text(0) : "";
  }

  // Every logger writes into the shared capturing sink, so tests can inspect what the server and
  // stores logged.
  base::Logger Logger() const { return base::Logger(log_); }

  // Declared first: everything below uses the database, which closes last.
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
  // A fixed start time shared by the stores, the bus and the server; time moves only when a test
  // advances it.
  base::ManualClock clock_{base::Time::FromCivil(2026, 1, 2, 3, 4, 5)};
  std::shared_ptr<events::Recorder> recorder_;  // the SQLite recorder unless a rig sets one before Start
  std::shared_ptr<postgres::DB> pg_;            // the server database: none unless a rig sets it (pg_test_util.h)
  std::shared_ptr<rules::Engine> rules_;        // none unless a rig sets it
  std::shared_ptr<graph::Engine> graph_;
  std::shared_ptr<session::Manager> sessions_;
  std::shared_ptr<approvals::InProcBus> bus_;
  std::shared_ptr<approvals::Workflow> workflow_;
  std::shared_ptr<endpointinventory::Store> endpoints_;
  // Declared after the stores and engines, so it is destroyed before them; the destructor's Stop
  // has already ended serving by then.
  std::unique_ptr<Server> cp_;
  base::Context serving_;
  std::future<base::Status> served_;
  // The destructor body joins this thread through Stop before members are destroyed; a std::thread
  // still joinable at destruction calls std::terminate.
  std::thread serve_thread_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tarnix::v1::EventService::Stub> events_;
  std::unique_ptr<tarnix::v1::ApprovalService::Stub> approvals_;
  std::unique_ptr<tarnix::v1::EndpointInventoryService::Stub> endpoints_rpc_;
  std::unique_ptr<tarnix::v1::InventoryService::Stub> inventory_;
  std::unique_ptr<tarnix::v1::PolicyService::Stub> policy_;
};

}  // namespace orvel::controlplane::testing
