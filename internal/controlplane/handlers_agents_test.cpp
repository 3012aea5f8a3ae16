/*
 * Exercises the agent REST routes through the shared RestTest fixture, which starts the control
 * plane, sends HTTP calls, and reads back its SQLite rows and log. Each test seeds rows or
 * settings, then calls Start so the server runs with them, and checks status codes and exact JSON
 * bodies. Which error comes back when a request is wrong in more than one way shows the order of
 * checks inside each handler. The agents table starts with two rows, one of them the demo
 * tenant's, so the counts here run two higher than the rows a test inserts.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_test_util.h"

namespace orvel::controlplane::testing {
namespace {

using RestAgentsTest = RestTest;

// The list orders rows by last sighting as an instant, newest first, not as text. d-1 was seen
// half a second after d-2, so it comes first even though the two timestamps are stored in
// different forms.
TEST_F(RestAgentsTest, TheListReadsTheAgentsTable) {
  // Demo agents: seen at two times in two forms, the older one written in
  // SQLite's form (which sorts after the other as text).
  Exec(
      "INSERT INTO agents (id, tenant_id, name, kind, hostname, version, status, last_seen_at, created_at) VALUES "
      "('d-1', ?, 'cursor', 'agent', 'wks-1', '1.2', 'online', '2026-03-04T11:59:59.5Z', '2026-03-01 08:00:00'), "
      "('d-2', ?, 'claude', 'sensor', NULL, NULL, 'offline', '2026-03-04 11:59:59', '2026-03-01T08:00:00Z')",
      kDemoTenant, kDemoTenant);
  Start();
  // The classification parameter does not narrow this list: all three demo rows come back, and d-1
  // among them is classified as shadow_agent.
  auto res = Call("GET", std::string("/api/v1/agents?classification=malicious&tenant_id=") + kDemoTenant);
  ASSERT_EQ(res.status, 200);
  base::Json list = Body(res);
  ASSERT_EQ(list.size(), 3u) << res.body;
  // A created_at stored in SQLite's space-separated form comes back in RFC 3339 form, and
  // first_seen_at repeats created_at. A last_seen_at already stored in RFC 3339 form keeps its
  // fractional second.
  EXPECT_EQ(list[0], (base::Json{{"blocked_at", nullptr},
                                 {"classification", "shadow_agent"},
                                 {"created_at", "2026-03-01T08:00:00Z"},
                                 {"first_seen_at", "2026-03-01T08:00:00Z"},
                                 {"hostname", "wks-1"},
                                 {"id", "d-1"},
                                 {"kind", "agent"},
                                 {"last_seen_at", "2026-03-04T11:59:59.5Z"},
                                 {"name", "cursor"},
                                 {"status", "online"},
                                 {"tenant_id", kDemoTenant},
                                 {"version", "1.2"}}));
  EXPECT_EQ(list[1]["id"], "d-2");
  // A NULL hostname is written as an empty string rather than as null.
  EXPECT_EQ(list[1]["hostname"], "");
  EXPECT_EQ(list[2]["id"], AgentOf(kDemoTenant));  // never seen: last
  EXPECT_EQ(list[2]["last_seen_at"], nullptr);
  // Without tenant_id the list spans all tenants: the two inserted rows plus the two the table
  // started with.
  EXPECT_EQ(Body(Call("GET", "/api/v1/agents")).size(), 4u);
  // The rows run d-1, d-2, then the never-seen agent, so offset 1 skips d-1 and limit 1 keeps only
  // d-2.
  EXPECT_EQ(Body(Call("GET", "/api/v1/agents?limit=1&offset=1"))[0]["id"], "d-2");
  // A tenant with no agents gets an empty JSON array, not null, followed by the newline that every
  // body ends with.
  EXPECT_EQ(Call("GET", "/api/v1/agents?tenant_id=22222222-2222-2222-2222-222222222222").body, "[]\n");

  // With neither the SQLite handle nor a server database there is nothing to read, so the list is
  // empty rather than an error.
  Start({.attach_sqlite = false});
  EXPECT_EQ(Call("GET", "/api/v1/agents").body, "[]\n");
}

// Promote and block give the missing-database answer before looking at their body, so even a
// non-JSON block body gets 503. Bulk validates its body first and answers 400 for any malformed
// one.
TEST_F(RestAgentsTest, ActionsNeedAServerDatabaseAfterTheirChecks) {
  Start();
  std::string ids101 = "[";
  // Builds ["0","1",...,"100"], which is 101 ids, one past the per-call maximum.
  for (int i = 0; i < 101; ++i) ids101 += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  ids101 += "]";
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // For bulk, ids must be an array of strings and action a single string. An empty or absent ids
  // array fails the same non-empty check.
  for (const Case& c : std::vector<Case>{
           {"/api/v1/agents/a-1/promote", "", 503, "database not configured"},
           {"/api/v1/agents/a-1/block", R"({"reason":"x"})", 503, "database not configured"},
           {"/api/v1/agents/a-1/block", "not json", 503, "database not configured"},
           {"/api/v1/agents/bulk", R"({"action":"block","ids":["a-1"]})", 503, "database not configured"},
           {"/api/v1/agents/bulk", "", 400, "invalid request body"},
           {"/api/v1/agents/bulk", R"({"action":"block","ids":"a-1"})", 400, "invalid request body"},
           {"/api/v1/agents/bulk", R"({"action":"block","ids":[1]})", 400, "invalid request body"},
           {"/api/v1/agents/bulk", R"({"action":["block"],"ids":["a"]})", 400, "invalid request body"},
           {"/api/v1/agents/bulk", R"({"action":"delete","ids":["a-1"]})", 400, "action must be 'promote' or 'block'"},
           {"/api/v1/agents/bulk", R"({"action":"promote","ids":[]})", 400, "ids must be a non-empty array"},
           {"/api/v1/agents/bulk", R"({"action":"promote"})", 400, "ids must be a non-empty array"},
           {"/api/v1/agents/bulk", R"({"action":"promote","ids":)" + ids101 + "}", 400,
            "too many ids; max is 100 per call"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    auto res = Call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
  }

  // In production mode every agent route, read or write, refuses a caller without a tenant claim
  // before any other check, so the same 403 comes back whatever the body.
  Start({.production = true});
  for (std::string path :
       {"/api/v1/agents", "/api/v1/agents/a-1/promote", "/api/v1/agents/a-1/block", "/api/v1/agents/bulk"}) {
    auto res = Call(path == "/api/v1/agents" ? "GET" : "POST", path, "{}");
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "{\"error\":\"authenticated tenant claim is required\"}\n") << path;
  }
}

// Registration checks run in this order: secret configured, tenant setting present, tenant setting
// a UUID, header secret, body, then storage.
TEST_F(RestAgentsTest, RegistrationChecksItsSettingsSecretAndBody) {
  Start();
  auto off = Call("POST", "/api/v1/agents/register", R"({"name":"n","kind":"agent"})", {{"X-Agent-Secret", "x"}});
  // With no shared secret configured the route answers 404 whatever header is sent.
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "{\"error\":\"agent registration is not enabled on this deployment\"}\n");

  agent_secret_ = "s3cret";
  Start();
  // A secret without agent_tenant_id answers 503 before the header is checked; this call sends no
  // header at all.
  auto no_tenant = Call("POST", "/api/v1/agents/register", "{}");
  EXPECT_EQ(no_tenant.status, 503);
  EXPECT_EQ(no_tenant.body, "{\"error\":\"agent registration is misconfigured: agent_tenant_id is required\"}\n");
  EXPECT_TRUE(
      log_->Find("control-plane: agent_shared_secret is set but agent_tenant_id is empty — registration "
                 "refused (security pre-review H-tenant-self-reg)"));
  agent_tenant_ = "tenant-1";
  Start();
  // A tenant setting that is not a UUID is refused, and the setting is logged under the value key.
  auto not_uuid = Call("POST", "/api/v1/agents/register", "{}", {{"X-Agent-Secret", "s3cret"}});
  EXPECT_EQ(not_uuid.body, "{\"error\":\"agent registration is misconfigured: agent_tenant_id must be a UUID\"}\n");
  EXPECT_EQ(log_->Find("control-plane: agent_tenant_id is not a UUID — registration refused")->Find("value")->Text(),
            "tenant-1");

  agent_tenant_ = kTenant;
  Start();
  struct Case {
    std::string secret, body;
    int status;
    std::string error;
  };
  const std::string ok = R"({"name":"n","kind":"agent","hostname":"h","version":"1"})";
  // The header must equal the configured secret exactly: longer, shorter and differently cased
  // values all get 401, and only then is the body checked. The name must be a JSON string and kind
  // is case-sensitive. A valid body still ends at 503 because there is no database to store it.
  for (const Case& c : std::vector<Case>{
           {"", ok, 401, "invalid or missing X-Agent-Secret"},
           {"s3cret!", ok, 401, "invalid or missing X-Agent-Secret"},
           {"s3cre", ok, 401, "invalid or missing X-Agent-Secret"},
           {"S3cret", ok, 401, "invalid or missing X-Agent-Secret"},
           {"s3cret", "", 400, "invalid JSON body"},
           {"s3cret", R"({"name":1,"kind":"agent"})", 400, "invalid JSON body"},
           {"s3cret", R"({"kind":"agent"})", 400, "name and kind are required"},
           {"s3cret", R"({"name":"n","kind":"Agent"})", 400, "kind must be one of: gateway, agent, sensor, cortex"},
           {"s3cret", ok, 503, "database unavailable"},
       }) {
    SCOPED_TRACE(c.secret + " " + c.body);
    auto res = Call("POST", "/api/v1/agents/register", c.body,
                    c.secret.empty() ? std::vector<httpclient::Header>{}
                                     : std::vector<httpclient::Header>{{"X-Agent-Secret", c.secret}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // The warning about an ignored body tenant_id only appears once a body carries one, since the
  // server uses the configured tenant instead.
  EXPECT_FALSE(log_->Find("control-plane: agent register body tenant_id ignored — server stamps from agent_tenant_id"));
  Call("POST", "/api/v1/agents/register", R"({"tenant_id":"other","name":"n","kind":"agent"})",
       {{"X-Agent-Secret", "s3cret"}});
  auto ignored =
      log_->Find("control-plane: agent register body tenant_id ignored — server stamps from agent_tenant_id");
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->Find("body_tenant_id")->Text(), "other");
  // The table still holds only its two starting rows, so none of these registrations stored an
  // agent.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM agents"), std::vector<std::string>{"2"});
}

TEST_F(RestAgentsTest, TheCollectorIsSkippedWithoutAServerDatabase) {
  Start();
  // RunAgentGC has to return on its own under an uncancelled context: it logs the skip exactly
  // once and never logs a start.
  base::Context ctx = base::Context::WithCancel(base::Context());  // never cancelled: it must return by itself
  EXPECT_TRUE(cp_->RunAgentGC(ctx, {}).ok());
  EXPECT_EQ(log_->Count("agent-gc: skipped (no database configured)"), 1u);
  EXPECT_FALSE(log_->Find("agent-gc: starting"));
}

}  // namespace
}  // namespace orvel::controlplane::testing
