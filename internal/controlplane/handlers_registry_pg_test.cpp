// Servers, tools, diffs, policies and rules over a real PostgreSQL server
// database.
#include <gtest/gtest.h>

#include <string>

#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/pg_rest_test_util.h"
#include "internal/policy/rules/engine.h"
#include "internal/policy/rules/store.h"

namespace orvel::controlplane {
namespace {

using testing::kDemoTenant;
using testing::kTenant;

// The enabled rows of the server database's rules table, each with its id
// and decision: what the engine needs here to show that it reloaded.
class EnabledRules final : public rules::Store {
 public:
  // Shares ownership of the database handle, so the store keeps working for as long as the engine
  // holds it, even if the fixture drops its own reference.
  explicit EnabledRules(std::shared_ptr<postgres::DB> db) : db_(std::move(db)) {}
  // Reads the table fresh on every call, so each engine reload sees the latest enabled rows. A
  // failed query passes its error straight back to the engine instead of handing it an empty rule
  // list.
  base::Result<std::vector<rules::Rule>> LoadRules(const base::Context& ctx) override {
    // The WHERE clause drops disabled rows, which is why disabling a rule must lower the engine's
    // count. The `->>` operator yields the decision as text, or NULL when the action has no
    // decision member.
    auto rows = db_->Pool().Query(ctx, "SELECT id::text, action->>'decision' FROM rules WHERE enabled");
    if (!rows.ok()) return rows.error();
    std::vector<rules::Rule> out;
    for (const auto& r : rows->rows) {
      // Only the id and the decision come from the row. Name and priority are fixed, and enabled
      // is set to true because the query already returned enabled rows only. A NULL column becomes
      // an empty string.
      rules::Rule rule{.id = r[0].value_or(""), .name = "r", .enabled = true, .priority = 100};
      rule.action.decision = r[1].value_or("");
      // Fixed severity and source: the engine test below checks only the rule count and whether an
      // approval-capable rule exists.
      rule.severity = "medium";
      rule.source = "db";
      out.push_back(std::move(rule));
    }
    return out;
  }

 private:
  // Database handle that is queried on each load.
  std::shared_ptr<postgres::DB> db_;
};

// Adds helpers that create rows through the REST API or directly in SQL, and read stored rows back
// as JSON, so each test can compare the API's answers with what PostgreSQL actually holds.
class RegistryPGTest : public testing::PGRestTest {
 protected:
  // Creates a resource and returns its id. A status other than 201 fails the test but does not
  // stop it.
  std::string Post(const std::string& path, const std::string& body) {
    auto res = Call("POST", path, body);
    EXPECT_EQ(res.status, 201) << path << " " << body << ": " << res.body;
    // A missing or non-string id gives an empty string instead of throwing, so later lookups on it
    // fail as ordinary assertions.
    return Body(res)["id"].is_string() ? Body(res)["id"].get<std::string>() : "";
  }
  // The stored row of a table as JSON (fixed table names only).
  base::Json Row(std::string_view table, const std::string& id) {
    // to_jsonb(t) turns the whole row into one JSON object keyed by column name. When the query's
    // text does not parse as JSON, the result is a null Json.
    return base::ParseJson(
               pg_db_.Text("SELECT to_jsonb(t)::text FROM " + std::string(table) + " t WHERE id = $1", {id}))
        .value_or(nullptr);
  }
  // Inserts a server directly, bypassing the handlers, so no audit row is written and every other
  // column takes its default.
  std::string NewServer(const std::string& tenant, const std::string& name) {
    return pg_db_.Text("INSERT INTO mcp_servers (tenant_id, name) VALUES ($1, $2) RETURNING id::text", {tenant, name});
  }
};

TEST_F(RegistryPGTest, ServersAreCreatedListedAndReadPerTenant) {
  Start();
  // The first server names only a tenant and a name, so its row shows the defaults. The second
  // sets every field, including a negative trust score.
  const std::string a = Post("/api/v1/servers", R"({"tenant_id":")" + std::string(kTenant) + R"(","name":"files"})");
  const std::string b = Post("/api/v1/servers", R"({"tenant_id":")" + std::string(kDemoTenant) +
                                                    R"(","name":"web","url":"https://x.example","transport":"sse",)"
                                                    R"("trust_score":-0.25})");
  // These defaults apply when the body omits them: transport "http", trust score 0.5 and status
  // "active".
  base::Json row = Row("mcp_servers", a);
  EXPECT_EQ(row["transport"], "http");
  EXPECT_EQ(row["trust_score"], 0.5);
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(Row("mcp_servers", b)["trust_score"], -0.25) << "stored as given";
  // Each creation writes one audit row, as "action resource_id", in creation order.
  EXPECT_EQ(pg_db_.Column("SELECT action || ' ' || resource_id FROM audit_events ORDER BY created_at"),
            (std::vector<std::string>{"server.created " + a, "server.created " + b}));
  // Pins the timestamps of both rows so that the expected JSON below is fixed.
  pg_db_.Exec("UPDATE mcp_servers SET last_seen_at = '2026-03-04T10:00:00Z', first_seen_at = '2026-03-01T00:00:00Z'");
  // Gives the second server a later last-seen time with half a second, to test both newest-first
  // order and the fractional-second format.
  pg_db_.Exec("UPDATE mcp_servers SET last_seen_at = '2026-03-04T11:00:00.5Z' WHERE id = $1", {b});

  // The expected item lists its keys in sorted order, and an unset url reads as an empty string.
  const std::string item_a = R"({"first_seen_at":"2026-03-01T00:00:00Z","id":")" + a +
                             R"(","last_seen_at":"2026-03-04T10:00:00Z",)" +
                             R"("name":"files","status":"active","tenant_id":")" + kTenant +
                             R"(","transport":"http","trust_score":0.5,)" + R"("url":""})";
  // Each case gives a method, path, body, expected status and expected body text. The nil UUID and
  // a non-UUID id both answer 404. A non-UUID tenant filter reaches the database and comes back as
  // 500.
  testing::ExpectAnswers(
      [this](auto&&... x) { return Call(x...); },
      {
          {"GET", "/api/v1/servers?tenant_id=" + std::string(kTenant), "", 200,
           R"({"servers":[)" + item_a + R"(],"total":1})"},
          {"GET", "/api/v1/servers/" + a, "", 200, item_a},
          {"GET", "/api/v1/servers/00000000-0000-4000-8000-000000000000", "", 404, "server not found"},
          {"GET", "/api/v1/servers/not-a-uuid", "", 404, "server not found"},
          {"GET", "/api/v1/servers?tenant_id=not-a-uuid", "", 500, "database query failed"},
      });
  // Newest first across tenants without a tenant; limit and offset apply.
  auto all = Body(Call("GET", "/api/v1/servers?limit=2"));
  // With limit=2, total is 2, matching the number of rows returned.
  ASSERT_EQ(all["total"], 2);
  // The second server comes first because it has the later last-seen time.
  EXPECT_EQ(all["servers"][0]["id"], b);
  // The fractional half second survives the round trip.
  EXPECT_EQ(all["servers"][0]["last_seen_at"], "2026-03-04T11:00:00.5Z");
  // An offset of -4 is treated as 0, so both rows come back.
  EXPECT_EQ(Body(Call("GET", "/api/v1/servers?offset=-4"))["total"], 2) << "a negative offset reads as none";
  // With offset=2 past both rows, total is 0, so total counts the returned page rather than the
  // whole table.
  EXPECT_EQ(Body(Call("GET", "/api/v1/servers?offset=2"))["total"], 0);

  // A claimed tenant scopes the single server.
  Start({.claimed_tenant = kTenant});
  // The claim is for the first tenant. The other tenant's server answers 404, the same as a server
  // that does not exist.
  EXPECT_EQ(Call("GET", "/api/v1/servers/" + b).status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/servers/" + a).status, 200);
}

TEST_F(RegistryPGTest, ToolsByNameAndTheNewestHundredDiffs) {
  Start();
  // Two servers with the same name under different tenants check that tools and diffs are keyed by
  // server id, not by name.
  const std::string server = NewServer(kTenant, "files");
  const std::string other = NewServer(kDemoTenant, "files");
  // 'write' has a NULL description and 'read' has a NULL input schema. The answer must render each
  // NULL differently.
  pg_db_.Exec(
      "INSERT INTO tools (server_id, tenant_id, name, description, input_schema, is_destructive, is_read_only) VALUES "
      "($1, $2, 'write', NULL, '{\"type\": \"object\"}', true, false), ($1, $2, 'read', 'reads', NULL, false, true)",
      {server, kTenant});
  // Inserts 150 snapshots one minute apart, where payload [i] marks snapshot i, so the order of
  // the answer can be read from the payloads.
  for (int i = 0; i < 150; ++i) {
    pg_db_.Exec(
        "INSERT INTO tool_snapshots (server_id, tenant_id, captured_at, checksum, payload) VALUES ($1, $2, "
        "'2026-03-04T00:00:00Z'::timestamptz + $3::int * interval '1 minute', repeat('a', 64), "
        "jsonb_build_array($3::int))",
        {server, kTenant, std::to_string(i)});
  }
  // Eleven snapshots for the other tenant's server, all on default capture times. They must not
  // leak into the first server's diffs.
  for (int i = 0; i < 11; ++i) {
    pg_db_.Exec("INSERT INTO tool_snapshots (server_id, tenant_id, checksum) VALUES ($1, $2, repeat('b', 64))",
                {other, kDemoTenant});
  }
  auto tools = Call("GET", "/api/v1/servers/" + server + "/tools");
  EXPECT_EQ(tools.status, 200);
  // Tools are listed by name ('read' before 'write'). A NULL description becomes "", a NULL schema
  // stays null, and the body ends with a newline.
  EXPECT_EQ(tools.body, R"({"tools":[)"
                        R"({"description":"reads","input_schema":null,"is_destructive":false,"is_read_only":true,)"
                        R"("name":"read","server_id":")" +
                            server +
                            R"("},)"
                            R"({"description":"","input_schema":{"type":"object"},"is_destructive":true,)"
                            R"("is_read_only":false,"name":"write","server_id":")" +
                            server +
                            R"("}],"total":2})"
                            "\n");

  base::Json diffs = Body(Call("GET", "/api/v1/servers/" + server + "/diffs"));
  // Of the 150 snapshots, only the newest 100 are returned.
  ASSERT_EQ(diffs["total"], 100);
  // The newest is i=149. Its capture time is 149 minutes after the base time, which is the 02:29
  // shown in the next check.
  EXPECT_EQ(diffs["diffs"][0]["payload"], base::Json::array({149}));
  EXPECT_EQ(diffs["diffs"][0]["snapshot_at"], "2026-03-04T02:29:00Z");
  // Newest first, so index 99 holds 149 - 99 = 50. Snapshots 0 to 49 fall outside the limit.
  EXPECT_EQ(diffs["diffs"][99]["payload"], base::Json::array({50}));
  EXPECT_EQ(diffs["diffs"][0]["checksum"], std::string(64, 'a'));
  // The other server's count is its own 11, unaffected by the 100 limit on the first server.
  EXPECT_EQ(Body(Call("GET", "/api/v1/servers/" + other + "/diffs"))["total"], 11);

  // A non-UUID server id reaches the database and returns 500 instead of 404.
  testing::ExpectAnswers([this](auto&&... x) { return Call(x...); },
                         {
                             {"GET", "/api/v1/servers/nope/tools", "", 500, "database query failed"},
                             {"GET", "/api/v1/servers/nope/diffs", "", 500, "database query failed"},
                         });
  // A claimed tenant sees its own servers' tools only.
  Start({.claimed_tenant = kDemoTenant});
  // The other tenant's claim gets an empty list of the first server's tools and diffs, with 200,
  // not 404.
  EXPECT_EQ(Body(Call("GET", "/api/v1/servers/" + server + "/tools"))["total"], 0);
  EXPECT_EQ(Body(Call("GET", "/api/v1/servers/" + server + "/diffs"))["total"], 0);
  // The claimed tenant still sees all 11 snapshots of its own server.
  EXPECT_EQ(Body(Call("GET", "/api/v1/servers/" + other + "/diffs"))["total"], 11);
}

TEST_F(RegistryPGTest, PoliciesAreCreatedChangedAndDeleted) {
  Start();
  const std::string t(kTenant);
  // Mode "dry_run" sets the is_dry_run flag.
  const std::string p = Post("/api/v1/policies", R"({"tenant_id":")" + t + R"(","name":"strict","mode":"dry_run"})");
  EXPECT_EQ(Row("policies", p)["is_dry_run"], true);
  // Leaving out the mode leaves the flag false.
  const std::string q = Post("/api/v1/policies", R"({"tenant_id":")" + t + R"(","name":"open","description":"d"})");
  EXPECT_EQ(Row("policies", q)["is_dry_run"], false);
  // Pins both timestamps on every policy, then moves the second policy's creation one second later
  // so that it lists first.
  pg_db_.Exec("UPDATE policies SET created_at = '2026-03-01T00:00:00Z', updated_at = '2026-03-02T00:00:00Z'");
  pg_db_.Exec("UPDATE policies SET created_at = '2026-03-01T00:00:01Z' WHERE id = $1", {q});

  // The mode is derived from the flag: false reads as "enforce" and true as "monitor_only". A
  // missing description reads as "". The newer policy comes first.
  EXPECT_EQ(Call("GET", "/api/v1/policies?tenant_id=" + t).body,
            R"({"policies":[{"created_at":"2026-03-01T00:00:01Z","description":"d","id":")" + q +
                R"(","mode":"enforce","name":"open","tenant_id":")" + t +
                R"(","updated_at":"2026-03-02T00:00:00Z"},{"created_at":"2026-03-01T00:00:00Z","description":"",)"
                R"("id":")" +
                p + R"(","mode":"monitor_only","name":"strict","tenant_id":")" + t +
                R"(","updated_at":"2026-03-02T00:00:00Z"}],"total":2})"
                "\n");
  EXPECT_EQ(Body(Call("GET", std::string("/api/v1/policies?tenant_id=") + kDemoTenant))["total"], 0);

  // The first PATCH ignores the unknown key "x". The second finds nothing to change, because
  // tenant_id is not an updatable field. A bad tenant id on creation fails in the database with
  // 500.
  testing::ExpectAnswers(
      [this](auto&&... x) { return Call(x...); },
      {
          {"PATCH", "/api/v1/policies/" + p, R"({"mode":"DRY_RUN","priority":7,"x":1})", 200,
           R"({"id":")" + p + R"(","status":"updated"})"},
          {"PATCH", "/api/v1/policies/" + p, R"({"unknown":1,"tenant_id":"x"})", 400, "no valid fields to update"},
          {"PATCH", "/api/v1/policies/00000000-0000-4000-8000-000000000000", R"({"name":"n"})", 404,
           "policy not found"},
          {"PATCH", "/api/v1/policies/" + p, R"({"priority":"high"})", 404, "policy not found"},
          {"POST", "/api/v1/policies", R"({"tenant_id":"not-a-uuid","name":"n"})", 500, "failed to create policy"},
      });
  // The checks below confirm the first PATCH's effects on the stored row.
  base::Json row = Row("policies", p);
  EXPECT_EQ(row["is_dry_run"], false) << "the mode in capitals clears the flag";
  EXPECT_EQ(row["priority"], 7);
  // Any successful update rewrites updated_at.
  EXPECT_NE(row["updated_at"], "2026-03-02T00:00:00+00:00");

  // Another tenant's claim neither changes nor deletes it.
  Start({.claimed_tenant = kDemoTenant});
  // The other tenant's claim cannot see the policy, so both PATCH and DELETE answer 404.
  EXPECT_EQ(Call("PATCH", "/api/v1/policies/" + p, R"({"name":"mine"})").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/policies/" + p).status, 404);
  // The owning tenant's claim deletes it. A second delete finds nothing and answers 404.
  Start({.claimed_tenant = kTenant});
  EXPECT_EQ(Call("DELETE", "/api/v1/policies/" + p).body, R"({"id":")" + p +
                                                              R"(","status":"deleted"})"
                                                              "\n");
  EXPECT_EQ(Call("DELETE", "/api/v1/policies/" + p).status, 404);
  EXPECT_EQ(pg_db_.Column("SELECT action FROM audit_events WHERE resource_id = $1 ORDER BY created_at", {p}),
            (std::vector<std::string>{"policy.created", "policy.deleted"}))
      << "a change without a tenant claim writes no audit row";
}

TEST_F(RegistryPGTest, RuleCreationStoresTheShorthandDefaultsAndDecisions) {
  Start();
  const std::string t(kTenant);
  const std::string policy = Post("/api/v1/policies", R"({"tenant_id":")" + t + R"(","name":"p"})");
  // Each case's body is spliced in after the tenant_id. Its want lists only the stored members the
  // case pins down.
  struct Case {
    std::string body;
    std::string want;  // the stored row's members that matter, as JSON
  } cases[] = {
      {R"("trigger_type":"regex","pattern":"rm -rf","action_text":"deny")",
       R"({"action":{"decision":"deny"},"any_of":null,"conditions":[{"field":"tool.description","op":"regex",)"
       R"("value":"rm -rf"}],"description":"","enabled":true,"name":"custom-rule","policy_id":null,)"
       R"("priority":100,"scope":{},"severity":"medium","source":"db","tags":[]})"},
      {R"("trigger_type":"exists","action":"DENY","name":"n","description":"d","priority":5,"enabled":false,)"
       R"("severity":"high","tags":["a","b\"c"],"policy_id":")" +
           policy + R"(")",
       R"({"action":{"decision":"deny"},"any_of":null,"conditions":[{"field":"tool.description","op":"exists",)"
       R"("value":null}],"description":"d","enabled":false,"name":"n","policy_id":")" +
           policy + R"(","priority":5,"scope":{},"severity":"high","source":"db","tags":["a","b\"c"]})"},
      {R"("action":{"decision":"DENY"},"conditions":[{"field":"tool.name","op":"eq","value":"x"}],)"
       R"("trigger_type":"regex","any_of":[[{"field":"a","op":"b","negate":true}]],)"
       R"("scope":{"methods":["tools/call"],"tenant_ids":[")" +
           t + R"("]})",
       R"({"action":{"decision":"DENY"},"any_of":[[{"field":"a","op":"b","value":null,"negate":true}]],)"
       R"("conditions":[{"field":"tool.name","op":"eq","value":"x"}],"description":"","enabled":true,)"
       R"("name":"custom-rule","policy_id":null,"priority":100,"scope":{"methods":["tools/call"],)"
       R"("tenant_ids":[")" +
           t + R"("]},"severity":"medium","source":"db","tags":[]})"},
  };
  for (const Case& c : cases) {
    // Labels each failure with the body that caused it.
    SCOPED_TRACE(c.body);
    // Each case creates a rule under the first tenant.
    const std::string id = Post("/api/v1/rules", R"({"tenant_id":")" + t + R"(",)" + c.body + "}");
    base::Json row = Row("rules", id);
    base::Json want = base::ParseJson(c.want).value_or(nullptr);
    // Compares only want's keys, so other columns such as id and timestamps are not checked.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(row[key], value) << key;
  }
  testing::ExpectAnswers(
      [this](auto&&... x) { return Call(x...); },
      {
          {"POST", "/api/v1/rules", R"({"tenant_id":")" + t + R"(","action_text":"deny","policy_id":"p-1"})", 500,
           "failed to create rule"},
          // Nor may it join another tenant's policy.
          {"POST", "/api/v1/rules",
           std::string(R"({"tenant_id":")") + kDemoTenant + R"(","action_text":"deny","policy_id":")" + policy +
               R"("})",
           500, "failed to create rule"},
          // A rule of one tenant may not reach into another's traffic.
          {"POST", "/api/v1/rules",
           R"({"tenant_id":")" + t + R"(","action_text":"deny","scope":{"tenant_ids":[")" + t + R"(","other"]}})", 400,
           "invalid scope"},
      });
  // Only the three cases were stored, so none of the rejected bodies left a row.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM rules"), "3");
  // Only the second case named a policy.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM rules WHERE policy_id IS NOT NULL"), "1");
  // Each successful creation wrote one audit row.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM audit_events WHERE action = 'rule.created'"), "3");
}

TEST_F(RegistryPGTest, RulesAreListedChangedAndDeleted) {
  Start();
  const std::string t(kTenant);
  const std::string own_policy = Post("/api/v1/policies", R"({"tenant_id":")" + t + R"(","name":"mine"})");
  // r1 is given priority 20 and r2 priority 10. r2 also has an explicit empty group in any_of.
  const std::string r1 = Post("/api/v1/rules", R"({"tenant_id":")" + t + R"(","action_text":"deny","priority":20})");
  const std::string r2 = Post("/api/v1/rules", R"({"tenant_id":")" + t +
                                                   R"(","action_text":"hide","priority":10,)"
                                                   R"("name":"second","description":"d","any_of":[[]]})");
  // A rule under the other tenant, which the tenant-filtered list must leave out.
  Post("/api/v1/rules", std::string(R"({"tenant_id":")") + kDemoTenant + R"(","action_text":"hide"})");
  const std::string other_policy =
      Post("/api/v1/policies", std::string(R"({"tenant_id":")") + kDemoTenant + R"(","name":"theirs"})");
  // Gives every rule the same creation time so the expected JSON is fixed.
  pg_db_.Exec("UPDATE rules SET created_at = '2026-03-04T01:02:03Z'");

  base::Json list = Body(Call("GET", "/api/v1/rules?tenant_id=" + t));
  ASSERT_EQ(list["total"], 2);
  // r2 (priority 10) lists before r1 (priority 20). Its conditions are null, because action_text
  // alone adds none, and its any_of [[]] is kept as given.
  EXPECT_EQ(list["rules"][0], base::ParseJson(R"({"action":{"decision":"hide"},"any_of":[[]],"conditions":null,)"
                                              R"("created_at":"2026-03-04T01:02:03Z","description":"d","enabled":true,)"
                                              R"("id":")" +
                                              r2 +
                                              R"(","name":"second","priority":10,"scope":{},)"
                                              R"("severity":"medium","source":"db","tenant_id":")" +
                                              t + R"("})")
                                  .value_or(nullptr));
  EXPECT_EQ(list["rules"][1]["id"], r1);
  EXPECT_EQ(list["rules"][1]["any_of"], base::Json::array()) << "NULL reads as an empty list";
  // Without a tenant filter, the list covers both tenants' three rules.
  EXPECT_EQ(Body(Call("GET", "/api/v1/rules"))["total"], 3);

  testing::ExpectAnswers(
      [this](auto&&... x) { return Call(x...); },
      {
          {"PATCH", "/api/v1/rules/" + r1, R"({"enabled":false,"action_text":"QUARANTINE","tags":["x"],"id":"y"})", 200,
           R"({"id":")" + r1 + R"(","status":"updated"})"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"action":5})", 400, "invalid action"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"policy_id":")" + other_policy + R"("})", 404, "rule not found"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"scope":{"methods":"all"}})", 400, "invalid scope"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"scope":{"tenant_ids":["other"]}})", 400, "invalid scope"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"conditions":{"field":"x"}})", 400, "invalid conditions"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"any_of":[{"field":"x"}]})", 400, "invalid any_of"},
          {"PATCH", "/api/v1/rules/" + r2, R"({"action_text":5,"unknown":1})", 400, "no valid fields to update"},
          {"PATCH", "/api/v1/rules/00000000-0000-4000-8000-000000000000", R"({"enabled":true})", 404, "rule not found"},
          {"PATCH", "/api/v1/rules/00000000-0000-4000-8000-000000000000", R"({"scope":{"tenant_ids":["x"]}})", 404,
           "rule not found"},
          {"PATCH", "/api/v1/rules/" + r2,
           R"({"scope":{"tenant_ids":[")" + t +
               R"("]},"conditions":[{"field":"f","op":"eq","value":1}],)"
               R"("action":{"decision":"Hide"},"policy_id":" "})",
           200, R"({"id":")" + r2 + R"(","status":"updated"})"},
          {"PATCH", "/api/v1/rules/" + r1, R"({"policy_id":")" + own_policy + R"("})", 200,
           R"({"id":")" + r1 + R"(","status":"updated"})"},
      });
  base::Json row = Row("rules", r1);
  EXPECT_EQ(row["enabled"], false);
  // action_text is stored lowercased, unlike the decision in an action object.
  EXPECT_EQ(row["action"], base::Json({{"decision", "quarantine"}}));
  EXPECT_EQ(row["tags"], base::Json::array({"x"}));
  // The last PATCH linked r1 to a policy of its own tenant.
  EXPECT_EQ(row["policy_id"], own_policy);
  row = Row("rules", r2);
  // The scope is replaced as a whole, so only tenant_ids is left.
  EXPECT_EQ(row["scope"], base::Json({{"tenant_ids", {t}}}));
  // The condition value keeps its JSON number type.
  EXPECT_EQ(row["conditions"][0]["value"], 1);
  EXPECT_EQ(row["action"], base::Json({{"decision", "Hide"}})) << "an action object keeps its decision";

  Start({.claimed_tenant = kDemoTenant});
  // A rule of another tenant answers 404, the same as a missing one.
  EXPECT_EQ(Call("DELETE", "/api/v1/rules/" + r1).status, 404) << "another tenant's rule";
  // Restarting without a claim lets the delete through for any tenant.
  Start();
  EXPECT_EQ(Call("DELETE", "/api/v1/rules/" + r1).body, R"({"id":")" + r1 +
                                                            R"(","status":"deleted"})"
                                                            "\n");
  EXPECT_EQ(Call("DELETE", "/api/v1/rules/" + r1).status, 404);
  // Only r2 is left for the first tenant.
  EXPECT_EQ(Body(Call("GET", "/api/v1/rules?tenant_id=" + t))["total"], 1);
}

TEST_F(RegistryPGTest, EveryRuleChangeIsInTheEngineBeforeTheAnswer) {
  // Builds an engine over the enabled-rows store while the rules table is still empty.
  auto engine = rules::NewEngineWithStore(base::Context(), {}, std::make_shared<EnabledRules>(pg_));
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // Installs the engine in the fixture before Start() is called.
  rules_ = std::move(*engine);
  // Since no rows exist yet, this count is the engine's rules without any database rows.
  const size_t builtin = rules_->RuleCount();
  Start();
  const std::string t(kTenant);
  const std::string id = Post("/api/v1/rules", R"({"tenant_id":")" + t + R"(","action_text":"require_approval"})");
  // The count has already changed when POST returns, so the reload finished before the answer.
  EXPECT_EQ(rules_->RuleCount(), builtin + 1);
  // A require_approval rule makes the engine report an approval-capable rule.
  EXPECT_TRUE(rules_->HasApprovalCapableRules());
  ASSERT_EQ(Call("PATCH", "/api/v1/rules/" + id, R"({"enabled":false})").status, 200);
  EXPECT_EQ(rules_->RuleCount(), builtin) << "the store loads enabled rules only";
  ASSERT_EQ(Call("PATCH", "/api/v1/rules/" + id, R"({"enabled":true,"action_text":"deny"})").status, 200);
  EXPECT_EQ(rules_->RuleCount(), builtin + 1);
  // After the switch to deny, none is reported, so none of the engine's other rules is
  // approval-capable.
  EXPECT_FALSE(rules_->HasApprovalCapableRules());
  ASSERT_EQ(Call("DELETE", "/api/v1/rules/" + id).status, 200);
  // Deleting the rule drops the count back to where it started.
  EXPECT_EQ(rules_->RuleCount(), builtin);
}

}  // namespace
}  // namespace orvel::controlplane
