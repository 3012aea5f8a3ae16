// The agents endpoints and the collector with a server database.
#include <gtest/gtest.h>

#include <thread>

#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/pg_rest_test_util.h"

namespace orvel::controlplane::testing {
namespace {

using AgentsPGTest = PGRestTest;

// The shared secret that registration tests configure on the rig and then send in X-Agent-Secret.
constexpr const char* kSecret = "reg-secret-1";

// "2026-03-04T12:00:00Z" less `seconds`, as the rig's clock reads it.
std::string Ago(int seconds) {
  // The rig's clock starts at this fixed instant, so Ago(0) is the server's now and Ago(120) is
  // two minutes before it. This keeps the computed statuses deterministic.
  return base::Time::FromCivil(2026, 3, 4, 12, 0, 0).Add(-std::chrono::seconds(seconds)).FormatRFC3339Nano();
}

TEST_F(AgentsPGTest, TheListShowsLiveAgentsWithTheirComputedStatus) {
  const std::string a1 = "a1000000-0000-4000-8000-000000000001", a2 = "a1000000-0000-4000-8000-000000000002",
                    a3 = "a1000000-0000-4000-8000-000000000003", gone = "a1000000-0000-4000-8000-000000000004";
  // Three live agents with different report ages: 30 s gives online, 120 s gives degraded and 301
  // s gives offline. quiet and silent share a first-seen time, and quiet is also blocked.
  pg_db_.Exec(
      "INSERT INTO agents (id, tenant_id, name, kind, hostname, classification, first_seen_at, last_seen_at, "
      "blocked_at, created_at) VALUES "
      "($1, $4, 'recent', 'agent', 'wks-1', 'suspicious', $5, $6, NULL, $5), "
      "($2, $4, 'quiet', 'sensor', NULL, 'shadow_agent', $7, $8, $9, $7), "
      "($3, $4, 'silent', 'gateway', NULL, 'malicious', $7, $10, NULL, $7)",
      {a1, a2, a3, kTenant, "2026-03-04T10:00:00.25Z", Ago(30), "2026-03-01T00:00:00Z", Ago(120), Ago(60), Ago(301)});
  // A tombstoned agent, which the list must leave out.
  pg_db_.Exec(
      "INSERT INTO agents (id, tenant_id, name, kind, first_seen_at, tombstoned_at) VALUES ($1, $2, 'gone', 'agent', "
      "$3, $3)",
      {gone, kTenant, "2026-03-04T11:00:00Z"});
  Start();
  auto res = Call("GET", std::string("/api/v1/agents?tenant_id=") + kTenant);
  ASSERT_EQ(res.status, 200) << res.body;
  base::Json list = Body(res);
  // Four rows come back: the rig's own agent plus the three live seeds, with the tombstoned one
  // hidden.
  ASSERT_EQ(list.size(), 4u) << res.body;  // the seeded one, never seen, has the newest first-seen time
  EXPECT_EQ(list[0]["id"], PGAgentOf(kTenant));
  EXPECT_EQ(list[0]["status"], "offline");
  EXPECT_EQ(list[0]["last_seen_at"], nullptr);
  // The whole object is compared to pin every key and the null/empty forms. A NULL version reads
  // as "", and an unblocked agent has blocked_at null.
  EXPECT_EQ(list[1], (base::Json{{"blocked_at", nullptr},
                                 {"classification", "suspicious"},
                                 {"created_at", "2026-03-04T10:00:00.25Z"},
                                 {"first_seen_at", "2026-03-04T10:00:00.25Z"},
                                 {"hostname", "wks-1"},
                                 {"id", a1},
                                 {"kind", "agent"},
                                 {"last_seen_at", Ago(30)},
                                 {"name", "recent"},
                                 {"status", "online"},
                                 {"tenant_id", kTenant},
                                 {"version", ""}}));
  EXPECT_EQ(list[2]["id"], a2);  // equal first-seen times: newest last seen first
  EXPECT_EQ(list[2]["status"], "degraded");
  EXPECT_EQ(list[2]["blocked_at"], Ago(60));
  // silent was last seen 301 seconds ago, one second past the 5-minute limit.
  EXPECT_EQ(list[3]["status"], "offline");

  // Without a tenant_id the filter spans every tenant the caller may see, and only silent is
  // malicious.
  EXPECT_EQ(Body(Call("GET", "/api/v1/agents?classification=malicious"))[0]["id"], a3);
  // The limit of 1 is kept, and the negative offset does not fail the request.
  EXPECT_EQ(Body(Call("GET", "/api/v1/agents?limit=1&offset=-3")).size(), 1u);
  // The other tenant holds only the rig's agent for it.
  EXPECT_EQ(Body(Call("GET", std::string("/api/v1/agents?tenant_id=") + kDemoTenant)).size(), 1u);
  // An unknown classification is refused before any query. A tenant that is not a UUID reaches
  // Postgres and fails the statement, so it answers 500.
  ExpectAnswers([this](auto&&... a) { return Call(a...); },
                {{"GET", "/api/v1/agents?classification=friendly", "", 400,
                  "classification must be one of: enterprise_managed, shadow_agent, suspicious, malicious"},
                 {"GET", "/api/v1/agents?tenant_id=not-a-tenant", "", 500, "database query failed"}});
}

TEST_F(AgentsPGTest, RegistrationUpsertsOneAgentPerTenantNameAndKind) {
  agent_secret_ = kSecret;
  agent_tenant_ = kTenant;
  Start();
  const std::vector<httpclient::Header> secret{{"X-Agent-Secret", kSecret}};
  // The body names the other tenant, and the stored row must still carry kTenant.
  auto res = Call("POST", "/api/v1/agents/register",
                  R"({"name":"wks-agent","kind":"agent","hostname":"wks-7","version":"1.0","tenant_id":")" +
                      std::string(kDemoTenant) + "\"}",
                  secret);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = Body(res)["id"];
  // last_seen_at must equal the clock's now, and the upsert must set status online and
  // classification enterprise_managed.
  EXPECT_EQ(pg_db_.Query("SELECT tenant_id::text, hostname, version, status, classification, last_seen_at = $2 "
                         "FROM agents WHERE id = $1",
                         {id, Ago(0)})
                .rows.at(0),
            (postgres::Row{kTenant, "wks-7", "1.0", "online", "enterprise_managed", "t"}));
  EXPECT_EQ(pg_db_.Column("SELECT action || ' ' || resource_id || ' ' || (payload->>'hostname') FROM audit_events"),
            std::vector<std::string>{"agent.registered " + id + " wks-7"});

  // Tombstoned since; registering again revives it, keeping the host name
  // and version when the new ones are empty.
  pg_db_.Exec("UPDATE agents SET tombstoned_at = now(), status = 'offline' WHERE id = $1", {id});
  // One minute later, the same name and kind without hostname or version must revive the row in
  // place.
  clock_.Advance(std::chrono::minutes(1));
  res = Call("POST", "/api/v1/agents/register", R"({"name":"wks-agent","kind":"agent"})", secret);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Body(res)["id"], id);
  // count(*) OVER () proves there is still a single wks-agent row, and the old hostname and
  // version survive through COALESCE.
  EXPECT_EQ(pg_db_.Query("SELECT hostname, version, status, tombstoned_at IS NULL, count(*) OVER () FROM agents "
                         "WHERE name = 'wks-agent'")
                .rows.at(0),
            (postgres::Row{"wks-7", "1.0", "online", "t", "1"}));
  // Another kind is another agent.
  res = Call("POST", "/api/v1/agents/register", R"({"name":"wks-agent","kind":"sensor"})", secret);
  ASSERT_EQ(res.status, 200);
  // The unique key includes kind, so a sensor with the same name gets its own id.
  EXPECT_NE(Body(res)["id"], id);
}

TEST_F(AgentsPGTest, AFailedRegistrationIsNeverAnsweredAsSuccess) {
  agent_secret_ = kSecret;
  // The UUID check passes, so the failure comes from the database.
  agent_tenant_ = "0e000000-0000-4000-8000-00000000dead";  // a UUID, but no such tenant: the insert is refused
  Start();
  auto res = Call("POST", "/api/v1/agents/register", R"({"name":"n","kind":"agent"})", {{"X-Agent-Secret", kSecret}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, ErrorBody("register failed"));
  EXPECT_TRUE((log_->Count("control-plane: agent register upsert failed") > 0));
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM agents WHERE name = 'n'"), "0");
  // A failed upsert records no audit event either.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM audit_events"), "0");
}

TEST_F(AgentsPGTest, PromoteAndBlockChangeOneAgentOfTheScope) {
  const std::string mine = PGAgentOf(kTenant), theirs = PGAgentOf(kDemoTenant);
  // Every agent starts tombstoned, blocked and malicious, so the test can see which fields each
  // action clears.
  pg_db_.Exec("UPDATE agents SET tombstoned_at = now(), blocked_at = now(), classification = 'malicious'");
  // The caller is scoped to kTenant, so the other tenant's agent is out of reach.
  Start({.claimed_tenant = kTenant});
  // The other tenant's agent answers 404, not 403. A non-UUID id fails the statement and answers
  // 500.
  ExpectAnswers([this](auto&&... a) { return Call(a...); },
                {{"POST", "/api/v1/agents/" + mine + "/promote", "", 200,
                  R"({"classification":"enterprise_managed","id":")" + mine + R"(","status":"promoted"})"},
                 {"POST", "/api/v1/agents/" + theirs + "/promote", "", 404, "agent not found"},
                 {"POST", "/api/v1/agents/" + theirs + "/block", "{}", 404, "agent not found"},
                 {"POST", "/api/v1/agents/not-a-uuid/block", "{}", 500, "block failed"},
                 {"POST", "/api/v1/agents/not-a-uuid/promote", "", 500, "promote failed"}});
  EXPECT_EQ(pg_db_.Query("SELECT classification, blocked_at IS NULL, tombstoned_at IS NULL FROM agents WHERE id = $1",
                         {mine})
                .rows.at(0),
            (postgres::Row{"enterprise_managed", "t", "t"}));
  // The refused actions left the other tenant's row untouched.
  EXPECT_EQ(pg_db_.Text("SELECT classification FROM agents WHERE id = $1", {theirs}), "malicious");

  auto res = Call("POST", "/api/v1/agents/" + mine + "/block", R"({"reason":"exfiltration"})");
  EXPECT_EQ(res.body, R"({"id":")" + mine + R"(","status":"blocked"})" "\n");
  // blocked_at is the clock's now, the same instant Ago(0) names.
  EXPECT_EQ(pg_db_.Text("SELECT blocked_at FROM agents WHERE id = $1", {mine}), "2026-03-04 12:00:00+00");
  // The promote audit has no payload, so its reason shows as "-". The block audit keeps the body's
  // reason.
  EXPECT_EQ(pg_db_.Column("SELECT action || ' ' || COALESCE(payload->>'reason', '-') FROM audit_events ORDER BY "
                          "action DESC"),
            (std::vector<std::string>{"agent.promoted -", "agent.blocked exfiltration"}));
}

TEST_F(AgentsPGTest, BulkActionsReportEachIdentifierAndCountOnlyChangedRows) {
  const std::string mine = PGAgentOf(kTenant), theirs = PGAgentOf(kDemoTenant);
  const std::string unknown = "a1000000-0000-4000-8000-0000000000ff";
  Start();
  // Without a claimed tenant the action may touch any tenant, so mine and theirs both change.
  auto res = Call("POST", "/api/v1/agents/bulk",
                  R"({"action":"block","ids":[")" + mine + R"(","bogus",")" + unknown + R"(",")" + theirs + R"("]})");
  ASSERT_EQ(res.status, 200) << res.body;
  base::Json body = Body(res);
  EXPECT_EQ(body["action"], "block");
  EXPECT_EQ(body["updated"], 2);
  ASSERT_EQ(body["results"].size(), 4u);
  EXPECT_EQ(body["results"][0], (base::Json{{"id", mine}, {"status", "ok"}}));
  EXPECT_EQ(body["results"][1]["status"], "error");  // the statement failed: never counted as done
  // The error entry carries the database's message for the rejected id.
  EXPECT_NE(body["results"][1]["error"].get<std::string>().find("invalid input syntax for type uuid"),
            std::string::npos);
  EXPECT_EQ(body["results"][2], (base::Json{{"id", unknown}, {"status", "not_found"}}));
  EXPECT_EQ(body["results"][3]["status"], "ok");
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM agents WHERE blocked_at IS NOT NULL"), "2");
  // Audit rows need a tenant: the local identity has none.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM audit_events"), "0");

  // Scoped to kTenant, the other tenant's id now matches nothing and is not counted.
  Start({.claimed_tenant = kTenant});
  res = Call("POST", "/api/v1/agents/bulk", R"({"action":"promote","ids":[")" + mine + R"(",")" + theirs + R"("]})");
  EXPECT_EQ(Body(res)["updated"], 1);
  // Exactly one audit row, for the promoted agent of the scope, with bulk true.
  EXPECT_EQ(pg_db_.Column("SELECT action || ' ' || (payload->>'bulk') || ' ' || tenant_id FROM audit_events"),
            std::vector<std::string>{std::string("agent.promoted true ") + kTenant});
}

TEST_F(AgentsPGTest, TheCollectorTombstonesAgentsSilentLongerThanStaleAfter) {
  // stale is 16 minutes silent. blocked is an hour silent but spared by its block. fresh is 14
  // minutes silent, just inside the default limit.
  const std::string stale = PGAgentOf(kTenant), blocked = PGAgentOf(kDemoTenant);
  const std::string fresh = "a1000000-0000-4000-8000-000000000010";
  pg_db_.SeedAgent(fresh, kTenant, "fresh");
  pg_db_.Exec("UPDATE agents SET last_seen_at = $2 WHERE id = $1", {stale, Ago(16 * 60)});
  pg_db_.Exec("UPDATE agents SET last_seen_at = $2, blocked_at = $2 WHERE id = $1", {blocked, Ago(3600)});
  pg_db_.Exec("UPDATE agents SET last_seen_at = $2 WHERE id = $1", {fresh, Ago(14 * 60)});
  Start();

  // The first sweep runs at once (the default 15 minutes), then one per interval.
  base::Context ctx = base::Context::WithCancel(base::Context());
  // An hour-long interval means only the initial sweep can run before the test cancels.
  std::thread gc([&] { EXPECT_TRUE(cp_->RunAgentGC(ctx, {.interval = std::chrono::hours(1)}).ok()); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Wait, for at most 20 seconds, for the sweep's log line instead of sleeping a fixed time. Then
  // cancel and join so the collector has stopped before anything is checked.
  while (!(log_->Count("agent-gc: tombstoned stale agents") > 0) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx.Cancel();
  gc.join();
  EXPECT_EQ(pg_db_.Column("SELECT id::text FROM agents WHERE tombstoned_at IS NOT NULL"),
            std::vector<std::string>{stale});
  // The tombstone time is the clock's now, not the database's.
  EXPECT_EQ(pg_db_.Text("SELECT tombstoned_at FROM agents WHERE id = $1", {stale}), "2026-03-04 12:00:00+00");
  EXPECT_TRUE((log_->Count("agent-gc: stopping") > 0));
  // The rig's two agents and fresh are the live ones left, and stale is gone from the list.
  EXPECT_EQ(Body(Call("GET", "/api/v1/agents")).size(), 2u);  // the tombstoned one is hidden

  // Two more minutes: the fresh one has been silent for 16 minutes too.
  clock_.Advance(std::chrono::minutes(2));
  // Called directly with the same limit. fresh now counts as 16 minutes silent, and blocked is
  // still spared.
  auto swept = cp_->SweepStaleAgents(base::Context(), std::chrono::minutes(15));
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(pg_db_.Text("SELECT tombstoned_at IS NOT NULL FROM agents WHERE id = $1", {fresh}), "t");

  // A failing sweep is an error of its own, logged by the collector.
  pg_db_.Exec("ALTER TABLE agents RENAME COLUMN tombstoned_at TO gone_at");
  swept = cp_->SweepStaleAgents(base::Context(), std::chrono::minutes(15));
  ASSERT_FALSE(swept.ok());
  EXPECT_EQ(swept.error().message().rfind("agent-gc: sweep: ERROR: column \"tombstoned_at\" does not exist", 0), 0u)
      << swept.error().message();
}

}  // namespace
}  // namespace orvel::controlplane::testing
