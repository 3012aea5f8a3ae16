/*
 * Drives the dashboard summary over SQLite step by step. An empty database gives all zeros. Then
 * rows of two tenants, endpoint-inventory reports and host presence notes are added, and the exact
 * counters are checked with a tenant and without one. It then checks three more things: the two
 * server lists stay empty without a server database, a server without a SQLite pool still answers
 * zeros, and production refuses all three routes without a tenant claim.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_test_util.h"
#include "internal/endpointinventory/sqlite_store.h"

namespace orvel::controlplane::testing {
namespace {

using RestDashboardTest = RestTest;

// The summary with every counter zero, keys in ascending order and ending in the handlers' line
// feed; bodies are compared byte for byte.
constexpr const char* kZeros =
    "{\"active_sessions\":0,\"agents\":0,\"alerts\":0,\"detections_24h\":0,\"events\":0,\"pending_approvals\":0,"
    "\"recent_incidents\":0,\"server_count\":0,\"total_agents\":0,\"unhealthy_agents\":0}\n";

TEST_F(RestDashboardTest, TheSummaryCountsOverSQLite) {
  Start();
  // Nothing recorded yet: with SQLite attached but empty and no hosts known, each count is zero.
  EXPECT_EQ(Call("GET", std::string("/api/v1/dashboard/summary?tenant_id=") + kTenant).body, kZeros);

  const base::Time now = clock_.Now();
  // Records a deny detection of `tenant` and `severity`, created `ago` before the test clock's
  // now; a failing ASSERT inside the lambda only returns from the lambda.
  auto detection = [&](const char* tenant, const char* severity, base::Duration ago) {
    events::DetectionRecord rec{.tenant_id = tenant,
                                .verdict = types::Verdict{.decision = "deny", .severity = severity},
                                .created_at = now.Add(-ago)};
    ASSERT_TRUE(recorder_->RecordDetection(base::Context(), rec).ok());
  };
  // Within the day for kTenant there are three detections: critical (2 h), medium (3 h) and
  // d-blank below, so detections_24h is 3; critical plus d-blank give alerts 2. The demo tenant's
  // high detection counts only without a tenant.
  detection(kTenant, "critical", std::chrono::hours(2));
  detection(kTenant, "medium", std::chrono::hours(3));
  detection(kTenant, "high", std::chrono::hours(25));  // older than a day
  detection(kDemoTenant, "high", std::chrono::hours(1));
  // SQLite's own time form, 30 minutes ago: earlier than the bound as text,
  // later as an instant.
  Exec("INSERT INTO detections (id, tenant_id, severity, created_at) VALUES ('d-blank', ?, 'high', ?)", kTenant,
       now.Add(-std::chrono::minutes(30)).FormatSQLite());
  // Only ready and initializing count as live, so active_sessions is 2; quarantined, closed and
  // error are left out.
  for (auto [id, state] : std::vector<std::pair<std::string, std::string>>{{"s-ready", "ready"},
                                                                           {"s-init", "initializing"},
                                                                           {"s-q", "quarantined"},
                                                                           {"s-closed", "closed"},
                                                                           {"s-error", "error"}}) {
    Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES (?, ?, ?, 'x', ?)", id, kTenant,
         AgentOf(kTenant), state);
  }
  // Pending approvals: one waiting, one past its expiry, one decided.
  for (auto [id, status, expires] : std::vector<std::tuple<std::string, std::string, base::Time>>{
           {"p-1", "pending", now.Add(std::chrono::minutes(3))},
           {"p-2", "pending", now.Add(-std::chrono::minutes(3))},
           {"p-3", "approved", now.Add(std::chrono::minutes(3))}}) {
    // Expiry is stored as RFC 3339 text and compared with now as an instant, so only p-1 counts as
    // pending.
    Exec("INSERT INTO approvals (id, tenant_id, status, expires_at) VALUES (?, ?, ?, ?)", id, kTenant, status,
         expires.FormatRFC3339Nano());
  }
  // One server per tenant: server_count is 1 for kTenant and 2 across tenants.
  Exec("INSERT INTO mcp_servers (id, tenant_id) VALUES ('m-1', ?), ('m-2', ?)", kTenant, kDemoTenant);

  // Two processes of one host seen 30 s ago: one agent; a host seen
  // 130 s ago is not counted.
  auto endpoints = std::shared_ptr<endpointinventory::Store>(endpointinventory::NewSQLiteStore(db_->Pool(), clock_));
  // Reports one host with `processes` processes, each first and last seen `ago` before now; hosts
  // are counted by distinct host id, so h-1's two processes make one agent.
  auto report = [&](const char* host, base::Duration ago, int processes) {
    endpointinventory::Report r{.tenant_id = kTenant, .host_id = host, .host_name = host, .host_os = "linux"};
    for (int i = 1; i <= processes; ++i) {
      r.processes.push_back(
          {.pid = i, .executable = "/usr/bin/claude", .first_seen = now.Add(-ago), .last_seen = now.Add(-ago)});
    }
    ASSERT_TRUE(endpoints->UpsertReport(base::Context(), r).ok());
  };
  report("h-1", std::chrono::seconds(30), 2);
  report("h-2", std::chrono::seconds(130), 1);
  // The summary reads this store on each request, so setting it after the reports are written is
  // enough.
  cp_->SetEndpointInventoryStore(endpoints);

  auto res = Call("GET", std::string("/api/v1/dashboard/summary?tenant_id=") + kTenant);
  ASSERT_EQ(res.status, 200);
  // recent_incidents and unhealthy_agents stay 0 because the SQLite path never sets them; agents
  // and total_agents both take the host count.
  EXPECT_EQ(res.body,
            "{\"active_sessions\":2,\"agents\":1,\"alerts\":2,\"detections_24h\":3,\"events\":3,"
            "\"pending_approvals\":1,\"recent_incidents\":0,\"server_count\":1,\"total_agents\":1,"
            "\"unhealthy_agents\":0}\n");
  // Without a tenant the counts cover every tenant, and no host counts.
  EXPECT_EQ(Body(Call("GET", "/api/v1/dashboard/summary")), (base::Json{{"active_sessions", 2},
                                                                        {"agents", 0},
                                                                        {"alerts", 3},
                                                                        {"detections_24h", 4},
                                                                        {"events", 4},
                                                                        {"pending_approvals", 1},
                                                                        {"recent_incidents", 0},
                                                                        {"server_count", 2},
                                                                        {"total_agents", 0},
                                                                        {"unhealthy_agents", 0}}));

  // Hosts of the presence table: one that reported 100 s ago counts (beside
  // the inventory's h-1, it is the larger number), one of 130 s ago does
  // not and is dropped.
  cp_->NoteHostPresence(kTenant, "h-3", now.Add(-std::chrono::seconds(100)));
  // h-3 and h-4 make the presence count 2, above the inventory's 1, so 2 becomes both agents and
  // total_agents. The expectations need the active-host window to take 100 s and leave out 130 s.
  cp_->NoteHostPresence(kTenant, "h-4", now.Add(-std::chrono::seconds(100)));
  cp_->NoteHostPresence(kTenant, "h-5", now.Add(-std::chrono::seconds(130)));
  base::Json summary = Body(Call("GET", std::string("/api/v1/dashboard/summary?tenant_id=") + kTenant));
  EXPECT_EQ(summary["agents"], 2);
  EXPECT_EQ(summary["total_agents"], 2);
  // A bound much wider than the summary's still gives 2, so h-5 was removed by the earlier count,
  // not merely skipped.
  EXPECT_EQ(cp_->ActiveHostCount(kTenant, now.Add(-std::chrono::hours(1))), 2);  // h-5 is gone

  // The server lists need a server database; over SQLite they answer empty lists with total 0, not
  // errors.
  EXPECT_EQ(Call("GET", "/api/v1/dashboard/risky-servers").body, "{\"servers\":[],\"total\":0}\n");
  EXPECT_EQ(Call("GET", "/api/v1/dashboard/changed-tools").body, "{\"tools\":[],\"total\":0}\n");

  // With no SQLite pool and no hosts nothing is counted, and the answer is still the full zero
  // object.
  Start({.attach_sqlite = false});
  EXPECT_EQ(Call("GET", "/api/v1/dashboard/summary").body, kZeros);

  // Production needs a tenant claim; without one, each route answers 403 before any store is read.
  Start({.production = true});
  for (std::string path :
       {"/api/v1/dashboard/summary", "/api/v1/dashboard/risky-servers", "/api/v1/dashboard/changed-tools"}) {
    auto refused = Call("GET", path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "{\"error\":\"authenticated tenant claim is required\"}\n") << path;
  }
}

}  // namespace
}  // namespace orvel::controlplane::testing
