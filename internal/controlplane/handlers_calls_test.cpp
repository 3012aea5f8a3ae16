/*
 * Checks the calls, events, detections and incidents endpoints over SQLite. Calls are listed
 * newest first as instants, with their filters, NULL-column defaults and a page clamped to 200.
 * Other cases cover the tenant rules in production and under a claimed tenant, and the empty or
 * refused answers given without a server database. SetUp adds one session per tenant, "s-" plus
 * the tenant, which Record and the hand-written rows use as session_id.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_test_util.h"

namespace orvel::controlplane::testing {
namespace {

class RestCallsTest : public RestTest {
 protected:
  void SetUp() override {
    for (const char* tenant : {kTenant, kDemoTenant}) {
      Exec("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES (?, ?, ?, 'x')",
           std::string("s-") + tenant, tenant, AgentOf(tenant));
    }
  }
  // A call written by the event recorder.
  void Record(const char* tenant, const char* method, const char* tool, base::Time at, const char* decision) {
    // Every recorded call lasts 7 ms and has a low-severity verdict. Only the tenant, method,
    // tool, time and decision vary.
    events::CallRecord rec{.session_id = std::string("s-") + tenant,
                           .tenant_id = tenant,
                           .method = method,
                           .tool_name = tool,
                           .verdict = types::Verdict{.decision = decision, .severity = "low"},
                           .duration_ms = 7,
                           .called_at = at};
    auto id = recorder_->RecordCall(base::Context(), rec);
    ASSERT_TRUE(id.ok()) << id.error().message();
  }
};

TEST_F(RestCallsTest, ListsTheNewestCallsFirstWithTheirFilters) {
  Start();
  EXPECT_EQ(Call("GET", "/api/v1/calls").body, "[]\n");
  const base::Time t0 = base::Time::FromCivil(2026, 3, 4, 11, 0, 0);
  // In time the rows run: this call at 11:00:00, tools/list at 11:00:01.5, c-null at 11:00:02 and
  // the demo call at 11:00:03, with c-bad at 10:00 the oldest.
  Record(kTenant, "tools/call", "read_file", t0, "allow");
  Record(kTenant, "tools/list", "", t0.Add(std::chrono::milliseconds(1500)), "deny");
  Record(kDemoTenant, "tools/call", "read_file", t0.Add(std::chrono::seconds(3)), "allow");
  // Written by hand: NULL server, tool and verdict, and SQLite's own time
  // form, which sorts before "…T11:00:01.5Z" as text but is later in time.
  Exec(
      "INSERT INTO calls (id, session_id, tenant_id, method, called_at) VALUES ('c-null', ?, ?, 'tools/call', "
      "'2026-03-04 11:00:02')",
      std::string("s-") + kTenant, kTenant);
  // A verdict that is not JSON cannot be written: the row is left out.
  Exec(
      "INSERT INTO calls (id, session_id, tenant_id, method, verdict, called_at) VALUES ('c-bad', ?, ?, 'x', "
      "'not json', '2026-03-04 10:00:00')",
      std::string("s-") + kTenant, kTenant);

  auto all = Call("GET", "/api/v1/calls?limit=50");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.Get("Content-Type"), "application/json");
  base::Json list = Body(all);
  // c-bad is dropped, leaving four of five rows. Newest first they are the demo call, c-null,
  // tools/list and the t0 call.
  ASSERT_EQ(list.size(), 4u) << all.body;
  EXPECT_EQ(list[0]["tenant_id"], kDemoTenant);
  EXPECT_EQ(list[1]["id"], "c-null");
  EXPECT_EQ(list[2]["method"], "tools/list");
  EXPECT_EQ(list[3]["tool_name"], "read_file");
  // Every key, in ascending order, the verdict embedded as JSON.
  const std::string& s = list[3]["session_id"].get_ref<const std::string&>();
  // list[3] is the t0 call. The search also shows its verdict written as an object starting with
  // decision allow, not as a quoted string.
  EXPECT_NE(
      all.body.find("{\"called_at\":\"2026-03-04T11:00:00Z\",\"duration_ms\":7,\"id\":\"" +
                    list[3]["id"].get<std::string>() +
                    "\",\"method\":\"tools/call\",\"server_id\":\"\",\"session_id\":\"" + s + "\",\"tenant_id\":\"" +
                    kTenant + "\",\"tool_name\":\"read_file\",\"verdict\":{\"decision\":\"allow\""),
      std::string::npos)
      << all.body;
  // c-null's NULL columns read as the IFNULL defaults, and its SQLite-form time comes back as RFC
  // 3339 UTC.
  EXPECT_EQ(list[1]["server_id"], "");
  EXPECT_EQ(list[1]["tool_name"], "");
  EXPECT_EQ(list[1]["duration_ms"], 0);
  EXPECT_EQ(list[1]["verdict"], base::Json::object());
  EXPECT_EQ(list[1]["called_at"], "2026-03-04T11:00:02Z");

  struct Case {
    std::string query;
    size_t count;
  };
  // Method and tool filters match exactly, case included. Limit 0 becomes 1, and an unreadable
  // limit or a negative offset falls back to the defaults. Offset 3 leaves the t0 call and c-bad,
  // which still takes its place in the SQL page before it is dropped, so one row comes back.
  for (const Case& c : std::vector<Case>{
           {"tenant_id=" + std::string(kTenant), 3},
           {"tenant_id=" + std::string(kDemoTenant), 1},
           {"method=tools/list", 1},
           {"method=TOOLS/LIST", 0},
           {"tool_name=read_file", 2},
           {"tool_name=read_file&tenant_id=" + std::string(kDemoTenant), 1},
           {"limit=1", 1},
           {"limit=0", 1},
           {"limit=abc", 4},
           {"offset=-5", 4},
           {"offset=3", 1},
       }) {
    SCOPED_TRACE(c.query);
    auto res = Call("GET", "/api/v1/calls?" + c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Body(res).size(), c.count) << res.body;
  }
}

TEST_F(RestCallsTest, LimitsAreClampedTo200) {
  // Inserts 205 rows in one transaction, five more than the cap. The lambda returns the first
  // failed insert's error.
  ASSERT_TRUE(db_->Pool()
                  .WithTx(base::Context(),
                          [&](sqlite::Tx& tx) -> base::Status {
                            for (int i = 0; i < 205; ++i) {
                              auto r =
                                  tx.Exec("INSERT INTO calls (id, session_id, tenant_id, method) VALUES (?, ?, ?, 'm')",
                                          "c" + std::to_string(i), std::string("s-") + kTenant, kTenant);
                              if (!r.ok()) return r.error();
                            }
                            return base::OkStatus();
                          })
                  .ok());
  Start();
  // A limit of 1000 is cut to 200, and no limit gives the default 50.
  EXPECT_EQ(Body(Call("GET", "/api/v1/calls?limit=1000")).size(), 200u);
  EXPECT_EQ(Body(Call("GET", "/api/v1/calls")).size(), 50u);
}

TEST_F(RestCallsTest, TenantRulesAndTheDaemonsEmptyEvents) {
  Record(kTenant, "tools/call", "read_file", base::Time::FromCivil(2026, 3, 4, 11, 0, 0), "allow");
  Start();
  // Without a server database, events is an empty array whatever its filters.
  EXPECT_EQ(Call("GET", "/api/v1/events?severity=high&since=1h&limit=5&offset=2").body, "[]\n");

  // A claimed tenant is the filter; another one in the query is refused.
  Start({.claimed_tenant = kDemoTenant});
  // The claimed demo tenant has no calls, since the only recorded call belongs to kTenant.
  EXPECT_EQ(Call("GET", "/api/v1/calls").body, "[]\n");
  auto mismatch = Call("GET", std::string("/api/v1/calls?tenant_id=") + kTenant);
  EXPECT_EQ(mismatch.status, 403);
  // The group's own tenant guard answers before the handler does.
  EXPECT_EQ(mismatch.body, "{\"error\":\"tenant scope mismatch\"}\n");

  Start({.production = true});
  // In production, every tenant-scoped list (detections and incidents included) needs a claimed
  // tenant, even when the query names one.
  for (std::string path : {"/api/v1/calls", "/api/v1/calls?tenant_id=x", "/api/v1/events", "/api/v1/detections",
                           "/api/v1/incidents", "/api/v1/incidents/i-1/evidence"}) {
    auto res = Call("GET", path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "{\"error\":\"authenticated tenant claim is required\"}\n") << path;
  }
  Start({.production = true, .claimed_tenant = kTenant});
  EXPECT_EQ(Body(Call("GET", "/api/v1/calls")).size(), 1u);

  // Without the SQLite handle the list is empty.
  Start({.attach_sqlite = false});
  EXPECT_EQ(Call("GET", "/api/v1/calls").body, "[]\n");
}

TEST_F(RestCallsTest, DetectionsListTheirRowsAndIncidentsNeedAServerDatabase) {
  Start();
  // Detections answer from SQLite as an object holding the list and its total, even before any
  // rows exist.
  EXPECT_EQ(Call("GET", "/api/v1/detections").body, "{\"detections\":[],\"total\":0}\n");
  const base::Time t0 = base::Time::FromCivil(2026, 3, 4, 11, 0, 0);
  for (int i = 0; i < 3; ++i) {
    // Three high-severity deny detections a minute apart. The third is the demo tenant's, so it
    // comes first at 11:02.
    events::DetectionRecord rec{.call_id = "",
                                .session_id = std::string("s-") + (i == 2 ? kDemoTenant : kTenant),
                                .tenant_id = i == 2 ? kDemoTenant : kTenant,
                                .verdict = types::Verdict{.decision = "deny", .severity = "high", .risk_score = 0.75},
                                .evidence = std::map<std::string, base::Json>{{"n", i}},
                                .created_at = t0.Add(std::chrono::minutes(i))};
    auto id = recorder_->RecordDetection(base::Context(), rec);
    ASSERT_TRUE(id.ok()) << id.error().message();
  }
  auto all = Call("GET", "/api/v1/detections");
  base::Json body = Body(all);
  ASSERT_EQ(body["total"], 3) << all.body;
  const base::Json& first = body["detections"][0];
  EXPECT_EQ(first["tenant_id"], kDemoTenant);
  EXPECT_EQ(first["evidence"], "{\"n\":2}");  // the stored text, as a string
  EXPECT_EQ(first["risk_score"], 0.75);
  EXPECT_EQ(first["call_id"], "");
  EXPECT_EQ(first["created_at"], "2026-03-04T11:02:00Z");
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(Body(Call("GET", std::string("/api/v1/detections?tenant_id=") + kTenant))["total"], 2);
  // Limit 0 is raised to 1, and 1000 is cut to the 3 rows that exist.
  EXPECT_EQ(Body(Call("GET", "/api/v1/detections?limit=0"))["total"], 1);
  EXPECT_EQ(Body(Call("GET", "/api/v1/detections?limit=1000"))["total"], 3);

  // Without a server database the incident lists answer empty, while writes are refused with 503.
  EXPECT_EQ(Call("GET", "/api/v1/incidents").body, "{\"incidents\":[],\"total\":0}\n");
  EXPECT_EQ(Call("GET", "/api/v1/incidents/i-1/evidence").body, "{\"evidence\":[],\"total\":0}\n");
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::string t = kTenant;
  // A body is checked before the database. Only an object with a string tenant_id and title, or a
  // PATCH object, reaches the 503. JSON null or a missing field gets "required", while empty text,
  // form text, a numeric title, an array or cut-off JSON gets "invalid request body".
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/v1/incidents", R"({"tenant_id":")" + t + R"(","title":"leak"})", 503,
            "database not configured"},
           {"POST", "/api/v1/incidents", R"({"tenant_id":")" + t + R"("})", 400, "tenant_id and title are required"},
           {"POST", "/api/v1/incidents", R"({"title":"leak"})", 400, "tenant_id and title are required"},
           {"POST", "/api/v1/incidents", "null", 400, "tenant_id and title are required"},
           {"POST", "/api/v1/incidents", "", 400, "invalid request body"},
           {"POST", "/api/v1/incidents", "title=leak", 400, "invalid request body"},
           {"POST", "/api/v1/incidents", R"({"title":5,"tenant_id":")" + t + R"("})", 400, "invalid request body"},
           {"POST", "/api/v1/incidents", "[1]", 400, "invalid request body"},
           {"PATCH", "/api/v1/incidents/i-1", R"({"status":"closed"})", 503, "database not configured"},
           {"PATCH", "/api/v1/incidents/i-1", "[]", 400, "invalid request body"},
           {"PATCH", "/api/v1/incidents/i-1", "{", 400, "invalid request body"},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto res = Call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
  }
}

}  // namespace
}  // namespace orvel::controlplane::testing
