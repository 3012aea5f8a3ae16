#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/controlplane/handlers_test_util.h"

namespace orvel::controlplane::testing {
namespace {

using RestSessionsTest = RestTest;
using RestGraphTest = RestTest;

TEST_F(RestSessionsTest, QuarantineOutlivesARestartOfTheManager) {
  // One session as the demo writes it (SQL), one through the manager.
  Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES ('s-demo', ?, ?, 'x', 'ready')",
       kDemoTenant, AgentOf(kDemoTenant));
  Start();
  mcp::Session own{.external_id = "e-1", .tenant_id = kTenant, .agent_id = AgentOf(kTenant), .transport = "http"};
  ASSERT_TRUE(sessions_->Create(base::Context(), own).ok());

  EXPECT_EQ(Call("GET", "/api/v1/sessions").body, "{\"sessions\":[],\"total\":0}\n");
  EXPECT_EQ(Call("GET", "/api/v1/sessions/s-demo").body, "{\"error\":\"session not found\"}\n");

  auto first = Call("POST", "/api/v1/sessions/s-demo/quarantine", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"session_id\":\"s-demo\",\"status\":\"quarantined\"}\n");
  EXPECT_EQ(Column("SELECT state || ' ' || quarantine_reason || ' ' || quarantined_at FROM sessions WHERE id = "
                   "'s-demo'"),
            std::vector<std::string>{"quarantined manual quarantine via admin API 2026-03-04T12:00:00Z"});
  // The local identity carries no tenant: no audit row.
  EXPECT_TRUE(Column("SELECT id FROM audit_events").empty());

  clock_.Advance(std::chrono::minutes(1));
  ASSERT_EQ(Call("POST", "/api/v1/sessions/" + own.id + "/quarantine", R"({"reason":"exfiltration","x":1})").status,
            200);
  ASSERT_EQ(Call("POST", "/api/v1/sessions/s-demo/quarantine", R"({"reason":"again"})").status, 200);
  EXPECT_EQ(Column("SELECT quarantine_reason || ' ' || quarantined_at FROM sessions WHERE id = 's-demo'"),
            std::vector<std::string>{"again 2026-03-04T12:01:00Z"});

  // A new manager over the same file (the daemon restarted) finds both
  // sessions quarantined.
  Start();
  for (const std::string& id : {std::string("s-demo"), own.id}) {
    auto got = sessions_->Get(base::Context(), id);
    ASSERT_TRUE(got.ok() && *got) << id;
    EXPECT_EQ((*got)->state, mcp::SessionState::kQuarantined) << id;
  }
  auto got = sessions_->Get(base::Context(), own.id);
  EXPECT_EQ((*got)->quarantine_reason, "exfiltration");

  struct Case {
    std::string id, body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"s-demo", "", 400, "invalid request body"},
           {"s-demo", "[]", 400, "invalid request body"},
           {"s-demo", R"({"reason":5})", 400, "invalid request body"},
           {"nope", "{}", 404, "session not found"},
       }) {
    SCOPED_TRACE(c.id + " " + c.body);
    auto res = Call("POST", "/api/v1/sessions/" + c.id + "/quarantine", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  auto warning = log_->Find("control-plane: quarantine session failed");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->Find("session")->Text(), "nope");
}

// A quarantine whose bound has passed before it starts (it waited for a
// thread behind other writers; here the bound is nil) still finds a stored
// session that memory does not hold: the lookup is a read. Its write fails
// (its bound has passed), so it is answered 503, not stored yet, and held;
// the daemon writes it on its own soon after.
TEST_F(RestSessionsTest, AQuarantineWhoseBoundHasPassedFindsAStoredSession) {
  Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES ('s-cold', ?, ?, 'x', 'ready')",
       kTenant, AgentOf(kTenant));
  Start({.db_write_wait = base::Duration::zero()});
  auto res = Call("POST", "/api/v1/sessions/s-cold/quarantine", R"({"reason":"late"})");
  // 503 as a rule; 200 when the daemon's own retry stored it before the
  // answer was given.
  ASSERT_TRUE(res.status == 503 || res.status == 200) << res.status << " " << res.body;
  if (res.status == 503) {
    EXPECT_NE(res.body.find("session quarantined but not stored yet ("), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("database is locked); it is stored as soon as the database can be written"),
              std::string::npos)
        << res.body;
  }
  auto held = sessions_->Get(base::Context(), "s-cold");
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_EQ((*held)->state, mcp::SessionState::kQuarantined);
  EXPECT_EQ(log_->Count("session: database persist failed"), 1u);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       Column("SELECT state FROM sessions WHERE id = 's-cold'") != std::vector<std::string>{"quarantined"} &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Column("SELECT state FROM sessions WHERE id = 's-cold'"), std::vector<std::string>{"quarantined"});
}

TEST_F(RestSessionsTest, TenantRules) {
  Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('s-1', ?, ?, 'x')", kTenant,
       AgentOf(kTenant));
  // A caller of another tenant cannot quarantine the session.
  Start({.claimed_tenant = kDemoTenant});
  auto other = Call("POST", "/api/v1/sessions/s-1/quarantine", "{}");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(Column("SELECT state FROM sessions"), std::vector<std::string>{"initializing"});
  // Its own tenant's caller can, and the audit row names the reason.
  Start({.claimed_tenant = kTenant});
  ASSERT_EQ(Call("POST", "/api/v1/sessions/s-1/quarantine", "null").status, 200);
  EXPECT_EQ(Column("SELECT tenant_id || ' ' || action || ' ' || resource_kind || ' ' || payload FROM audit_events"),
            std::vector<std::string>{std::string(kTenant) +
                                     " session.quarantined session {\"reason\":\"manual quarantine via admin API\"}"});

  Start({.production = true});
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/sessions"}, {"GET", "/api/v1/sessions/s-1"}, {"POST", "/api/v1/sessions/s-1/quarantine"}}) {
    auto res = Call(method, path, "{}");
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "{\"error\":\"authenticated tenant claim is required\"}\n") << path;
  }
}

TEST_F(RestGraphTest, SessionGraphAndAgentAnalysisFromStoredCalls) {
  for (const char* id : {"gs-old", "gs-1"}) {
    Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, ?)", id, kTenant,
         AgentOf(kTenant), id);
  }
  Start();
  const base::Time now = clock_.Now();
  auto record = [&](const char* session, const char* server, const char* tool, base::Time at) {
    ASSERT_TRUE(graph_
                    ->RecordCall(base::Context(), {.tenant_id = kTenant,
                                                   .agent_id = "ag-1",
                                                   .session_id = session,
                                                   .server_id = server,
                                                   .tool_name = tool,
                                                   .time = at})
                    .ok());
  };
  record("gs-old", "srv-a", "read", now.Add(-std::chrono::hours(48)));
  record("gs-1", "srv-a", "read", now.Add(-std::chrono::minutes(2)));
  record("gs-1", "srv-b", "send", now.Add(-std::chrono::minutes(1)));

  auto session = Call("GET", "/api/v1/graph/sessions/gs-1");
  ASSERT_EQ(session.status, 200);
  const base::Json graph = Body(session);
  ASSERT_FALSE(graph["edges"].empty()) << session.body;
  for (const auto& e : graph["edges"]) EXPECT_EQ(e["session_id"], "gs-1");
  std::set<std::string> nodes;
  for (const auto& n : graph["nodes"]) nodes.insert(n["id"].get<std::string>());
  EXPECT_TRUE(nodes.count("ag-1")) << session.body;
  EXPECT_EQ(Call("GET", "/api/v1/graph/sessions/none").body, "{\"nodes\":[],\"edges\":null}\n");

  auto signal = Body(Call("GET", "/api/v1/graph/agents/ag-1/analyze"));
  EXPECT_EQ(signal["total_sessions"], 2) << signal;
  EXPECT_EQ(signal["total_servers"], 2);
  EXPECT_GT(signal["risk_score"].get<double>(), 0);
  // Another tenant's caller gets the empty signal and empty lists.
  EXPECT_EQ(
      Body(Call("GET", "/api/v1/graph/agents/ag-1/analyze?tenant_id=" + std::string(kDemoTenant)))["total_sessions"],
      0);

  // The agent graph covers the last day unless `since` says otherwise.
  const size_t day = Body(Call("GET", "/api/v1/graph/agents/ag-1"))["edges"].size();
  const size_t all = Body(Call("GET", "/api/v1/graph/agents/ag-1?since=2026-03-01T00:00:00.5Z"))["edges"].size();
  EXPECT_GT(day, 0u);
  EXPECT_GT(all, day);
  EXPECT_EQ(Body(Call("GET", "/api/v1/graph/agents/ag-1?since=soon"))["edges"].size(), day);
  EXPECT_EQ(Body(Call("GET", "/api/v1/graph/agents/ag-1?since=2026-03-01%2000:00:00"))["edges"].size(), day);

  // After a restart the session graph comes from the store; the analysis
  // knows only what the new engine has seen.
  Start();
  auto stored = Body(Call("GET", "/api/v1/graph/sessions/gs-1"));
  EXPECT_EQ(stored["edges"].size(), graph["edges"].size());
  EXPECT_EQ(Call("GET", "/api/v1/graph/agents/ag-1/analyze").body,
            "{\"total_sessions\":0,\"total_servers\":0,\"repeated_lateral_movement\":false,"
            "\"cross_session_chain_depth\":0,\"risk_score\":0}\n");

  Start({.claimed_tenant = kDemoTenant});
  EXPECT_EQ(Call("GET", "/api/v1/graph/sessions/gs-1").body, "{\"nodes\":[],\"edges\":[]}\n");

  Start({.production = true});
  for (std::string path :
       {"/api/v1/graph/sessions/gs-1", "/api/v1/graph/agents/ag-1", "/api/v1/graph/agents/ag-1/analyze"}) {
    auto res = Call("GET", path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "{\"error\":\"authenticated tenant claim is required\"}\n") << path;
  }
}

}  // namespace
}  // namespace orvel::controlplane::testing
