/*
 * Runs PGRecorder against a fresh database with the server schema and reads each stored row back
 * with SQL that casts every column to text, so a row compares as a list of strings or NULLs. The
 * fixture builds the database and recorder once per test, then SetUp seeds the tenant, agent,
 * session and MCP server that the records point at. The tests cover the stored values and their
 * defaults, records skipped without error, identifiers that fail a record, addresses and payloads
 * kept another way, marshal failures, and PGTextArray's quoting.
 */
#include "internal/events/pg_recorder.h"

#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/events/test_util.h"
#include "internal/storage/postgres/db.h"
#include "internal/storage/postgres/test_util.h"
#include "internal/storage/postgres/values.h"

namespace orvel::events {
namespace {

using postgres::Row;
using postgres::Value;
using testing::kServer;
using testing::kSession;
using testing::kTenant;
using testing::Timeout;

// The seeded agent's id. The Audit test also passes it with a "urn:uuid:" prefix and expects the
// bare UUID back, so that form is accepted as a UUID.
constexpr const char* kActor = "6f1c2a3b-0000-4000-8000-000000000003";

// The recorder over a database with the server database's schema: the
// tenant, session, server and call the records name exist.
class PGRecorderTest : public ::testing::Test {
 protected:
  // A failed open is reported here and leaves db_ null, so the ASSERT in SetUp stops the test
  // before anything dereferences it.
  PGRecorderTest() {
    auto db = postgres::testing::NewSchemaDB();
    EXPECT_TRUE(db.ok()) << db.error().message();
    if (!db.ok()) return;
    db_ = *db;
    // The recorder reads the manual clock, so a record with the zero time gets 2026-01-02
    // 03:04:05.123, the value the tests compare.
    recorder_ = NewPGRecorder(db_->Pool(), clock_);
  }
  void SetUp() override {
    ASSERT_NE(db_, nullptr);
    // Parents are inserted before the rows that name them: agents and mcp_servers name the tenant,
    // and the session names both tenant and agent.
    Query("INSERT INTO tenants (id, name, slug) VALUES ($1, 't', 't')", {kTenant});
    Query("INSERT INTO agents (id, tenant_id, name, kind) VALUES ($1, $2, 'a', 'agent')", {kActor, kTenant});
    Query("INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ($1, $2, $3, 'e')",
          {kSession, kTenant, kActor});
    Query("INSERT INTO mcp_servers (id, tenant_id, name) VALUES ($1, $2, 's')", {kServer, kTenant});
  }

  // A failed query records a nonfatal failure naming the SQL and returns no rows, so the test goes
  // on.
  std::vector<Row> Query(const std::string& sql, const std::vector<Value>& params = {}) {
    auto res = postgres::testing::Query(*db_, sql, params);
    EXPECT_TRUE(res.ok()) << sql << ": " << res.error().message();
    return res.ok() ? res->rows : std::vector<Row>{};
  }

  // This time is earlier than the explicit call time in Calls, so ORDER BY called_at puts the
  // clock-stamped row first.
  base::ManualClock clock_{base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 123000000)};
  std::shared_ptr<postgres::DB> db_;
  std::unique_ptr<PGRecorder> recorder_;
};

// The matched rules hold a quote, a backslash, a comma and braces to exercise the array literal's
// escaping, and 72.5 reads back from the database as exactly "72.5".
types::Verdict Verdict(std::string decision) {
  types::Verdict v;
  v.decision = std::move(decision);
  v.severity = "high";
  v.matched_rules = {"rule-\"1\"", "rule\\2", "r,3 {x}"};
  v.semantic_labels = {"exfil"};
  v.risk_score = 72.5;
  return v;
}

TEST_F(PGRecorderTest, Calls) {
  CallRecord r{.session_id = kSession,
               .tenant_id = kTenant,
               .server_id = kServer,
               .method = "tools/call",
               .tool_name = "read_file",
               .request_payload = R"({"jsonrpc":"2.0","params":{"name":"read_file"}})",
               .verdict = Verdict("deny"),
               .duration_ms = 42,
               .called_at = base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 250000000)};
  auto id = recorder_->RecordCall(Timeout(), r);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Without a given id, the call's id is a UUID made by the recorder.
  EXPECT_TRUE(base::Uuid::Parse(*id).ok());

  // Empty optional texts are NULL; a missing verdict is the JSON null; the
  // zero time is now.
  auto bare = recorder_->RecordCall(Timeout(), {.id = "6f1c2a3b-0000-4000-8000-0000000000aa",
                                                .session_id = kSession,
                                                .tenant_id = kTenant,
                                                .method = "tools/list"});
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  // Unlike detections, a call keeps the id it was given.
  EXPECT_EQ(*bare, "6f1c2a3b-0000-4000-8000-0000000000aa");

  // jsonb prints its own normal form: shorter keys first and a space after each colon and comma,
  // as the expected payload in rows[1] shows.
  auto rows = Query(
      "SELECT id::text, server_id::text, tool_name, request_payload::text, response_payload::text, "
      "verdict->>'decision', jsonb_typeof(verdict), duration_ms::text, "
      "to_char(called_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') FROM calls ORDER BY called_at");
  ASSERT_EQ(rows.size(), 2u);
  // Ordered by time: the one stamped "now" (2026-01-02) comes first.
  EXPECT_EQ(rows[0], (Row{*bare, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "null", "0",
                          "2026-01-02 03:04:05.123"}));
  // No response payload means NULL. The verdict is a JSON object whose decision is readable with
  // ->>.
  EXPECT_EQ(rows[1], (Row{*id, kServer, "read_file", R"({"params": {"name": "read_file"}, "jsonrpc": "2.0"})",
                          std::nullopt, "deny", "object", "42", "2026-03-04 05:06:07.250"}));

  // Without tenant, session or method: nothing written, no error.
  for (CallRecord skipped :
       {CallRecord{.session_id = kSession, .method = "m"}, CallRecord{.tenant_id = kTenant, .method = "m"},
        CallRecord{.session_id = kSession, .tenant_id = kTenant}}) {
    // Each record lacks exactly one of tenant, session or method.
    auto none = recorder_->RecordCall(Timeout(), skipped);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
  }
  // The two rows stored above are still the only ones.
  EXPECT_EQ(Query("SELECT count(*)::text FROM calls")[0][0], "2");
}

TEST_F(PGRecorderTest, Detections) {
  // The call row is inserted directly so that the detection's call_id names an existing call. The
  // last test shows that an unknown call id fails.
  Query("INSERT INTO calls (id, session_id, tenant_id, method) VALUES ($1, $2, $3, 'tools/call')",
        {"6f1c2a3b-0000-4000-8000-0000000000c1", kSession, kTenant});
  DetectionRecord r{.call_id = "6f1c2a3b-0000-4000-8000-0000000000c1",
                    .session_id = kSession,
                    .tenant_id = kTenant,
                    .verdict = Verdict("quarantine"),
                    .evidence = std::map<std::string, base::Json>{{"payload", {{"k", "v"}}}}};
  auto id = recorder_->RecordDetection(Timeout(), r);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // array_length and subscripts show three separate elements, even though the third holds a comma
  // and braces.
  auto rows = Query(
      "SELECT id::text, call_id::text, session_id::text, server_id::text, rule_ids::text, "
      "array_length(rule_ids, 1)::text, rule_ids[1], rule_ids[2], semantic_labels::text, risk_score::text, severity, "
      "decision, evidence::text, to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') FROM detections");
  ASSERT_EQ(rows.size(), 1u);
  // The empty server id is NULL, the zero created_at becomes the clock's time, and severity and
  // decision come from the verdict.
  EXPECT_EQ(rows[0], (Row{*id, r.call_id, kSession, std::nullopt, R"({"rule-\"1\"","rule\\2","r,3 {x}"})", "3",
                          "rule-\"1\"", "rule\\2", "{exfil}", "72.5", "high", "quarantine",
                          R"({"payload": {"k": "v"}})", "2026-01-02 03:04:05.123"}));

  // Empty rule and label lists are empty arrays, not NULL; no evidence is
  // the JSON null.
  types::Verdict bare;
  // "redact" is not "allow", so this verdict is recorded even though its lists are empty.
  bare.decision = "redact";
  // Only tenant and verdict are given, which is enough for a detection row.
  auto second = recorder_->RecordDetection(Timeout(), {.tenant_id = kTenant, .verdict = bare});
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Concatenating the three casts lets one cell compare all three values.
  EXPECT_EQ(Query("SELECT rule_ids::text || semantic_labels::text || jsonb_typeof(evidence) FROM detections WHERE "
                  "id = '" +
                  *second + "'")[0][0],
            "{}{}null");

  // Skipped: no verdict, an "allow" verdict, no tenant.
  for (DetectionRecord skipped :
       {DetectionRecord{.tenant_id = kTenant}, DetectionRecord{.tenant_id = kTenant, .verdict = Verdict("allow")},
        DetectionRecord{.verdict = Verdict("deny")}}) {
    // The cases are no verdict, an "allow" verdict and no tenant, in that order.
    auto none = recorder_->RecordDetection(Timeout(), skipped);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, "");
  }
  EXPECT_EQ(Query("SELECT count(*)::text FROM detections")[0][0], "2");
}

TEST_F(PGRecorderTest, Audit) {
  const std::string urn = std::string("urn:uuid:") + kActor;
  // The actor "agent-without-uuid" and the resource "1234" are not UUIDs, so both become NULL, and
  // the empty actor kind becomes "system".
  ASSERT_TRUE(recorder_
                  ->RecordAudit(Timeout(), {.tenant_id = kTenant,
                                            .actor_id = "agent-without-uuid",
                                            .action = "sensor.event",
                                            .resource_kind = "process",
                                            .resource_id = "1234",
                                            .payload = std::map<std::string, base::Json>{{"pid", 1234}},
                                            .ip_address = "10.1.2.3"})
                  .ok());
  ASSERT_TRUE(
      recorder_->RecordAudit(Timeout(), {.tenant_id = kTenant, .actor_id = urn, .actor_kind = "agent", .action = "a2"})
          .ok());
  // host() prints the address without its network mask.
  auto rows = Query(
      "SELECT action, actor_id::text, actor_kind, resource_kind, resource_id::text, payload::text, "
      "host(ip_address) FROM audit_events ORDER BY action");
  ASSERT_EQ(rows.size(), 2u);
  // "a2" sorts before "sensor.event". With no payload, the column holds the JSON null.
  EXPECT_EQ(rows[0], (Row{"a2", kActor, "agent", std::nullopt, std::nullopt, "null", std::nullopt}));
  EXPECT_EQ(rows[1],
            (Row{"sensor.event", std::nullopt, "system", "process", std::nullopt, R"({"pid": 1234})", "10.1.2.3"}));

  // Skipped without tenant or action.
  EXPECT_TRUE(recorder_->RecordAudit(Timeout(), {.action = "a"}).ok());
  EXPECT_TRUE(recorder_->RecordAudit(Timeout(), {.tenant_id = kTenant}).ok());
  EXPECT_EQ(Query("SELECT count(*)::text FROM audit_events")[0][0], "2");
}

// An identifier a uuid column cannot hold fails the record, naming it; an
// address or payload the typed columns refuse as it is is kept another way.
TEST_F(PGRecorderTest, OnlyIdentifiersTheColumnsCannotHoldFailTheRecord) {
  struct Refused {
    std::string name;
    base::Error error;
    std::string want;
  };
  // The records run in list order while the vector is built, and only their errors are kept.
  const std::vector<Refused> refused = {
      {"call session",
       recorder_->RecordCall(Timeout(), {.session_id = "not-a-uuid", .tenant_id = kTenant, .method = "m"}).error(),
       R"(events: insert call: session_id "not-a-uuid" is not a UUID)"},
      {"call tenant",
       recorder_->RecordCall(Timeout(), {.session_id = kSession, .tenant_id = "default", .method = "m"}).error(),
       R"(events: insert call: tenant_id "default" is not a UUID)"},
      {"call server",
       recorder_
           ->RecordCall(Timeout(), {.session_id = kSession, .tenant_id = kTenant, .server_id = "srv", .method = "m"})
           .error(),
       R"(events: insert call: server_id "srv" is not a UUID)"},
      {"detection server",
       recorder_->RecordDetection(Timeout(), {.tenant_id = kTenant, .server_id = "x", .verdict = Verdict("deny")})
           .error(),
       R"(events: insert detection: server_id "x" is not a UUID)"},
      {"detection call",
       recorder_->RecordDetection(Timeout(), {.call_id = "ev-9", .tenant_id = kTenant, .verdict = Verdict("deny")})
           .error(),
       R"(events: insert detection: call_id "ev-9" is not a UUID)"},
      {"audit tenant", recorder_->RecordAudit(Timeout(), {.tenant_id = "default", .action = "a"}).error(),
       R"(events: insert audit: tenant_id "default" is not a UUID)"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.error.message(), r.want);
    // Beyond the message, the error carries ErrNotUUID so callers can tell this case apart.
    EXPECT_TRUE(r.error.Is(postgres::ErrNotUUID()));
  }
  // No refused record left a row in any of the three tables.
  EXPECT_EQ(Query("SELECT (SELECT count(*) FROM calls) + (SELECT count(*) FROM detections) + "
                  "(SELECT count(*) FROM audit_events)")[0][0],
            "0");

  // A row the database refuses for another reason fails the record with
  // the database's error (a call id the detection names, unknown here).
  auto det = recorder_->RecordDetection(
      Timeout(), {.call_id = "6f1c2a3b-0000-4000-8000-0000000000ff", .tenant_id = kTenant, .verdict = Verdict("deny")});
  ASSERT_FALSE(det.ok());
  // rfind(prefix, 0) == 0 is a prefix check. "ERROR: " begins the database's own message.
  EXPECT_EQ(det.error().message().rfind("events: insert detection: ERROR: ", 0), 0u) << det.error().message();
  EXPECT_FALSE(det.error().Is(postgres::ErrNotUUID()));

  // Kept: an address that is not one, and a payload that is not JSON.
  ASSERT_TRUE(
      recorder_->RecordAudit(Timeout(), {.tenant_id = kTenant, .action = "a", .ip_address = "not-an-address"}).ok());
  // The address moves into the payload as "ip_address", and the inet column stays NULL. This is
  // the only audit row, since the refused records above wrote none.
  EXPECT_EQ(Query("SELECT payload::text, ip_address::text FROM audit_events"),
            (std::vector<Row>{{R"({"ip_address": "not-an-address"})", std::nullopt}}));
  // Text that is not JSON is stored as a JSON string, and #>> '{}' reads that string's text back.
  auto payload = recorder_->RecordCall(
      Timeout(), {.session_id = kSession, .tenant_id = kTenant, .method = "m", .request_payload = "{not json"});
  ASSERT_TRUE(payload.ok()) << payload.error().message();
  EXPECT_EQ(Query("SELECT request_payload #>> '{}' FROM calls")[0][0], "{not json");

  // Infinity has no JSON form, so marshalling the evidence or payload fails before any insert.
  const auto nan = std::map<std::string, base::Json>{{"x", std::numeric_limits<double>::infinity()}};
  auto ev = recorder_->RecordDetection(Timeout(), {.tenant_id = kTenant, .verdict = Verdict("deny"), .evidence = nan});
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().message().rfind("events: marshal evidence: ", 0), 0u) << ev.error().message();
  auto ap = recorder_->RecordAudit(Timeout(), {.tenant_id = kTenant, .action = "a", .payload = nan});
  EXPECT_EQ(ap.error().message().rfind("events: marshal audit payload: ", 0), 0u);
  types::Verdict bad = Verdict("deny");
  // A NaN risk score makes the call's verdict fail to marshal in the same way.
  bad.risk_score = std::numeric_limits<double>::quiet_NaN();
  auto cv =
      recorder_->RecordCall(Timeout(), {.session_id = kSession, .tenant_id = kTenant, .method = "m", .verdict = bad});
  EXPECT_EQ(cv.error().message().rfind("events: marshal call verdict: ", 0), 0u);
}

TEST(PGTextArrayTest, Table) {
  // Every element is quoted, including the empty text and "NULL", so "NULL" stays a text and does
  // not become a null element. Quotes and backslashes are escaped with a backslash.
  EXPECT_EQ(PGTextArray({}), "{}");
  EXPECT_EQ(PGTextArray({""}), R"({""})");
  EXPECT_EQ(PGTextArray({"a", "b c", "d,e", "{f}", "\"g\"", "h\\i", "NULL"}),
            R"({"a","b c","d,e","{f}","\"g\"","h\\i","NULL"})");
}

}  // namespace
}  // namespace orvel::events
