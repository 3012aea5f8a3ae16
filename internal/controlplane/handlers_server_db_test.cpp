// The REST handlers' server-database paths (dashboard, calls and events,
// detections and incidents, approvals, sessions) over a real PostgreSQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/controlplane/approver.h"
#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/pg_rest_test_util.h"

namespace orvel::controlplane::testing {
namespace {

using postgres::Value;

// A UUID whose first group is the tenant's and whose last one counts.
std::string IdOf(std::string_view tenant, std::string_view kind, int n) {
  // Twelve digits plus the terminating null; "%012d" zero-pads n, so n = 1 gives "000000000001".
  char last[13];
  std::snprintf(last, sizeof last, "%012d", n);
  // Builds an 8-4-4-4-12 UUID from the tenant's first 8 characters, a 4-character kind tag and the
  // padded counter. For example, a tenant beginning "abcd1234", kind "5e55" and n = 1 give
  // "abcd1234-5e55-4000-8000-000000000001". Rows of different kinds or counts never collide, and
  // each id shows which tenant it belongs to.
  return std::string(tenant.substr(0, 8)) + "-" + std::string(kind) + "-4000-8000-" + last;
}

// Fixture over a real PostgreSQL. Before each test it seeds one server and one session per tenant.
// Each test then adds its own rows, calls Start() to bring up the handlers and queries them
// through Call. The expected timestamps show that the rig's clock reads 2026-03-04T12:00:00Z, so
// At(-1h) is 11:00Z.
class ServerDBRestTest : public PGRestTest {
 protected:
  // The session and the server of each tenant.
  static std::string SessionOf(std::string_view tenant) { return IdOf(tenant, "5e55", 1); }
  // n defaults to 1, which is the server SetUp inserts; other values name extra servers added by a
  // test.
  static std::string ServerOf(std::string_view tenant, int n = 1) { return IdOf(tenant, "5e7e", n); }

  void SetUp() override {
    // Aborts the test before any insert when no database connection exists.
    ASSERT_TRUE(pg_) << "no server database";
    // Both tenants get a server and a session, so every tenant filter below has a row to exclude.
    for (const char* tenant : {kTenant, kDemoTenant}) {
      pg_db_.Exec("INSERT INTO mcp_servers (id, tenant_id, name) VALUES ($1, $2, 'files')",
                  {ServerOf(tenant), tenant});
      // The session starts five hours before the clock (07:00Z). The sessions test relies on this
      // for its ordering and its last_seen_at.
      pg_db_.Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, started_at) VALUES ($1, $2, $3, 'x', $4)",
                  {SessionOf(tenant), tenant, PGAgentOf(tenant), At(-std::chrono::hours(5))});
    }
  }

  // The rig's current time moved by `d`, as a bound value.
  Value At(base::Duration d) const { return clock_.Now().Add(d).FormatRFC3339Nano(); }
  static std::string Text(base::Time t) { return t.FormatRFC3339Nano(); }

  // The `key` of every element of `list` in order.
  static std::vector<std::string> Ids(const base::Json& list, const char* key = "id") {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) out.push_back(item.value(key, std::string("<none>")));
    return out;
  }

  // Makes every statement on `table` fail from now on.
  void Break(const std::string& table) { pg_db_.Exec("ALTER TABLE " + table + " RENAME TO " + table + "_gone"); }

  // Adapts Call to the three-argument callable ExpectAnswers takes. It captures `this`, so it is
  // only valid while the fixture lives.
  auto Caller() {
    return [this](const std::string& method, const std::string& path, const std::string& body) {
      return Call(method, path, body);
    };
  }
};

TEST_F(ServerDBRestTest, CallsListTheNewestFirstWithTheirFilters) {
  // Three calls: one of the tenant with every column set, one of the tenant with nullable columns
  // left NULL, and one of the other tenant.
  const std::string mine = IdOf(kTenant, "ca11", 1), bare = IdOf(kTenant, "ca11", 2), other = IdOf(kDemoTenant, "ca11", 3);
  // Called at 11:00:00.123456Z, with a JSON verdict and a 12 ms duration.
  pg_db_.Exec(
      "INSERT INTO calls (id, session_id, tenant_id, server_id, method, tool_name, verdict, duration_ms, called_at) "
      "VALUES ($1, $2, $3, $4, 'tools/call', 'read_file', '{\"decision\": \"deny\", \"reason\": \"r\"}', 12, $5)",
      {mine, SessionOf(kTenant), kTenant, ServerOf(kTenant), "2026-03-04T11:00:00.123456Z"});
  // NULL server, tool, verdict and duration, in a zone of its own.
  pg_db_.Exec(
      "INSERT INTO calls (id, session_id, tenant_id, method, called_at) VALUES ($1, $2, $3, 'tools/list', $4)",
      {bare, SessionOf(kTenant), kTenant, "2026-03-04T13:01:00+02:00"});
  // 11:02Z, so the other tenant's call is the newest. The bare one's 13:01+02:00 is 11:01Z and
  // sits between the two.
  pg_db_.Exec(
      "INSERT INTO calls (id, session_id, tenant_id, method, tool_name, called_at) VALUES ($1, $2, $3, 'tools/call', "
      "'read_file', $4)",
      {other, SessionOf(kDemoTenant), kDemoTenant, "2026-03-04T11:02:00Z"});
  // Start runs after the rows exist, so the handlers read the seeded data.
  Start();

  auto all = Call("GET", "/api/v1/calls");
  ASSERT_EQ(all.status, 200) << all.body;
  // Newest first across all tenants: 11:02 (other), 11:01 (bare), 11:00 (mine).
  EXPECT_EQ(Ids(Body(all)), (std::vector<std::string>{other, bare, mine}));
  // The bare row's NULL columns come back as an empty string for server and tool, 0 for the
  // duration and an empty object for the verdict. Its +02:00 time is rendered in UTC as 11:01:00Z.
  EXPECT_EQ(Body(all)[1].dump(),
            R"({"called_at":"2026-03-04T11:01:00Z","duration_ms":0,"id":")" + bare +
                R"(","method":"tools/list","server_id":"","session_id":")" + SessionOf(kTenant) +
                R"(","tenant_id":")" + kTenant + R"(","tool_name":"","verdict":{}})");
  // Microseconds in called_at survive the round trip.
  EXPECT_NE(all.body.find(R"("called_at":"2026-03-04T11:00:00.123456Z","duration_ms":12)"), std::string::npos);
  // The verdict is returned as a parsed JSON object, not as an encoded string.
  EXPECT_EQ(Body(all)[2]["verdict"], base::ParseJson(R"({"decision":"deny","reason":"r"})").value());

  const std::string t = kTenant, d = kDemoTenant;
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The method filter is an exact, case-sensitive match. limit=0 answers the same single row as
  // limit=1. A non-numeric limit and a negative offset are ignored and the full list comes back.
  for (const Case& c : std::vector<Case>{
           {"tenant_id=" + t, {bare, mine}},
           {"method=tools/list", {bare}},
           {"method=TOOLS/LIST", {}},
           {"tool_name=read_file&tenant_id=" + d, {other}},
           {"limit=1", {other}},
           {"limit=0", {other}},
           {"limit=abc", {other, bare, mine}},
           {"offset=1", {bare, mine}},
           {"offset=-5", {other, bare, mine}},
       }) {
    // Labels any failure inside the loop with the query that produced it.
    SCOPED_TRACE(c.query);
    auto res = Call("GET", "/api/v1/calls?" + c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Ids(Body(res)), c.ids);
  }

  // A claimed tenant is the filter.
  Start({.claimed_tenant = kDemoTenant});
  // With a claimed tenant and no tenant_id parameter, only that tenant's rows are listed.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/calls"))), std::vector<std::string>{other});
  // Production mode without a tenant claim rejects both listings with 403 before any query runs.
  Start({.production = true});
  ExpectAnswers(Caller(), {{"GET", "/api/v1/calls", "", 403, "authenticated tenant claim is required"},
                           {"GET", "/api/v1/events", "", 403, "authenticated tenant claim is required"}});

  // A failing database is never an empty success.
  Start();
  // A tenant_id that is not a UUID makes the query itself fail. The answer is 500, not an empty
  // list.
  ExpectAnswers(Caller(), {{"GET", "/api/v1/calls?tenant_id=not-a-uuid", "", 500, "database query failed"}});
  // Renames the table, so every later statement on it errors.
  Break("calls");
  ExpectAnswers(Caller(), {{"GET", "/api/v1/calls", "", 500, "database query failed"}});
}

TEST_F(ServerDBRestTest, EventsFilterBySeverityAndAge) {
  struct Row {
    const char* tenant;
    const char* severity;
    base::Duration ago;
  };
  // Relative to 12:00Z the rows fall at 10:00, 11:30, 11:50, 72 h earlier, 11:55 (other tenant)
  // and 48 h earlier. The trailing numbers are index + 1 in `id`.
  const std::vector<Row> rows = {
      {kTenant, "medium", std::chrono::hours(2)},        // 1
      {kTenant, "high", std::chrono::minutes(30)},       // 2
      {kTenant, "urgent", std::chrono::minutes(10)},     // 3
      {kTenant, "critical", std::chrono::hours(72)},     // 4
      {kDemoTenant, "critical", std::chrono::minutes(5)},  // 5
      {kTenant, "info", std::chrono::hours(48)},         // 6
  };
  std::vector<std::string> id;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Ids are numbered from 1, so id[i] belongs to the row commented i + 1.
    id.push_back(IdOf(rows[i].tenant, "de7e", static_cast<int>(i + 1)));
    pg_db_.Exec(
        "INSERT INTO detections (id, tenant_id, severity, decision, risk_score, evidence, created_at) "
        "VALUES ($1, $2, $3, 'deny', 0.5, '{\"rule\": \"r-1\", \"n\": [1, 2]}', $4)",
        {id.back(), rows[i].tenant, rows[i].severity, At(-rows[i].ago)});
  }
  Start();

  auto all = Call("GET", "/api/v1/events");
  ASSERT_EQ(all.status, 200) << all.body;
  // Newest first: 11:55 (id[4]), 11:50 (id[2]), 11:30 (id[1]), 10:00 (id[0]), then the 48 h row
  // (id[5]) and the 72 h row (id[3]).
  EXPECT_EQ(Ids(Body(all)), (std::vector<std::string>{id[4], id[2], id[1], id[0], id[5], id[3]}));
  // Unlike a call's verdict, evidence comes back as a JSON-encoded string. Its keys are in the
  // database's order ("n" before "rule").
  EXPECT_EQ(Body(all)[2].dump(),
            R"({"created_at":"2026-03-04T11:30:00Z","decision":"deny","evidence":"{\"n\":[1,2],\"rule\":\"r-1\"}","id":")" +
                id[1] + R"(","risk_score":0.5,"severity":"high"})");

  const std::string t = kTenant;
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // A known severity acts as a minimum. "medium" keeps critical, high and medium; "info" keeps
  // everything except "urgent". An unknown value such as "urgent" matches only itself, and "HIGH"
  // matches nothing. since keeps rows newer than the clock minus the duration: 1h keeps 11:30,
  // 11:50 and 11:55. A negative, unparsable or zero since is ignored. limit=2&offset=1 skips 11:55
  // and keeps the next two.
  for (const Case& c : std::vector<Case>{
           {"tenant_id=" + t, {id[2], id[1], id[0], id[5], id[3]}},
           {"severity=medium", {id[4], id[1], id[0], id[3]}},
           {"severity=high&tenant_id=" + t, {id[1], id[3]}},
           {"severity=info", {id[4], id[1], id[0], id[5], id[3]}},
           {"severity=urgent", {id[2]}},
           {"severity=HIGH", {}},
           {"since=1h", {id[4], id[2], id[1]}},
           {"since=1h30m&severity=critical", {id[4]}},
           {"since=-1h", {id[4], id[2], id[1], id[0], id[5], id[3]}},
           {"since=soon", {id[4], id[2], id[1], id[0], id[5], id[3]}},
           {"since=0s", {id[4], id[2], id[1], id[0], id[5], id[3]}},
           {"limit=2&offset=1", {id[2], id[1]}},
       }) {
    // Labels any failure inside the loop with the query that produced it.
    SCOPED_TRACE(c.query);
    auto res = Call("GET", "/api/v1/events?" + c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Ids(Body(res)), c.ids);
  }
  // With the table gone, even a filtered query answers 500.
  Break("detections");
  ExpectAnswers(Caller(), {{"GET", "/api/v1/events?since=1h", "", 500, "database query failed"}});
}

TEST_F(ServerDBRestTest, DetectionsListTheirRowsNewestFirst) {
  // One detection per tenant. Only the tenant's one links to a call, so that detection's
  // session_id and call_id can be checked.
  const std::string mine = IdOf(kTenant, "de7e", 1), other = IdOf(kDemoTenant, "de7e", 2);
  const std::string call = IdOf(kTenant, "ca11", 1);
  // Creates a call for the detection to reference.
  pg_db_.Exec("INSERT INTO calls (id, session_id, tenant_id, method) VALUES ($1, $2, $3, 'tools/call')",
              {call, SessionOf(kTenant), kTenant});
  pg_db_.Exec(
      "INSERT INTO detections (id, tenant_id, session_id, call_id, severity, decision, risk_score, evidence, "
      "created_at) VALUES ($1, $2, $3, $4, 'high', 'deny', 0.75, '{\"b\": 1, \"a\": \"x\"}', $5)",
      {mine, kTenant, SessionOf(kTenant), call, "2026-03-04T11:00:00.5Z"});
  // A detection with every optional column NULL, one minute later than the other.
  pg_db_.Exec("INSERT INTO detections (id, tenant_id, created_at) VALUES ($1, $2, $3)",
              {other, kDemoTenant, "2026-03-04T11:01:00Z"});
  Start();

  auto all = Call("GET", "/api/v1/detections");
  ASSERT_EQ(all.status, 200) << all.body;
  const base::Json body = Body(all);
  // Unlike calls and events, this listing is wrapped in an object with a total beside the rows.
  EXPECT_EQ(body["total"], 2);
  EXPECT_EQ(Ids(body["detections"]), (std::vector<std::string>{other, mine}));
  // Half-second precision in created_at is kept. The evidence is a string with the database's key
  // order ("a" before "b"), although the insert wrote "b" first.
  EXPECT_EQ(body["detections"][1].dump(),
            R"({"call_id":")" + call + R"(","created_at":"2026-03-04T11:00:00.5Z","decision":"deny",)" +
                R"("evidence":"{\"a\":\"x\",\"b\":1}","id":")" + mine + R"(","risk_score":0.75,"session_id":")" +
                SessionOf(kTenant) + R"(","severity":"high","tenant_id":")" + kTenant + R"("})");
  // A NULL session_id renders as an empty string.
  EXPECT_EQ(body["detections"][0]["session_id"], "");
  EXPECT_EQ(Ids(Body(Call("GET", std::string("/api/v1/detections?tenant_id=") + kTenant))["detections"]),
            std::vector<std::string>{mine});
  // limit=0 yields only the newest row, the same as limit=1 in the calls test.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/detections?limit=0"))["detections"]), std::vector<std::string>{other});

  Start({.claimed_tenant = kDemoTenant});
  // The claimed tenant scopes the list with no query parameter.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/detections"))["detections"]), std::vector<std::string>{other});
  Break("detections");
  ExpectAnswers(Caller(), {{"GET", "/api/v1/detections", "", 500, "database query failed"}});
}

TEST_F(ServerDBRestTest, IncidentsAreCreatedListedChangedAndSummarised) {
  Start();
  const std::string t = kTenant;
  // Creates an incident with no severity given; the database check below shows it defaults to
  // medium and status open. The single session_id becomes the session_ids array.
  auto created = Call("POST", "/api/v1/incidents",
                      R"({"tenant_id":")" + t + R"(","title":"leak","notes":"seen twice","session_id":")" +
                          SessionOf(kTenant) + R"("})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Body(created).value("id", "");
  // The body is the exact JSON followed by a newline.
  EXPECT_EQ(created.body, R"({"id":")" + id + R"(","status":"created"})" "\n");
  EXPECT_EQ(pg_db_.Text("SELECT tenant_id || ' ' || severity || ' ' || status || ' ' || title || ' ' || notes || ' ' "
                        "|| session_ids::text FROM incidents WHERE id = $1",
                        {id}),
            t + " medium open leak seen twice {" + SessionOf(kTenant) + "}");
  // Creation also writes an audit event whose payload holds the title and the resolved severity.
  EXPECT_EQ(pg_db_.Text("SELECT resource_id || ' ' || payload::text FROM audit_events WHERE action = "
                        "'incident.created' AND tenant_id = $1",
                        {t}),
            id + R"( {"title": "leak", "severity": "medium"})");
  // Without a session the list is empty; another tenant's incident.
  auto demo = Call("POST", "/api/v1/incidents",
                   std::string(R"({"tenant_id":")") + kDemoTenant + R"(","title":"probe","severity":"high"})");
  // This incident has no session_id, so its session_ids is empty.
  ASSERT_EQ(demo.status, 201) << demo.body;
  const std::string demo_id = Body(demo).value("id", "");
  // Backdates the first incident to 11:00Z. This fixes its created_at for the exact JSON below and
  // makes the other tenant's incident the newer of the two.
  pg_db_.Exec("UPDATE incidents SET created_at = $1 WHERE id = $2", {At(-std::chrono::hours(1)), id});

  auto list = Call("GET", "/api/v1/incidents");
  ASSERT_EQ(list.status, 200) << list.body;
  // Newest first: the other tenant's incident, then the backdated one.
  EXPECT_EQ(Ids(Body(list)["incidents"]), (std::vector<std::string>{demo_id, id}));
  EXPECT_EQ(Body(list)["incidents"][1].dump(),
            R"({"created_at":"2026-03-04T11:00:00Z","id":")" + id + R"(","session_ids":[")" + SessionOf(kTenant) +
                R"("],"severity":"medium","status":"open","tenant_id":")" + t + R"(","title":"leak"})");
  // With no session, session_ids is an empty array, not null.
  EXPECT_EQ(Body(list)["incidents"][0]["session_ids"], base::Json::array());
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/incidents?tenant_id=" + t))["incidents"]), std::vector<std::string>{id});
  // Offset 1 skips the newer incident and returns the older one.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/incidents?limit=1&offset=1"))["incidents"]), std::vector<std::string>{id});

  auto evidence = Call("GET", "/api/v1/incidents/" + id + "/evidence");
  // The evidence has one "summary" entry built from the incident: its notes and session ids, with
  // empty detection and server lists and an empty description.
  EXPECT_EQ(evidence.body, R"({"evidence":[{"created_at":"2026-03-04T11:00:00Z","description":"","detection_ids":[],)"
                           R"("incident_id":")" + id + R"(","kind":"summary","notes":"seen twice","server_ids":[],)"
                           R"("session_ids":[")" + SessionOf(kTenant) + R"("]}],"total":1})" "\n");

  // status, resolved_at and title are applied; the tenant_id in the body is not.
  auto changed = Call("PATCH", "/api/v1/incidents/" + id,
                      R"({"status":"resolved","resolved_at":"2026-03-04T12:00:00Z","tenant_id":"x","title":"leak 2"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"id":")" + id + R"(","status":"updated"})" "\n");
  // The tenant is unchanged, and resolved_at is stored as 12:00 UTC.
  EXPECT_EQ(pg_db_.Text("SELECT status || ' ' || title || ' ' || tenant_id || ' ' || "
                        "to_char(resolved_at AT TIME ZONE 'UTC', 'HH24:MI') FROM incidents WHERE id = $1",
                        {id}),
            "resolved leak 2 " + t + " 12:00");

  // A well-formed UUID that names no incident.
  const std::string unknown = IdOf(kTenant, "1c1d", 9);
  // A non-UUID session_id or tenant_id fails in the database and answers 500. A missing title or a
  // non-JSON body answers 400. A patch with only ignored or unknown fields answers 400 "no valid
  // fields". An unknown id, a non-UUID id and an unparsable resolved_at all answer 404, and so
  // does evidence for unknown or non-UUID ids.
  ExpectAnswers(Caller(), {
      {"POST", "/api/v1/incidents", R"({"tenant_id":")" + t + R"(","title":"x","session_id":"s-1"})", 500,
       "failed to create incident"},
      {"POST", "/api/v1/incidents", R"({"tenant_id":"not-a-uuid","title":"x"})", 500, "failed to create incident"},
      {"POST", "/api/v1/incidents", R"({"tenant_id":")" + t + R"("})", 400, "tenant_id and title are required"},
      {"POST", "/api/v1/incidents", "leak", 400, "invalid request body"},
      {"PATCH", "/api/v1/incidents/" + id, R"({"tenant_id":"x","bogus":1})", 400, "no valid fields to update"},
      {"PATCH", "/api/v1/incidents/" + id, "", 400, "invalid request body"},
      {"PATCH", "/api/v1/incidents/" + unknown, R"({"status":"open"})", 404, "incident not found"},
      {"PATCH", "/api/v1/incidents/i-1", R"({"status":"open"})", 404, "incident not found"},
      {"PATCH", "/api/v1/incidents/" + id, R"({"resolved_at":"not a time"})", 404, "incident not found"},
      {"GET", "/api/v1/incidents/" + unknown + "/evidence", "", 404, "incident not found"},
      {"GET", "/api/v1/incidents/i-1/evidence", "", 404, "incident not found"},
  });
  // None of the failed creates left a row; only the two successful incidents exist.
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM incidents"), "2");

  // A caller of the other tenant sees, changes and reads none of them.
  Start({.claimed_tenant = kDemoTenant});
  // The claimed tenant lists only its own incident.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/incidents"))["incidents"]), std::vector<std::string>{demo_id});
  // Another tenant's incident answers 404, as if absent, for both PATCH and evidence. Creating
  // under a tenant other than the claim answers 403.
  ExpectAnswers(Caller(), {
      {"PATCH", "/api/v1/incidents/" + id, R"({"status":"open"})", 404, "incident not found"},
      {"GET", "/api/v1/incidents/" + id + "/evidence", "", 404, "incident not found"},
      {"POST", "/api/v1/incidents", R"({"tenant_id":")" + t + R"(","title":"x"})", 403,
       "tenant_id does not match token claims"},
  });
  // The 404 PATCH left the other tenant's incident untouched.
  EXPECT_EQ(pg_db_.Text("SELECT status FROM incidents WHERE id = $1", {id}), "resolved");
  // Its own change is audited under its tenant with the whole body.
  ASSERT_EQ(Call("PATCH", "/api/v1/incidents/" + demo_id, R"({"severity":"low"})").status, 200);
  // The audit payload's "fields" holds the patch body as sent.
  EXPECT_EQ(pg_db_.Text("SELECT payload::text FROM audit_events WHERE action = 'incident.updated'"),
            R"({"fields": {"severity": "low"}})");

  // The incident list answers 500 once its table is gone.
  Break("incidents");
  ExpectAnswers(Caller(), {{"GET", "/api/v1/incidents", "", 500, "database query failed"}});
}

TEST_F(ServerDBRestTest, ApprovalsListAndThePendingCard) {
  struct Row {
    const char* tenant;
    const char* status;
    base::Duration created_ago;
    base::Duration expires_in;
  };
  // Relative to 12:00Z they are created at 11:00, 11:10, 11:05 (other tenant, already expired at
  // 11:55) and 11:20.
  const std::vector<Row> rows = {
      {kTenant, "pending", std::chrono::minutes(60), std::chrono::minutes(5)},       // 1
      {kTenant, "approved", std::chrono::minutes(50), std::chrono::minutes(5)},      // 2
      {kDemoTenant, "pending", std::chrono::minutes(55), -std::chrono::minutes(5)},  // 3, past its expiry
      {kTenant, "denied", std::chrono::minutes(40), std::chrono::minutes(5)},        // 4
  };
  std::vector<std::string> id;
  for (size_t i = 0; i < rows.size(); ++i) {
    id.push_back(IdOf(rows[i].tenant, "a990", static_cast<int>(i + 1)));
    // Only the required columns are set; the rest stay NULL except on the first row.
    pg_db_.Exec("INSERT INTO approvals (id, tenant_id, status, created_at, expires_at) VALUES ($1, $2, $3, $4, $5)",
                {id.back(), rows[i].tenant, rows[i].status, At(-rows[i].created_ago), At(rows[i].expires_in)});
  }
  // Fills agent, session, server and tool on the first row only, so one element can be checked in
  // full and the others show their NULL defaults.
  pg_db_.Exec("UPDATE approvals SET agent_id = $1, session_id = $2, server_id = $3, tool_name = 'rm' WHERE id = $4",
              {PGAgentOf(kTenant), SessionOf(kTenant), ServerOf(kTenant), id[0]});
  Start();

  auto all = Call("GET", "/api/v1/approvals");
  ASSERT_EQ(all.status, 200) << all.body;
  // Newest first across tenants: 11:20 (id[3]), 11:10 (id[1]), 11:05 (id[2]), 11:00 (id[0]).
  EXPECT_EQ(Ids(Body(all)["approvals"]), (std::vector<std::string>{id[3], id[1], id[2], id[0]}));
  EXPECT_EQ(Body(all)["total"], 4);
  const std::string t = kTenant;
  // The pending row's expires_at is 12:05Z, five minutes after the clock.
  EXPECT_EQ(Body(all)["approvals"][3].dump(),
            R"({"agent_id":")" + PGAgentOf(kTenant) + R"(","created_at":"2026-03-04T11:00:00Z",)" +
                R"("expires_at":"2026-03-04T12:05:00Z","id":")" + id[0] + R"(","server_id":")" + ServerOf(kTenant) +
                R"(","session_id":")" + SessionOf(kTenant) + R"(","status":"pending","tenant_id":")" + t +
                R"(","tool_name":"rm"})");
  // NULL agent_id renders as an empty string.
  EXPECT_EQ(Body(all)["approvals"][2]["agent_id"], "");
  // The tenant's rows newest first are id[3], id[1], id[0]; offset 1 with limit 2 leaves id[1] and
  // id[0].
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/approvals?tenant_id=" + t + "&limit=2&offset=1"))["approvals"]),
            (std::vector<std::string>{id[1], id[0]}));

  // The card: pending rows, oldest first, whatever their expiry.
  auto card = Call("GET", "/api/v1/dashboard/pending-approvals");
  ASSERT_EQ(card.status, 200) << card.body;
  // Only pending rows, oldest first. id[2] is included even though it expired at 11:55.
  EXPECT_EQ(Ids(Body(card)["approvals"]), (std::vector<std::string>{id[0], id[2]}));
  EXPECT_EQ(Body(card)["total"], 2);
  // The tenant filter drops the other tenant's pending row.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/dashboard/pending-approvals?tenant_id=" + t))["approvals"]),
            std::vector<std::string>{id[0]});
  Start({.claimed_tenant = kDemoTenant});
  // The claimed tenant scopes both the list and the card.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/approvals"))["approvals"]), std::vector<std::string>{id[2]});
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/dashboard/pending-approvals"))["approvals"]),
            std::vector<std::string>{id[2]});
  Start({.production = true});
  // The card also requires a tenant claim in production.
  ExpectAnswers(Caller(), {{"GET", "/api/v1/dashboard/pending-approvals", "", 403,
                            "authenticated tenant claim is required"}});

  // A failing list falls back to the workflow's pending requests (none
  // here); the card has no fallback.
  Start();
  // The list falls back and answers 200 with a null array and total 0. Ids turns that null into an
  // empty list. The card answers 500.
  Break("approvals");
  ExpectAnswers(Caller(), {
      {"GET", "/api/v1/approvals", "", 200, R"({"approvals":null,"total":0})"},
      {"GET", "/api/v1/dashboard/pending-approvals", "", 500, "database query failed"},
  });
}

TEST_F(ServerDBRestTest, SessionsAreListedReadAndQuarantined) {
  // "closed" is a second session of the tenant, quarantined and ended.
  const std::string mine = SessionOf(kTenant), other = SessionOf(kDemoTenant);
  const std::string closed = IdOf(kTenant, "5e55", 2);
  // Gives the tenant's session a state and a server, so its full JSON can be checked.
  pg_db_.Exec("UPDATE sessions SET state = 'ready', mcp_server_id = $1 WHERE id = $2", {ServerOf(kTenant), mine});
  // The other tenant's session ran from 10:00Z to 11:00Z.
  pg_db_.Exec("UPDATE sessions SET ended_at = $1, started_at = $2 WHERE id = $3",
              {At(-std::chrono::hours(1)), At(-std::chrono::hours(2)), other});
  // Started 09:00Z, quarantined at 11:40Z and ended at 11:50Z.
  pg_db_.Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id, state, started_at, ended_at, quarantined_at) "
      "VALUES ($1, $2, $3, 'y', 'quarantined', $4, $5, $6)",
      {closed, kTenant, PGAgentOf(kTenant), At(-std::chrono::hours(3)), At(-std::chrono::minutes(10)),
       At(-std::chrono::minutes(20))});
  Start();

  auto all = Call("GET", "/api/v1/sessions");
  ASSERT_EQ(all.status, 200) << all.body;
  // Newest start first: 10:00 (other), 09:00 (closed), 07:00 (mine).
  EXPECT_EQ(Ids(Body(all)["sessions"]), (std::vector<std::string>{other, closed, mine}));
  EXPECT_EQ(Body(all)["total"], 3);
  const std::string t = kTenant;
  // With no end and no quarantine, last_seen_at falls back to started_at, 07:00Z.
  const std::string mine_json = R"({"agent_id":")" + PGAgentOf(kTenant) + R"(","id":")" + mine +
                                R"(","last_seen_at":"2026-03-04T07:00:00Z","server_id":")" + ServerOf(kTenant) +
                                R"(","started_at":"2026-03-04T07:00:00Z","state":"ready","tenant_id":")" + t + "\"}";
  EXPECT_EQ(Body(all)["sessions"][2].dump(), mine_json);
  // quarantined_at wins over ended_at: 11:40, not 11:50.
  EXPECT_EQ(Body(all)["sessions"][1]["last_seen_at"], "2026-03-04T11:40:00Z");  // quarantined, not ended
  // For an ended session that was never quarantined, last_seen_at is ended_at.
  EXPECT_EQ(Body(all)["sessions"][0]["last_seen_at"], "2026-03-04T11:00:00Z");  // ended
  EXPECT_EQ(Body(all)["sessions"][0]["server_id"], "");
  // Of the tenant's two sessions, the later start (closed, 09:00) comes first.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/sessions?tenant_id=" + t + "&limit=1"))["sessions"]),
            std::vector<std::string>{closed});

  // A single read answers the same JSON as the list element. An unknown UUID and a non-UUID id
  // both answer 404.
  ExpectAnswers(Caller(), {
      {"GET", "/api/v1/sessions/" + mine, "", 200, mine_json},
      {"GET", "/api/v1/sessions/" + IdOf(kTenant, "5e55", 9), "", 404, "session not found"},
      {"GET", "/api/v1/sessions/s-1", "", 404, "session not found"},
  });

  // The quarantine goes through the manager (which knows the session from
  // the daemon's store) and marks the server database's row.
  Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES (?, ?, ?, 'x', 'ready')", mine,
       kTenant, AgentOf(kTenant));
  // The tenant's session is known to the daemon's store and is quarantined. The other tenant's
  // session exists only in the server database, so the quarantine answers 404.
  ExpectAnswers(Caller(), {
      {"POST", "/api/v1/sessions/" + mine + "/quarantine", "{}", 200,
       R"({"session_id":")" + mine + R"(","status":"quarantined"})"},
      {"POST", "/api/v1/sessions/" + other + "/quarantine", "{}", 404, "session not found"},
  });
  // By start time: the other tenant's session (never given a state) is "initializing"; "closed"
  // and now "mine" are "quarantined".
  EXPECT_EQ(pg_db_.Column("SELECT state FROM sessions ORDER BY started_at DESC"),
            (std::vector<std::string>{"initializing", "quarantined", "quarantined"}));

  // Another tenant's caller reads none of these.
  Start({.claimed_tenant = kDemoTenant});
  // The other tenant's caller lists only its own session.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/sessions"))["sessions"]), std::vector<std::string>{other});
  // The other tenant's caller gets 404 for this tenant's session.
  ExpectAnswers(Caller(), {{"GET", "/api/v1/sessions/" + mine, "", 404, "session not found"}});
  Start({.production = true});
  // Production mode without a claim rejects the list and the single read with 403.
  ExpectAnswers(Caller(), {{"GET", "/api/v1/sessions", "", 403, "authenticated tenant claim is required"},
                           {"GET", "/api/v1/sessions/" + mine, "", 403, "authenticated tenant claim is required"}});
  Start();
  // With the table gone the list answers 500, but the single read answers 404, as for an unknown
  // session.
  Break("sessions");
  ExpectAnswers(Caller(), {{"GET", "/api/v1/sessions", "", 500, "database query failed"},
                           {"GET", "/api/v1/sessions/" + mine, "", 404, "session not found"}});
}

TEST_F(ServerDBRestTest, TheSummaryCountsTheServerDatabase) {
  // Agents by last report: 30 s (live), 5 min (unhealthy), 1 h (neither),
  // tombstoned, never seen (the rig's own), and the other tenant's live one.
  int n = 0;
  // Inserts an agent with a fresh counter id. `ago` unset leaves last_seen_at NULL; a tombstoned
  // agent is tombstoned one minute ago. `n` is shared with the session inserts below, so ids stay
  // distinct.
  auto agent = [&](const char* tenant, std::optional<base::Duration> ago, bool tombstoned = false) {
    pg_db_.Exec("INSERT INTO agents (id, tenant_id, name, kind, last_seen_at, tombstoned_at) VALUES ($1, $2, $3, "
                "'agent', $4, $5)",
                {IdOf(tenant, "a6e7", ++n), tenant, "a-" + std::to_string(n),
                 ago ? At(-*ago) : Value(), tombstoned ? At(-std::chrono::minutes(1)) : Value()});
  };
  // 30 s counts as a live agent.
  agent(kTenant, std::chrono::seconds(30));
  // 5 min counts as an unhealthy agent.
  agent(kTenant, std::chrono::minutes(5));
  // 1 h counts as neither.
  agent(kTenant, std::chrono::hours(1));
  // Recently seen, but tombstoned, so excluded.
  agent(kTenant, std::chrono::seconds(10), true);
  // The other tenant's live agent shows only in the unfiltered summary.
  agent(kDemoTenant, std::chrono::seconds(10));
  for (auto [tenant, ago] : std::vector<std::pair<const char*, base::Duration>>{
           {kTenant, std::chrono::hours(2)}, {kTenant, std::chrono::hours(23)}, {kTenant, std::chrono::hours(25)},
           {kDemoTenant, std::chrono::hours(1)}}) {
    // The tenant's detections are 2 h, 23 h and 25 h old; two fall within 24 h. The other tenant
    // adds one at 1 h.
    pg_db_.Exec("INSERT INTO detections (tenant_id, created_at) VALUES ($1, $2)", {tenant, At(-ago)});
  }
  // Incidents: alerts are open or investigating and high or critical;
  // recent ones were created within the day.
  for (auto [status, severity, ago] : std::vector<std::tuple<const char*, const char*, base::Duration>>{
           {"open", "high", std::chrono::hours(1)},
           {"investigating", "critical", std::chrono::hours(48)},
           {"resolved", "high", std::chrono::hours(2)},
           {"open", "low", std::chrono::hours(3)}}) {
    // Alerts: the open high and the investigating critical, 2 in all, with no age limit. Recent
    // incidents: the three created within 24 h, 1, 2 and 3 h old; the 48 h one is left out.
    pg_db_.Exec("INSERT INTO incidents (tenant_id, title, status, severity, created_at) VALUES ($1, 't', $2, $3, $4)",
                {kTenant, status, severity, At(-ago)});
  }
  // One "ready" session per tenant, from SetUp.
  pg_db_.Exec("UPDATE sessions SET state = 'ready'");  // one a tenant
  for (const char* state : {"initializing", "quarantined", "closed"}) {
    // Only "initializing" adds to the active count. "quarantined" and "closed" do not, giving the
    // tenant 2 active sessions and 3 overall.
    pg_db_.Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id, state) VALUES ($1, $2, $3, 'x', $4)",
                {IdOf(kTenant, "5e55", ++n), kTenant, PGAgentOf(kTenant), state});
  }
  // Approvals: one waiting, one past its expiry, one decided.
  for (auto [status, expires_in] : std::vector<std::pair<const char*, base::Duration>>{
           {"pending", std::chrono::minutes(3)},
           {"pending", -std::chrono::minutes(3)},
           {"approved", std::chrono::minutes(3)}}) {
    // Only the unexpired pending row counts, so pending_approvals is 1.
    pg_db_.Exec("INSERT INTO approvals (tenant_id, status, expires_at) VALUES ($1, $2, $3)",
                {kTenant, status, At(expires_in)});
  }
  // A second server for the tenant: 2 for the tenant, 3 overall.
  pg_db_.Exec("INSERT INTO mcp_servers (tenant_id, name) VALUES ($1, 'second')", {kTenant});
  // Start runs only after all counted rows exist.
  Start();

  const std::string t = kTenant;
  // The unfiltered summary adds the other tenant's live agent, detection, ready session and
  // server. The incident and approval counts do not change, because all of those rows belong to
  // the tenant.
  ExpectAnswers(Caller(), {
      {"GET", "/api/v1/dashboard/summary?tenant_id=" + t, "", 200,
       R"({"active_sessions":2,"agents":1,"alerts":2,"detections_24h":2,"events":2,"pending_approvals":1,)"
       R"("recent_incidents":3,"server_count":2,"total_agents":2,"unhealthy_agents":1})"},
      {"GET", "/api/v1/dashboard/summary", "", 200,
       R"({"active_sessions":3,"agents":2,"alerts":2,"detections_24h":3,"events":3,"pending_approvals":1,)"
       R"("recent_incidents":3,"server_count":3,"total_agents":3,"unhealthy_agents":1})"},
  });
  // A count that fails is 0; the others still answer.
  Break("incidents");
  // Every count drawn from incidents or agents becomes 0: alerts, recent incidents and the three
  // agent counts. Sessions, detections, approvals and servers still answer, and the status stays
  // 200.
  Break("agents");
  ExpectAnswers(Caller(), {
      {"GET", "/api/v1/dashboard/summary?tenant_id=" + t, "", 200,
       R"({"active_sessions":2,"agents":0,"alerts":0,"detections_24h":2,"events":2,"pending_approvals":1,)"
       R"("recent_incidents":0,"server_count":2,"total_agents":0,"unhealthy_agents":0})"},
  });
}

TEST_F(ServerDBRestTest, RiskyServersAndChangedTools) {
  // The other tenant's seeded server gets trust 0.2, and the tenant's seeded server 0.9.
  pg_db_.Exec("UPDATE mcp_servers SET trust_score = 0.2 WHERE tenant_id = $1", {kDemoTenant});
  pg_db_.Exec("UPDATE mcp_servers SET trust_score = 0.9, url = 'http://files' WHERE tenant_id = $1", {kTenant});
  // Three more of the tenant's servers, with trust 0.1, 0.3 and 0.5.
  const std::string low = ServerOf(kTenant, 2), mid = ServerOf(kTenant, 3), same = ServerOf(kTenant, 4);
  pg_db_.Exec(
      "INSERT INTO mcp_servers (id, tenant_id, name, transport, trust_score, status, first_seen_at, last_seen_at) "
      "VALUES ($1, $2, 'low', 'stdio', 0.1, 'active', $4, $5), ($3, $2, 'mid', 'http', 0.3, 'active', $4, $5), "
      "($6, $2, 'same', 'http', 0.5, 'active', $4, $5)",
      {low, kTenant, mid, "2026-03-01T00:00:00Z", "2026-03-04T11:59:59.25Z", same});
  Start();

  auto risky = Call("GET", "/api/v1/dashboard/risky-servers");
  ASSERT_EQ(risky.status, 200) << risky.body;
  // Ascending trust: 0.1, 0.2, 0.3. The 0.5 and 0.9 servers are not listed.
  EXPECT_EQ(Ids(Body(risky)["servers"]), (std::vector<std::string>{low, ServerOf(kDemoTenant), mid}));
  EXPECT_EQ(Body(risky)["total"], 3);
  const std::string t = kTenant;
  // A NULL url renders as an empty string, and the fractional seconds of last_seen_at are kept.
  EXPECT_EQ(Body(risky)["servers"][0].dump(),
            R"({"first_seen_at":"2026-03-01T00:00:00Z","id":")" + low +
                R"(","last_seen_at":"2026-03-04T11:59:59.25Z","name":"low","status":"active","tenant_id":")" + t +
                R"(","transport":"stdio","trust_score":0.1,"url":""})");
  // The tenant filter drops the other tenant's 0.2 server.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/dashboard/risky-servers?tenant_id=" + t))["servers"]),
            (std::vector<std::string>{low, mid}));

  // Snapshots of the last day: two checksums for `low` and the other
  // tenant's server, one for `mid` (its other one is older), one repeated
  // for `same`.
  auto sum = [](char c) { return std::string(64, c); };
  int n = 0;
  std::vector<std::string> snap;
  // Records each snapshot id in `snap` in order and stamps its payload with the counter. snap[i]
  // is therefore the (i+1)-th call below.
  auto snapshot = [&](const std::string& server, const char* tenant, char checksum, base::Duration ago) {
    snap.push_back(IdOf(tenant, "5a0b", ++n));
    pg_db_.Exec("INSERT INTO tool_snapshots (id, server_id, tenant_id, captured_at, checksum, payload) VALUES ($1, "
                "$2, $3, $4, $5, $6)",
                {snap.back(), server, tenant, At(-ago), sum(checksum), R"([{"name": "t)" + std::to_string(n) + "\"}]"});
  };
  snapshot(low, kTenant, 'a', std::chrono::hours(5));
  snapshot(low, kTenant, 'b', std::chrono::hours(1));
  // At 48 h this one is outside the last day, so `mid` has a single recent checksum and is not
  // listed.
  snapshot(mid, kTenant, 'a', std::chrono::hours(48));
  snapshot(mid, kTenant, 'b', std::chrono::hours(2));
  snapshot(same, kTenant, 'c', std::chrono::hours(3));
  // The same checksum twice, so `same` has not changed.
  snapshot(same, kTenant, 'c', std::chrono::hours(2));
  snapshot(ServerOf(kDemoTenant), kDemoTenant, 'd', std::chrono::hours(4));
  snapshot(ServerOf(kDemoTenant), kDemoTenant, 'e', std::chrono::hours(3));

  // A server is listed when it has more than one distinct checksum in the last day. Each such
  // server is listed by its newest snapshot: snap[1] ('b' at 11:00) for `low` and snap[7] ('e')
  // for the other tenant's server.
  auto changed = Call("GET", "/api/v1/dashboard/changed-tools");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // Ordered by server identifier: the other tenant's ("1111...") last.
  EXPECT_EQ(Ids(Body(changed)["tools"]), (std::vector<std::string>{snap[1], snap[7]}));
  EXPECT_EQ(Body(changed)["total"], 2);
  // The payload comes back as a JSON array, not a string, and captured_at is named snapshot_at.
  EXPECT_EQ(Body(changed)["tools"][0].dump(), R"({"checksum":")" + sum('b') + R"(","id":")" + snap[1] +
                                                  R"(","payload":[{"name":"t2"}],"server_id":")" + low +
                                                  R"(","snapshot_at":"2026-03-04T11:00:00Z"})");
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/dashboard/changed-tools?tenant_id=" + t))["tools"]),
            std::vector<std::string>{snap[1]});
  Start({.claimed_tenant = kDemoTenant});
  // The claimed tenant scopes both dashboard lists.
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/dashboard/changed-tools"))["tools"]), std::vector<std::string>{snap[7]});
  EXPECT_EQ(Ids(Body(Call("GET", "/api/v1/dashboard/risky-servers"))["servers"]),
            std::vector<std::string>{ServerOf(kDemoTenant)});

  Break("tool_snapshots");
  Break("mcp_servers");
  // Both dashboard lists answer 500 once their tables are gone.
  ExpectAnswers(Caller(), {{"GET", "/api/v1/dashboard/risky-servers", "", 500, "database query failed"},
                           {"GET", "/api/v1/dashboard/changed-tools", "", 500, "database query failed"}});
}

TEST_F(ServerDBRestTest, TheDeciderIsTheSubjectsUserOfTheRequestsTenant) {
  Start();
  // Submits a request that requires approval through the workflow and returns its id, or "" after
  // a failed check.
  auto submit = [&](const char* tenant) {
    approvals::Request r{.tenant_id = tenant, .tool_name = "rm"};
    r.verdict.decision = "require_approval";
    auto id = approvals_->Submit(base::Context(), r);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or("");
  };
  const std::string mine = submit(kTenant), other = submit(kDemoTenant);
  // The decided_by in the body is not what gets recorded; the checks below show the resolved user
  // instead.
  const std::string approve = R"({"status":"approved","decided_by":"mallory","notes":"ok"})";
  const std::string not_provisioned =
      "approver is not provisioned; ensure the SSO user has been synced via /api/v1/users before deciding approvals";

  // The subject ("local") names no user of the request's tenant yet; the
  // other tenant's user does not count.
  const std::string elsewhere = IdOf(kDemoTenant, "05e7", 1);
  // A user with the subject as external id, but in the other tenant.
  pg_db_.Exec("INSERT INTO users (id, tenant_id, email, external_id) VALUES ($1, $2, 'a@x', 'local')",
              {elsewhere, kDemoTenant});
  // A user in the wrong tenant does not provision the approver, so the decision is refused with
  // 403.
  ExpectAnswers(Caller(), {{"POST", "/api/v1/approvals/" + mine + "/decide", approve, 403, not_provisioned}});
  // The refusal is logged exactly once.
  EXPECT_EQ(log_->Count("approvals: approver not provisioned"), 1u);

  // The oldest user whose external id is the subject decides.
  const std::string first = IdOf(kTenant, "05e7", 2), second = IdOf(kTenant, "05e7", 3);
  // The values are placed so that `first` gets $5, two hours ago, and is the older user; `second`
  // is one hour old.
  pg_db_.Exec("INSERT INTO users (id, tenant_id, email, external_id, created_at) VALUES ($1, $3, 'b@x', 'local', $4), "
              "($2, $3, 'c@x', 'local', $5)",
              {second, first, kTenant, At(-std::chrono::hours(1)), At(-std::chrono::hours(2))});
  ExpectAnswers(Caller(), {{"POST", "/api/v1/approvals/" + mine + "/decide", approve, 200,
                            R"({"request_id":")" + mine + R"(","status":"approved"})"}});
  // decided_by is the oldest matching user's id, and the raw subject is kept beside it.
  EXPECT_EQ(Column("SELECT decided_by || ' ' || decided_by_subject FROM approvals WHERE id = ?", mine),
            std::vector<std::string>{first + " local"});
  // The audit event's actor and payload also name the resolved user, not "mallory" from the body.
  EXPECT_EQ(pg_db_.Text("SELECT actor_id || ' ' || actor_kind || ' ' || (payload->>'decided_by') FROM audit_events "
                        "WHERE action = 'approval.decided' AND resource_id = $1",
                        {mine}),
            first + " user " + first);

  // A lookup that fails is not a decision.
  Break("users");
  // Once the users table is gone, resolution fails with 500 instead of deciding.
  ExpectAnswers(Caller(), {{"POST", "/api/v1/approvals/" + other + "/decide", approve, 500,
                            "approver resolution failed"}});
  // The request is still pending.
  EXPECT_EQ(Column("SELECT status FROM approvals WHERE id = ?", other), std::vector<std::string>{"pending"});
  // The failed lookup is logged exactly once.
  EXPECT_EQ(log_->Count("control-plane: resolve approver failed"), 1u);
}

TEST_F(ServerDBRestTest, ApproverLookup) {
  const std::string by_id = IdOf(kTenant, "05e7", 1), by_external = IdOf(kTenant, "05e7", 2);
  const std::string theirs = IdOf(kDemoTenant, "05e7", 3);
  // One of the tenant's users has the other tenant's user's id as its
  // external id.
  for (const auto& [id, tenant, external] : std::vector<std::tuple<std::string, std::string, Value>>{
           {by_id, kTenant, Value()}, {by_external, kTenant, theirs}, {theirs, kDemoTenant, "okta|7"}}) {
    // by_id has no external id. by_external's external id is theirs's id. theirs (other tenant)
    // has "okta|7".
    pg_db_.Exec("INSERT INTO users (id, tenant_id, email, external_id) VALUES ($1, $2, $3, $4)",
                {id, tenant, id + "@x", external});
  }
  const base::Context ctx;
  struct Case {
    std::string tenant, subject, want;  // want: an id, or the error's text
  };
  const std::string t = kTenant;
  // Tenant and subject are trimmed, and a UUID subject matches in any case and inside braces. A
  // subject that names no user of the tenant by id is then tried as an external id, which is how
  // theirs resolves to by_external. An external id of another tenant, a blank subject and an empty
  // tenant all end in "approver not provisioned".
  for (const Case& c : std::vector<Case>{
           {t, by_id, by_id},
           {" " + t + " ", "  " + base::ToUpper(by_id) + "\t", by_id},
           {t, "{" + by_id + "}", by_id},
           {t, theirs, by_external},  // not a user of the tenant, but a user's external id
           {kDemoTenant, by_id, "approver not provisioned"},
           {kDemoTenant, "okta|7", theirs},
           {t, "okta|7", "approver not provisioned"},
           {t, " ", "approver not provisioned"},
           {"", by_id, "approver not provisioned"},
       }) {
    SCOPED_TRACE(c.tenant + " / " + c.subject);
    // Returns the user id on success; otherwise the error's message is compared.
    auto got = ResolveApproverUser(ctx, pg_.get(), c.tenant, c.subject);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want);
  }
  // With no database the result is the not-provisioned error itself.
  EXPECT_TRUE(ResolveApproverUser(ctx, nullptr, t, by_id).error().Is(ErrApproverNotProvisioned()));
  // "t" is not a UUID, so the query fails. A non-UUID subject goes only to the external_id lookup,
  // whose error is wrapped with that prefix.
  EXPECT_TRUE(ResolveApproverUser(ctx, pg_.get(), "t", "local").error().message().starts_with(
      "resolve approver by external_id: "));
  // A UUID subject goes to the id lookup first, and that query's failure carries the id prefix.
  EXPECT_TRUE(ResolveApproverUser(ctx, pg_.get(), "t", by_id).error().message().starts_with("resolve approver by id: "));
}

}  // namespace
}  // namespace orvel::controlplane::testing
