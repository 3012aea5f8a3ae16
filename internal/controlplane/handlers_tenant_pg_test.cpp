// The tenant's data export and erasure, and the audit list, over a real
// PostgreSQL server database.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/pg_rest_test_util.h"

namespace orvel::controlplane {
namespace {

using testing::kDemoTenant;
using testing::kTenant;

// The tables of a tenant's data, each with the condition that selects the
// tenant's rows ($1).
const std::map<std::string, std::string> kTenantRows = {
    {"tenants", "id = $1"},
    {"users", "tenant_id = $1"},
    {"agents", "tenant_id = $1"},
    {"mcp_servers", "tenant_id = $1"},
    {"sessions", "tenant_id = $1"},
    {"calls", "tenant_id = $1"},
    {"detections", "tenant_id = $1"},
    {"policies", "tenant_id = $1"},
    {"rules", "tenant_id = $1"},
    {"incidents", "tenant_id = $1"},
    {"approvals", "tenant_id = $1"},
    {"graph_nodes", "tenant_id = $1"},
    {"graph_edges", "tenant_id = $1"},
    {"audit_events", "tenant_id = $1"},
};

// Seeds two tenants with the same rows, so each test can act as one tenant and then check that the
// other tenant's rows did not change.
class TenantDataPGTest : public testing::PGRestTest {
 protected:
  TenantDataPGTest() {
    // Both tenants are seeded before Start, so every test begins with identical data for each.
    for (const char* t : {kTenant, kDemoTenant}) Seed(t);
  }

  // One row or more of every table for `tenant`, with personal data in each
  // field the erasure scrubs.
  void Seed(const std::string& t) {
    // Each insert returns its id, and that id is chained into later rows as their foreign key.
    auto one = [&](const std::string& sql, std::vector<postgres::Value> params) { return pg_db_.Text(sql, params); };
    one("INSERT INTO users (tenant_id, email, name, external_id) VALUES ($1, 'ann@x.example', 'Ann', 'ext-1') "
        "RETURNING id",
        {t});
    // The URL is one of the fields the erasure overwrites with 'deleted'.
    const std::string server = one(
        "INSERT INTO mcp_servers (tenant_id, name, url) VALUES ($1, 'files', 'https://ann:pw@x.example') RETURNING id",
        {t});
    // The session's metadata is reset to an empty object by the erasure, and the call below hangs
    // off this session.
    const std::string session =
        one("INSERT INTO sessions (id, tenant_id, agent_id, external_id, metadata) VALUES (gen_random_uuid(), $1, $2, "
            "'ext', '{\"user\": \"ann\"}') RETURNING id",
            {t, PGAgentOf(t)});
    // Both payloads are set to NULL by the erasure.
    const std::string call =
        one("INSERT INTO calls (id, session_id, tenant_id, method, request_payload, response_payload) VALUES "
            "(gen_random_uuid(), $1, $2, 'tools/call', '{\"q\": \"secret\"}', '{\"a\": \"secret\"}') RETURNING id",
            {session, t});
    // The detection has its own tenant_id, but the export and the scrub reach detections only
    // through their call's tenant.
    one("INSERT INTO detections (call_id, tenant_id, evidence) VALUES ($1, $2, '{\"q\": \"secret\"}') RETURNING id",
        {call, t});
    const std::string policy = one("INSERT INTO policies (tenant_id, name) VALUES ($1, 'p') RETURNING id", {t});
    // The export reaches rules only through a policy of the tenant, so this rule is exported.
    one("INSERT INTO rules (tenant_id, policy_id, name) VALUES ($1, $2, 'with policy') RETURNING id", {t, policy});
    // This rule has no policy, so the export leaves it out, while Dump still sees it through its
    // own tenant_id.
    one("INSERT INTO rules (tenant_id, name) VALUES ($1, 'without policy') RETURNING id", {t});
    one("INSERT INTO incidents (tenant_id, title, summary, details) VALUES ($1, 'i', 'ann leaked', '{\"who\": "
        "\"ann\"}') "
        "RETURNING id",
        {t});
    one("INSERT INTO approvals (tenant_id, raw_payload, expires_at) VALUES ($1, 'secret', now()) RETURNING id", {t});
    // Two nodes of the same kind: the scrub labels each 'deleted-' followed by its id, which keeps
    // the labels distinct.
    const std::string a =
        one("INSERT INTO graph_nodes (tenant_id, kind, label, metadata) VALUES ($1, 'user', 'ann', '{\"m\": 1}') "
            "RETURNING id",
            {t});
    const std::string b =
        one("INSERT INTO graph_nodes (tenant_id, kind, label) VALUES ($1, 'user', 'bob') RETURNING id", {t});
    // The erasure has no scrub for edges, so this row keeps its values.
    one("INSERT INTO graph_edges (tenant_id, from_id, to_id, kind) VALUES ($1, $2, $3, 'calls') RETURNING id",
        {t, a, b});
    // The erasure replaces this payload with the erasure time alone.
    one("INSERT INTO audit_events (tenant_id, action, payload) VALUES ($1, 'x', '{\"email\": \"ann@x.example\"}') "
        "RETURNING id",
        {t});
  }

  // Every row of the tenant's data, table by table, as the database renders
  // it.
  std::map<std::string, std::vector<std::string>> Dump(const std::string& tenant) {
    // Unlike the export, Dump filters every table on its own tenant column, so it covers each
    // seeded row.
    std::map<std::string, std::vector<std::string>> out;
    // Rows are ordered by id so that two dumps compare equal when nothing changed.
    for (const auto& [table, where] : kTenantRows) {
      out[table] =
          pg_db_.Column("SELECT to_jsonb(t)::text FROM " + table + " t WHERE " + where + " ORDER BY id", {tenant});
    }
    return out;
  }
};

TEST_F(TenantDataPGTest, ExportThenErasureOfOneTenantLeavesTheOtherUntouched) {
  // Every call is scoped to kTenant by its claims.
  Start({.claimed_tenant = kTenant});
  // A snapshot of the other tenant is taken before any export or erasure runs.
  const auto other_before = Dump(kDemoTenant);

  auto res = Call("GET", "/api/v1/tenant/export");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  // The file name joins the tenant id, unchanged because dashes and hex digits pass the file-name
  // filter, with the clock's day written without dashes.
  EXPECT_EQ(res.Get("Content-Disposition"),
            "attachment; filename=\"orvel-tenant-export-00000000-0000-0000-0000-000000000001-20260304.json\"");
  base::Json doc = Body(res);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["tenant_id"], kTenant);
  EXPECT_EQ(doc["generated_at"], "2026-03-04T12:00:00Z");
  // Every table has one row except graph_nodes, which has the two seeded nodes. Rules count 1
  // because the rule without a policy is left out.
  const std::map<std::string, size_t> want_rows = {
      {"tenant", 1},    {"users", 1},       {"agents", 1},      {"mcp_servers", 1},  {"sessions", 1},
      {"calls", 1},     {"detections", 1},  {"policies", 1},    {"rules", 1},        {"incidents", 1},
      {"approvals", 1}, {"graph_nodes", 2}, {"graph_edges", 1}, {"audit_events", 1},
  };
  ASSERT_EQ(doc["tables"].size(), want_rows.size());
  for (const auto& [table, n] : want_rows) {
    ASSERT_TRUE(doc["tables"][table].is_array()) << table << ": " << doc["tables"][table];
    EXPECT_EQ(doc["tables"][table].size(), n) << table;
    for (const base::Json& row : doc["tables"][table]) {
      // The tenant's own row is selected by id and has no tenant_id field.
      if (table != "tenant") {
        EXPECT_EQ(row["tenant_id"], kTenant) << table;
      }
    }
  }
  EXPECT_EQ(doc["tables"]["rules"][0]["name"], "with policy") << "a rule without a policy is not exported";
  EXPECT_EQ(doc["tables"]["users"][0]["email"], "ann@x.example");
  // The export's audit payload counts the exported tables, 14 here.
  EXPECT_EQ(pg_db_.Text("SELECT payload::text FROM audit_events WHERE action = 'gdpr.data_export' AND tenant_id = $1",
                        {kTenant}),
            R"({"tables": 14})");

  res = Call("DELETE", "/api/v1/tenant/data?confirm=true");
  ASSERT_EQ(res.status, 200) << res.body;
  // The keys come out sorted and name only the scrubbed tables. audit_events counts 2: the seeded
  // row plus the export's own audit row, both overwritten.
  EXPECT_EQ(res.body, R"({"rows_affected":{"approvals":1,"audit_events":2,"calls":1,"detections":1,"graph_nodes":2,)"
                      R"("incidents":1,"mcp_servers":1,"sessions":1,"tenants":1,"users":1},"status":"deleted",)"
                      R"("tenant_id":"00000000-0000-0000-0000-000000000001"})"
                      "\n");
  auto col = [&](const std::string& sql) { return pg_db_.Column(sql, {kTenant}); };
  const std::string user = col("SELECT id FROM users WHERE tenant_id = $1").at(0);
  // concat_ws skips NULLs, so with name and external_id cleared only the rewritten email remains.
  EXPECT_EQ(col("SELECT concat_ws(' ', email, name, external_id) FROM users WHERE tenant_id = $1"),
            (std::vector<std::string>{"deleted-" + user + "@erased.invalid"}));
  // Both payloads are NULL, so concat_ws yields an empty string.
  EXPECT_EQ(col("SELECT concat_ws(' ', request_payload, response_payload) FROM calls WHERE tenant_id = $1"),
            (std::vector<std::string>{""}));
  // Both nodes now carry 'deleted-' and their id as the label, with empty metadata.
  EXPECT_EQ(col("SELECT count(*) FROM graph_nodes WHERE tenant_id = $1 AND label = 'deleted-' || id AND "
                "metadata = '{}'"),
            (std::vector<std::string>{"2"}));
  EXPECT_EQ(col("SELECT metadata::text FROM sessions WHERE tenant_id = $1"), (std::vector<std::string>{"{}"}));
  EXPECT_EQ(col("SELECT summary || ' ' || details FROM incidents WHERE tenant_id = $1"),
            (std::vector<std::string>{"deleted {}"}));
  EXPECT_EQ(col("SELECT url FROM mcp_servers WHERE tenant_id = $1"), (std::vector<std::string>{"deleted"}));
  // Filtering on action 'x' picks the seeded event; the export's event was overwritten too.
  EXPECT_EQ(col("SELECT payload::text FROM audit_events WHERE tenant_id = $1 AND action = 'x'"),
            (std::vector<std::string>{R"({"gdpr_deleted_at": "2026-03-04T12:00:00Z"})"}));
  EXPECT_EQ(col("SELECT evidence::text FROM detections WHERE tenant_id = $1"), (std::vector<std::string>{"{}"}));
  EXPECT_EQ(col("SELECT coalesce(raw_payload::text, '<null>') FROM approvals WHERE tenant_id = $1"),
            (std::vector<std::string>{"<null>"}));
  EXPECT_EQ(col("SELECT name || ' ' || settings || ' ' || (deleted_at = '2026-03-04T12:00:00Z') FROM tenants "
                "WHERE id = $1"),
            (std::vector<std::string>{"deleted {} true"}));
  // The erasure's own audit row is written after the commit, so it keeps its counts. Its keys
  // appear in the order jsonb stores them, not in the HTTP body's order.
  EXPECT_EQ(col("SELECT payload::text FROM audit_events WHERE tenant_id = $1 AND action = 'gdpr.tenant_deleted'"),
            (std::vector<std::string>{
                R"({"rows_affected": {"calls": 1, "users": 1, "tenants": 1, "sessions": 1, "approvals": 1, )"
                R"("incidents": 1, "detections": 1, "graph_nodes": 2, "mcp_servers": 1, "audit_events": 2}})"}));
  // Every row of the other tenant matches the snapshot taken before the export.
  EXPECT_EQ(Dump(kDemoTenant), other_before) << "the other tenant's rows are untouched";

  // A second erasure runs again with new counts; nothing was removed.
  res = Call("DELETE", "/api/v1/tenant/data?confirm=true");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["rows_affected"]["audit_events"], 3) << "the seeded row, the export's and the erasure's";
}

// A trigger makes the tenants scrub, which runs last, fail after every other scrub has run inside
// the same transaction.
TEST_F(TenantDataPGTest, AFailingScrubLeavesEveryTableAsItWas) {
  Start({.claimed_tenant = kTenant});
  // The last scrub fails.
  pg_db_.Exec(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'tenant is locked'; "
      "END $$");
  // The trigger fires before each update of a tenants row, so the scrub's single row raises the
  // exception.
  pg_db_.Exec("CREATE TRIGGER lock_tenants BEFORE UPDATE ON tenants FOR EACH ROW EXECUTE FUNCTION refuse()");
  // The snapshot is taken before the calls, so any scrub that survived would show up as a
  // difference.
  const auto before = Dump(kTenant);
  const auto other_before = Dump(kDemoTenant);
  // The 500 names the failing table and the database message with its SQLSTATE. The other three
  // cases show that confirm must be exactly "true": upper case and "1" are refused with 400.
  testing::ExpectAnswers([this](auto&&... x) { return Call(x...); },
                         {
                             {"DELETE", "/api/v1/tenant/data?confirm=true", "", 500,
                              "scrub tenants failed: ERROR: tenant is locked (SQLSTATE P0001)"},
                             {"DELETE", "/api/v1/tenant/data", "", 400, "missing ?confirm=true"},
                             {"DELETE", "/api/v1/tenant/data?confirm=TRUE", "", 400, "missing ?confirm=true"},
                             {"DELETE", "/api/v1/tenant/data?confirm=1", "", 400, "missing ?confirm=true"},
                         });
  // The scrubs of the other nine tables were rolled back with the failing one.
  EXPECT_EQ(Dump(kTenant), before);
  EXPECT_EQ(Dump(kDemoTenant), other_before);
  // No erasure audit row exists, because the audit is recorded only after a commit.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM audit_events WHERE action = 'gdpr.tenant_deleted'"), "0");

  // The pool carries on: the connection of the failed transaction is clean.
  pg_db_.Exec("DROP TRIGGER lock_tenants ON tenants");
  // With the trigger dropped, the same erasure now commits.
  EXPECT_EQ(Call("DELETE", "/api/v1/tenant/data?confirm=true").status, 200);
}

TEST_F(TenantDataPGTest, AFailingTableIsReportedInsideTheExport) {
  Start({.claimed_tenant = kTenant});
  // Renaming the table makes only the incidents query fail.
  pg_db_.Exec("ALTER TABLE incidents RENAME TO incidents_gone");
  base::Json doc = Body(Call("GET", "/api/v1/tenant/export"));
  // An error object stands in place of the rows for that table.
  EXPECT_EQ(doc["tables"]["incidents"],
            base::Json({{"error", "ERROR: relation \"incidents\" does not exist (SQLSTATE 42P01)"}}));
  // All 14 table keys are still present, and the other tables keep their rows.
  EXPECT_EQ(doc["tables"].size(), 14u);
  EXPECT_EQ(doc["tables"]["audit_events"].size(), 1u);
  // The rename is undone before the erasure below, whose incidents scrub needs the table.
  pg_db_.Exec("ALTER TABLE incidents_gone RENAME TO incidents");

  // A tenant without rows exports empty lists.
  pg_db_.SeedTenant("22222222-2222-2222-2222-222222222222", "empty");
  // Start again with the new tenant in the claims.
  Start({.claimed_tenant = "22222222-2222-2222-2222-222222222222"});
  doc = Body(Call("GET", "/api/v1/tenant/export"));
  EXPECT_EQ(doc["tables"]["users"], base::Json::array());
  // The tenant row itself exists because SeedTenant created it.
  EXPECT_EQ(doc["tables"]["tenant"].size(), 1u);
  // Erasing a tenant that has no rows still commits, with zero counts.
  EXPECT_EQ(Body(Call("DELETE", "/api/v1/tenant/data?confirm=true"))["rows_affected"]["users"], 0);
}

TEST_F(TenantDataPGTest, AuditListNewestFirstPerTenant) {
  Start();
  // The audit rows written by the fixture's seeding are removed first, so only the three below are
  // listed.
  pg_db_.Exec("DELETE FROM audit_events");
  // Two events for kTenant and one for the demo tenant. The first uses a +02:00 offset and is
  // stored as 08:00 UTC, which makes it the oldest, before three at 08:30 and two at 09:00.25.
  pg_db_.Exec(
      "INSERT INTO audit_events (id, tenant_id, actor_kind, actor_id, action, resource_kind, resource_id, created_at) "
      "VALUES ('a0000000-0000-4000-8000-000000000001', $1, 'system', NULL, 'one', NULL, NULL, "
      "'2026-03-04T10:00:00+02:00'), "
      "('a0000000-0000-4000-8000-000000000002', $1, 'user', 'b0000000-0000-4000-8000-000000000001', 'two', 'rule', "
      "'c0000000-0000-4000-8000-000000000001', '2026-03-04T09:00:00.25Z'), "
      "('a0000000-0000-4000-8000-000000000003', $2, 'agent', NULL, 'three', 'agent', NULL, '2026-03-04T08:30:00Z')",
      {kTenant, kDemoTenant});
  // A NULL actor_id is shown as "system" after the actor kind, and NULL resource fields are shown
  // as empty strings.
  const std::string one = R"({"id":"a0000000-0000-4000-8000-000000000001","tenant_id":")" + std::string(kTenant) +
                          R"(","actor":"system:system","action":"one","resource_type":"","resource_id":"",)"
                          R"("created_at":"2026-03-04T08:00:00Z"})";
  const std::string two =
      R"({"id":"a0000000-0000-4000-8000-000000000002","tenant_id":")" + std::string(kTenant) +
      R"(","actor":"user:b0000000-0000-4000-8000-000000000001","action":"two","resource_type":"rule",)"
      R"("resource_id":"c0000000-0000-4000-8000-000000000001","created_at":"2026-03-04T09:00:00.25Z"})";
  const std::string three = R"({"id":"a0000000-0000-4000-8000-000000000003","tenant_id":")" + std::string(kDemoTenant) +
                            R"(","actor":"agent:system","action":"three","resource_type":"agent","resource_id":"",)"
                            R"("created_at":"2026-03-04T08:30:00Z"})";
  // Without tenant_id every tenant is listed, newest first. total counts the entries returned.
  // limit=0 with offset=1 returns the single remaining entry, a negative offset acts as zero, and
  // an offset past the end returns an empty list.
  testing::ExpectAnswers(
      [this](auto&&... x) { return Call(x...); },
      {
          {"GET", "/api/v1/audit", "", 200, R"({"entries":[)" + two + "," + three + "," + one + R"(],"total":3})"},
          {"GET", "/api/v1/audit?tenant_id=" + std::string(kTenant), "", 200,
           R"({"entries":[)" + two + "," + one + R"(],"total":2})"},
          {"GET", "/api/v1/audit?limit=0&offset=1", "", 200, R"({"entries":[)" + three + R"(],"total":1})"},
          {"GET", "/api/v1/audit?offset=-3&limit=1", "", 200, R"({"entries":[)" + two + R"(],"total":1})"},
          {"GET", "/api/v1/audit?offset=3", "", 200, R"({"entries":[],"total":0})"},
          {"GET", "/api/v1/audit?tenant_id=nope", "", 500, "database query failed"},
      });
}

}  // namespace
}  // namespace orvel::controlplane
