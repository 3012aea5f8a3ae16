// The REST handlers' test rig: the control plane over a real SQLite file
// (migrated, two tenants and an agent each), with the daemon's engines
// built on that file, served on a loopback port behind the daemon's front
// door (the local identity: subject "local", role "admin", no tenant).
//
//   TEST_F(RestTest, Something) {
//     Start();
//     auto res = Call("POST", "/api/v1/sessions/s-1/quarantine", "{}");  // CSRF pair added
//     EXPECT_EQ(res.status, 200);
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/approvals/sqlite_store.h"
#include "internal/approvals/workflow.h"
#include "internal/auth/claims.h"
#include "internal/base/json.h"
#include "internal/controlplane/server.h"
#include "internal/controlplane/test_tenant.h"
#include "internal/events/sqlite_recorder.h"
#include "internal/graph/sqlite_store.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/session/sqlite_store.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::controlplane::testing {

inline constexpr const char* kDemoTenant = "11111111-1111-1111-1111-111111111111";

struct RigOptions {
  bool production = false;     // ORVEL_ENV=production
  bool attach_sqlite = true;   // SetSQLitePool
  std::string claimed_tenant;  // the front door's identity carries this tenant
  std::vector<std::string> roles = {"admin"};
  base::Duration db_write_wait = ServerOptions{}.db_write_wait;  // a request's writes' bound from its arrival
};

class RestTest : public ::testing::Test {
 protected:
  RestTest() : db_(sqlite::testing::OpenMigratedDB(dir_)), recorder_(events::NewSQLiteRecorder(db_->Pool(), clock_)) {
    for (const char* tenant : {kTenant, kDemoTenant}) {
      Exec("INSERT INTO tenants (id, name, slug) VALUES (?, ?, ?)", tenant, tenant, tenant);
      Exec("INSERT INTO agents (id, tenant_id, name, kind) VALUES (?, ?, 'agent', 'agent')", AgentOf(tenant), tenant);
    }
  }

  static std::string AgentOf(std::string_view tenant) { return "agent-" + std::string(tenant.substr(0, 4)); }

  // The engines over the file, then the control plane and its server. A
  // second Start builds everything anew over the same file (a restart).
  void Start(RigOptions o = {}) {
    http_.reset();
    cp_.reset();
    approvals_ = approvals::NewWorkflowWithBus(nullptr, nullptr, approvals::NewSQLiteStore(db_->Pool(), clock_),
                                               std::chrono::minutes(5), {.clock = &clock_});
    sessions_ = session::NewManagerWithStore(session::NewSQLiteStore(db_->Pool(), clock_),
                                             {.logger = base::Logger(log_), .clock = &clock_});
    graph_ = graph::NewEngineWithStore(graph::NewSQLiteStore(&db_->Pool(), &clock_),
                                       {.logger = base::Logger(log_), .clock = &clock_});
    config::ControlPlaneConfig cfg;
    cfg.auth.allowed_origins = DesktopAllowedOrigins();
    cfg.auth.agent_shared_secret = agent_secret_;
    cfg.auth.agent_tenant_id = agent_tenant_;
    ServerOptions opts;
    opts.logger = base::Logger(log_);
    opts.clock = &clock_;
    opts.env = o.production ? base::MapEnv({{"ORVEL_ENV", "production"}}) : base::MapEnv({});
    opts.access_log = [](std::string_view) {};
    opts.db_write_wait = o.db_write_wait;
    cp_ = New(cfg, nullptr, rules_, sessions_, approvals_, graph_, recorder_, pg_, opts);
    if (o.attach_sqlite) cp_->SetSQLitePool(&db_->Pool());
    http_ = std::make_unique<httpserver::testing::TestServer>(
        [this, o](httpserver::Request& req, httpserver::Response& res) {
          auth::WithLocalSubject(req, "local", o.claimed_tenant, o.roles);
          cp_->Handler()(req, res);
        });
  }

  // One request; a body-carrying method gets the CSRF cookie and header.
  httpclient::Response Call(const std::string& method, const std::string& path, std::string body = "",
                            std::vector<httpclient::Header> headers = {}) {
    if (method != "GET") {
      headers.push_back({"Cookie", "orvel_csrf=t0k"});
      headers.push_back({"X-CSRF-Token", "t0k"});
      headers.push_back({"Content-Type", "application/json"});
    }
    auto res = client_.Do({method, http_->url(path), std::move(headers), std::move(body)});
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : httpclient::Response{};
  }
  // The answer's body as JSON (null when it is not JSON).
  static base::Json Body(const httpclient::Response& res) { return base::ParseJson(res.body).value_or(nullptr); }

  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = db_->Pool().Exec(base::Context(), sql, args...);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // The first column of a query's rows as text.
  template <typename... Args>
  std::vector<std::string> Column(std::string_view sql, const Args&... args) {
    return sqlite::testing::TextColumn(db_->Pool().Query(base::Context(), sql, args...));
  }

  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
  base::ManualClock clock_{base::Time::FromCivil(2026, 3, 4, 12, 0, 0)};
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::string agent_secret_;  // registration off unless a test sets it before Start
  std::string agent_tenant_;
  std::shared_ptr<events::Recorder> recorder_;
  std::shared_ptr<postgres::DB> pg_;      // the server database: none unless a rig sets it (pg_test_util.h)
  std::shared_ptr<rules::Engine> rules_;  // none unless a rig sets it
  std::shared_ptr<approvals::Workflow> approvals_;
  std::shared_ptr<session::Manager> sessions_;
  std::shared_ptr<graph::Engine> graph_;
  std::unique_ptr<Server> cp_;
  std::unique_ptr<httpserver::testing::TestServer> http_;
  httpclient::Client client_{{.follow_redirects = false}};
};

}  // namespace orvel::controlplane::testing
