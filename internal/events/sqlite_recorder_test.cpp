/*
 * Tests the SQLite event recorder against a freshly migrated database in a temporary directory,
 * seeded with one tenant, agent, session and MCP server so that the foreign keys of calls,
 * detections and audit rows can resolve. Each test builds a recorder over the fixture's handle and
 * a manual clock, writes records alone, with derived rows or inside RecordBatch, and then reads
 * the tables back with plain queries. The checks cover stored column text, skipped records,
 * wrapped error messages, row counts, batch parts yielding to a waiting writer, and keyed records
 * answered as stored. The batch-turn test drives a second thread, and the keyed-record test opens
 * a second database and a shell that holds the write lock.
 */
#include "internal/events/sqlite_recorder.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/uuid.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::events {
namespace {

// A plain context that is never cancelled, used for records and fixture queries. Tests that need
// cancellation derive their own context with WithCancel, so cancelling one never affects this one.
const base::Context kCtx;

// These identifiers match the rows that SetUp inserts. Records that name them pass the foreign key
// checks, and tests swap in other values to make an insert fail.
constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kAgent = "00000000-0000-0000-0000-000000000002";
constexpr const char* kSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30";
constexpr const char* kServer = "9e3f0c55-1b0d-4a8e-8f6e-3c2b1a0d9e8f";

// Each test gets its own temporary directory and migrated database, so row counts start from the
// seeded rows and no other test's records are present.
class RecorderTest : public ::testing::Test {
 protected:
  // The inserts run in reference order: tenant, then an agent of that tenant, then a session
  // naming both, then a server of the tenant. Reordering them would trip the foreign keys, and the
  // ASSERT would end the test before it runs.
  void SetUp() override {
    db_ = sqlite::testing::OpenMigratedDB(dir_);
    ASSERT_NE(db_, nullptr);
    // The first operand is a std::string, so the whole + chain builds a single script that runs in
    // one ExecScript call.
    auto st = db().ExecScript(kCtx, std::string("INSERT INTO tenants (id, name, slug) VALUES ('") + kTenant +
                                        "', 'Default', 'default');"
                                        "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('" +
                                        kAgent + "', '" + kTenant + "', 'agent', 'desktop');" +
                                        "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES ('" +
                                        kSession + "', '" + kTenant + "', '" + kAgent + "', 'ext-1');" +
                                        "INSERT INTO mcp_servers (id, tenant_id) VALUES ('" + kServer + "', '" +
                                        kTenant + "');");
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // This is the same handle the recorders use. A query made through it during a batch runs outside
  // the batch's transaction, so it sees only committed rows;
  // BatchKeepsEveryRecordButTheRefusedOnes relies on this.
  sqlite::Handle& db() { return db_->Pool(); }

  // Callers pass fixed table names, which are joined into the SQL. A failed query records an
  // EXPECT failure and yields -1, so any count comparison made after it fails as well.
  int64_t Count(const std::string& table) {
    auto row = db().QueryRow(kCtx, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(row.ok());
    return row.ok() ? row->Int64(0) : -1;
  }

  // The smallest call the recorder stores, with tenant, session and method set. Everything else is
  // left empty so that the recorder fills in the identifier and the time, and writes NULL or
  // default columns.
  CallRecord Call() {
    CallRecord c;
    c.session_id = kSession;
    c.tenant_id = kTenant;
    c.method = "tools/call";
    return c;
  }

  // The decision is not "allow", so detections carrying this verdict are stored. Its numbers
  // appear verbatim in the verdict JSON expected in CallStoresEveryColumn, so changing them means
  // changing that expected text.
  static types::Verdict Deny() {
    types::Verdict v;
    v.decision = "deny";
    v.severity = "high";
    v.confidence = 0.75;
    v.risk_score = 0.82;
    return v;
  }

  // dir_ is declared before db_, so db_ is destroyed first and the database is closed before its
  // directory is removed.
  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  // The clock stands at 21.5 seconds, so a record with the zero time is stored as "...21.5Z". This
  // shows that the recorder takes "now" from this clock and that trailing fraction zeros are
  // dropped.
  base::ManualClock clock_{base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 500'000'000)};
};

// ---- calls

TEST_F(RecorderTest, CallStoresEveryColumn) {
  // The recorder gets the fixture clock, but this record sets its own time, so the clock does not
  // show in the row.
  auto rec = NewSQLiteRecorder(db(), clock_);
  CallRecord c = Call();
  // A given identifier is stored and answered unchanged; no new UUID is made.
  c.id = "c0ffee00-0000-4000-8000-000000000001";
  c.agent_id = kAgent;
  c.server_id = kServer;
  c.tool_name = "read_file";
  // The space after the comma is kept byte for byte. Any re-encoding of the payload would drop it,
  // and the check on column 5 would fail.
  c.request_payload = R"({"jsonrpc":"2.0", "method":"tools/call"})";
  c.response_payload = R"({"result":{}})";
  types::Verdict v = Deny();
  v.matched_rules = {"r1"};
  c.verdict = v;
  c.duration_ms = 42;
  // 120 ms is a fraction of .120000000, which loses its trailing zeros and is written as "21.12Z".
  c.called_at = base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 120'000'000);

  // The call goes through the base Recorder reference, so the test also exercises the override.
  Recorder& r = *rec;
  auto id = r.RecordCall(kCtx, c);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, c.id);

  auto row = db().QueryRow(kCtx,
                           "SELECT session_id, tenant_id, server_id, method, tool_name, request_payload, "
                           "response_payload, verdict, duration_ms, called_at FROM calls WHERE id = ?",
                           *id);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0), kSession);
  EXPECT_EQ(row->Text(1), kTenant);
  EXPECT_EQ(row->Text(2), kServer);
  EXPECT_EQ(row->Text(3), "tools/call");
  EXPECT_EQ(row->Text(4), "read_file");
  EXPECT_EQ(row->Text(5), c.request_payload);  // as received, not re-encoded
  EXPECT_EQ(row->Text(6), c.response_payload);
  // The verdict is stored as its JSON encoding. The literal below shows the field order and that
  // empty fields such as semantic_labels are left out of it.
  EXPECT_EQ(row->Text(7), *base::ToJson(v));
  EXPECT_EQ(row->Text(7),
            R"({"decision":"deny","severity":"high","matched_rules":["r1"],"confidence":0.75,"risk_score":0.82})");
  EXPECT_EQ(row->Int64(8), 42);
  EXPECT_EQ(row->Text(9), "2026-06-02T09:16:21.12Z");
}

TEST_F(RecorderTest, CallDefaultsItsIdentifierTimeAndEmptyColumns) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  auto id = rec->RecordCall(kCtx, Call());
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Without a given identifier the recorder makes one; this checks that it parses as a UUID and
  // has version 4.
  auto uuid = base::Uuid::Parse(*id);
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(uuid->Version(), 4);

  auto row = db().QueryRow(kCtx,
                           "SELECT server_id IS NULL, tool_name IS NULL, request_payload IS NULL, "
                           "response_payload IS NULL, verdict, duration_ms, called_at FROM calls WHERE id = ?",
                           *id);
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->Bool(0));
  EXPECT_TRUE(row->Bool(1));
  EXPECT_TRUE(row->Bool(2));
  EXPECT_TRUE(row->Bool(3));
  EXPECT_EQ(row->Text(4), "null");  // no verdict: the JSON text null, not SQL NULL
  // A duration that was never set is stored as 0, not NULL.
  EXPECT_EQ(row->Int64(5), 0);
  EXPECT_EQ(row->Text(6), "2026-06-02T09:16:21.5Z");  // the clock's time

  // A whole second has no fraction.
  CallRecord c = Call();
  // The zero-time default is not used here because a time is given. A whole second has no fraction
  // part, so no dot is written.
  c.called_at = base::Time::FromCivil(2026, 6, 2, 9, 16, 21);
  id = rec->RecordCall(kCtx, c);
  ASSERT_TRUE(id.ok());
  row = db().QueryRow(kCtx, "SELECT called_at FROM calls WHERE id = ?", *id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), "2026-06-02T09:16:21Z");
}

TEST_F(RecorderTest, CallWithoutTenantSessionOrMethodIsSkipped) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  // Three copies of Call(), each with a different required field cleared, built by a lambda that
  // is called in place.
  const std::vector<CallRecord> cases = [&] {
    std::vector<CallRecord> v(3, Call());
    v[0].tenant_id.clear();
    v[1].session_id.clear();
    v[2].method.clear();
    return v;
  }();
  for (const CallRecord& c : cases) {
    auto id = rec->RecordCall(kCtx, c);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // A skipped call is not an error: the answer is ok with the empty identifier.
    EXPECT_EQ(*id, "");
  }
  EXPECT_EQ(Count("calls"), 0);
}

TEST_F(RecorderTest, CallFailuresAreWrappedAndStoreNothing) {
  auto rec = NewSQLiteRecorder(db(), clock_);

  CallRecord unknown_session = Call();
  // The session does not exist, so the foreign key fails. The message is the recorder's prefix
  // followed by SQLite's own text.
  unknown_session.session_id = "no-such-session";
  auto id = rec->RecordCall(kCtx, unknown_session);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "events sqlite: insert call: FOREIGN KEY constraint failed");

  CallRecord duplicate = Call();
  duplicate.id = "dup";
  // The first "dup" is stored; identifiers need not be UUIDs. The second insert of the same
  // identifier hits the unique constraint on calls.id.
  ASSERT_TRUE(rec->RecordCall(kCtx, duplicate).ok());
  id = rec->RecordCall(kCtx, duplicate);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "events sqlite: insert call: UNIQUE constraint failed: calls.id");

  CallRecord bad_verdict = Call();
  bad_verdict.verdict = Deny();
  // A NaN cannot be encoded as JSON, so the record fails before any insert. Only the prefix is
  // checked, through rfind at position 0, because the tail comes from the JSON encoder.
  bad_verdict.verdict->confidence = std::nan("");
  id = rec->RecordCall(kCtx, bad_verdict);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message().rfind("events sqlite: marshal call verdict: json: unsupported value: ", 0), 0u)
      << id.error().message();

  // Only the first "dup" row remains: neither the foreign key failure nor the marshal failure left
  // a row behind.
  EXPECT_EQ(Count("calls"), 1);
}

// ---- detections

TEST_F(RecorderTest, DetectionStoresTheVerdictsParts) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  CallRecord c = Call();
  c.id = "c0ffee00-0000-4000-8000-000000000002";
  // The call is stored first so that the detection's call_id reference resolves.
  ASSERT_TRUE(rec->RecordCall(kCtx, c).ok());

  DetectionRecord d;
  d.call_id = c.id;
  d.session_id = kSession;
  d.tenant_id = kTenant;
  d.server_id = kServer;
  types::Verdict v = Deny();
  v.matched_rules = {"builtin.secrets", "r2"};
  v.semantic_labels = {"exfiltration"};
  d.verdict = v;
  // Evidence is stored as one JSON object. The nested payload is written with its keys sorted (a
  // before b), as the check on column 9 shows.
  d.evidence =
      std::map<std::string, base::Json>{{"tool", "read_file"}, {"payload", base::Json::parse(R"({"b":1,"a":[true]})")}};
  // One nanosecond past the hour exercises all nine fraction digits: "00:00.000000001Z".
  d.created_at = base::Time::FromCivil(2026, 6, 2, 9, 0, 0, 1);

  auto id = rec->RecordDetection(kCtx, d);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto uuid = base::Uuid::Parse(*id);
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(uuid->Version(), 4);

  auto row = db().QueryRow(kCtx,
                           "SELECT call_id, session_id, tenant_id, server_id, rule_ids, semantic_labels, risk_score, "
                           "severity, decision, evidence, created_at FROM detections WHERE id = ?",
                           *id);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0), c.id);
  EXPECT_EQ(row->Text(1), kSession);
  EXPECT_EQ(row->Text(2), kTenant);
  EXPECT_EQ(row->Text(3), kServer);
  // The verdict is split across columns: matched_rules becomes rule_ids, semantic_labels stays a
  // JSON array, and risk_score, severity and decision get columns of their own.
  EXPECT_EQ(row->Text(4), R"(["builtin.secrets","r2"])");
  EXPECT_EQ(row->Text(5), R"(["exfiltration"])");
  EXPECT_DOUBLE_EQ(row->Double(6), 0.82);
  EXPECT_EQ(row->Text(7), "high");
  EXPECT_EQ(row->Text(8), "deny");
  EXPECT_EQ(row->Text(9), R"({"payload":{"a":[true],"b":1},"tool":"read_file"})");
  EXPECT_EQ(row->Text(10), "2026-06-02T09:00:00.000000001Z");
}

// Absent references are stored as SQL NULL and absent lists as "[]". Absent evidence is the JSON
// text null, which is distinct from empty evidence.
TEST_F(RecorderTest, DetectionWithoutEvidenceOrListsStoresNullAndEmptyLists) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  DetectionRecord d;
  d.tenant_id = kTenant;
  d.verdict = Deny();
  auto id = rec->RecordDetection(kCtx, d);
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto row = db().QueryRow(kCtx,
                           "SELECT call_id IS NULL, session_id IS NULL, server_id IS NULL, rule_ids, semantic_labels, "
                           "evidence, created_at FROM detections WHERE id = ?",
                           *id);
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->Bool(0));
  EXPECT_TRUE(row->Bool(1));
  EXPECT_TRUE(row->Bool(2));
  EXPECT_EQ(row->Text(3), "[]");
  EXPECT_EQ(row->Text(4), "[]");
  EXPECT_EQ(row->Text(5), "null");
  EXPECT_EQ(row->Text(6), "2026-06-02T09:16:21.5Z");

  // A present but empty map is stored as "{}", so "no evidence" and "empty evidence" remain
  // distinguishable.
  d.evidence = std::map<std::string, base::Json>{};
  id = rec->RecordDetection(kCtx, d);
  ASSERT_TRUE(id.ok());
  row = db().QueryRow(kCtx, "SELECT evidence FROM detections WHERE id = ?", *id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), "{}");
}

TEST_F(RecorderTest, DetectionIsSkippedWithoutVerdictForAllowOrWithoutTenant) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  DetectionRecord no_verdict;
  no_verdict.tenant_id = kTenant;
  DetectionRecord allow = no_verdict;
  // A severity of critical does not matter: only an "allow" decision causes the skip.
  allow.verdict = types::Verdict{.decision = "allow", .severity = "critical"};
  DetectionRecord no_tenant;
  no_tenant.verdict = Deny();
  // "Allow" is not "allow": it is recorded.
  DetectionRecord capital = no_verdict;
  // The comparison is case-sensitive, so "Allow" is stored like any other decision.
  capital.verdict = types::Verdict{.decision = "Allow", .severity = "info"};

  // The three skipped records go first, so the count stays 0 until the capitalised one is stored.
  for (const DetectionRecord* d : {&no_verdict, &allow, &no_tenant}) {
    auto id = rec->RecordDetection(kCtx, *d);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(*id, "");
  }
  EXPECT_EQ(Count("detections"), 0);
  auto id = rec->RecordDetection(kCtx, capital);
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, "");
  EXPECT_EQ(Count("detections"), 1);
}

TEST_F(RecorderTest, DetectionFailuresAreWrappedAndStoreNothing) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  DetectionRecord d;
  d.tenant_id = kTenant;
  // The call does not exist, so the detection's foreign key fails.
  d.call_id = "no-such-call";
  d.verdict = Deny();
  auto id = rec->RecordDetection(kCtx, d);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "events sqlite: insert detection: FOREIGN KEY constraint failed");

  d.call_id.clear();
  // call_id is cleared so that only the evidence fails here. Infinity has no JSON form, so the
  // error comes from marshalling rather than the insert.
  d.evidence = std::map<std::string, base::Json>{{"score", std::numeric_limits<double>::infinity()}};
  id = rec->RecordDetection(kCtx, d);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message().rfind("events sqlite: marshal evidence: json: unsupported value: ", 0), 0u)
      << id.error().message();
  // Neither failure left a row.
  EXPECT_EQ(Count("detections"), 0);
}

// ---- audit

struct AuditRow {
  // The optional fields are the nullable columns; OptText's answer is compared against them, and
  // nullopt stands for SQL NULL.
  std::optional<std::string> actor_id;
  std::string actor_kind;
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_id;
  std::string payload;
  std::optional<std::string> ip_address;
  std::string created_at;
};

TEST_F(RecorderTest, AuditKeepsOnlyUuidIdentifiersAndDefaultsTheActorKind) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  struct Case {
    std::string name;
    AuditRecord in;
    AuditRow want;
  };
  // The session identifier in upper case, to show that an actor identifier in UUID form is stored
  // exactly as given, without being lower-cased.
  const std::string upper = "5B0C1A52-7C1E-4D3A-9A57-0D1F1C1E2F30";
  // Fields are given in the order tenant, actor, actor kind, action, resource kind, resource id,
  // payload, ip. Actor and resource identifiers that are not UUID forms ("local", "demo.enabled",
  // a UUID one digit short) become NULL. Brace, URN, bare-hex and upper-case forms are kept. An
  // empty actor kind becomes "system", empty optional strings become NULL, and payload objects get
  // sorted keys.
  const std::vector<Case> cases = {
      {"local actor dropped, kind kept",
       {kTenant, "local", "user", "settings.update", "settings", "demo.enabled", std::nullopt, "127.0.0.1"},
       {std::nullopt, "user", "settings", std::nullopt, "null", "127.0.0.1", ""}},
      {"empty kind is system, empties are NULL",
       {kTenant, "", "", "policy.reload", "", "", std::map<std::string, base::Json>{}, ""},
       {std::nullopt, "system", std::nullopt, std::nullopt, "{}", std::nullopt, ""}},
      {"hyphenated upper case kept as given",
       {kTenant, upper, "agent", "event.publish", "event", kSession,
        std::map<std::string, base::Json>{{"event_kind", 10}, {"action", 5}}, ""},
       {upper, "agent", "event", kSession, R"({"action":5,"event_kind":10})", std::nullopt, ""}},
      {"braces, URN and bare hex forms kept as given",
       {kTenant, "{5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30}", "agent", "a.b", "k",
        "urn:uuid:5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30", std::nullopt, ""},
       {"{5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30}", "agent", "k", "urn:uuid:5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f30", "null",
        std::nullopt, ""}},
      {"32 hex digits kept, a near-UUID dropped",
       {kTenant, "5b0c1a527c1e4d3a9a570d1f1c1e2f30", "agent", "a.b", "k", "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f3",
        std::nullopt, ""},
       {"5b0c1a527c1e4d3a9a570d1f1c1e2f30", "agent", "k", std::nullopt, "null", std::nullopt, ""}},
  };
  // created_at comes from the database default, not from the manual clock, so only its shape can
  // be checked.
  const RE2 sqlite_form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is cleared for each case so that the single-row query reads this case's row.
    ASSERT_TRUE(db().Exec(kCtx, "DELETE FROM audit_events").ok());
    auto st = rec->RecordAudit(kCtx, c.in);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto row = db().QueryRow(kCtx,
                             "SELECT id, tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, payload, "
                             "ip_address, created_at FROM audit_events");
    ASSERT_TRUE(row.ok()) << row.error().message();
    // The audit identifier is generated; only that it parses is checked.
    EXPECT_TRUE(base::Uuid::Parse(row->Text(0)).ok());
    EXPECT_EQ(row->Text(1), kTenant);
    EXPECT_EQ(row->OptText(2), c.want.actor_id);
    EXPECT_EQ(row->Text(3), c.want.actor_kind);
    EXPECT_EQ(row->Text(4), c.in.action);
    EXPECT_EQ(row->OptText(5), c.want.resource_kind);
    EXPECT_EQ(row->OptText(6), c.want.resource_id);
    EXPECT_EQ(row->Text(7), c.want.payload);
    EXPECT_EQ(row->OptText(8), c.want.ip_address);
    // Left to the column default: SQLite's own form, unlike the calls' RFC 3339.
    EXPECT_TRUE(RE2::FullMatch(row->Text(9), sqlite_form)) << row->Text(9);
  }
}

TEST_F(RecorderTest, AuditWithoutTenantOrActionIsSkippedAndFailuresAreWrapped) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  // One record without a tenant and one without an action: both answer ok and write nothing.
  EXPECT_TRUE(rec->RecordAudit(kCtx, AuditRecord{.action = "a.b"}).ok());
  EXPECT_TRUE(rec->RecordAudit(kCtx, AuditRecord{.tenant_id = kTenant}).ok());
  EXPECT_EQ(Count("audit_events"), 0);

  // The tenant does not exist, so the foreign key fails and the error carries the audit insert
  // prefix.
  auto st = rec->RecordAudit(kCtx, AuditRecord{.tenant_id = "no-such-tenant", .action = "a.b"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "events sqlite: insert audit: FOREIGN KEY constraint failed");

  AuditRecord nan{.tenant_id = kTenant, .action = "a.b"};
  // A NaN in the payload fails at marshal time, before any insert.
  nan.payload = std::map<std::string, base::Json>{{"x", std::nan("")}};
  st = rec->RecordAudit(kCtx, nan);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("events sqlite: marshal audit payload: json: unsupported value: ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(Count("audit_events"), 0);
}

TEST_F(RecorderTest, AuditTakesTheIdentifierItIsGiven) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  const std::string id = "c0ffee00-0000-4000-8000-0000000000aa";
  // An audit record's given identifier is stored as is.
  ASSERT_TRUE(rec->RecordAudit(kCtx, AuditRecord{.tenant_id = kTenant, .action = "a.b", .id = id}).ok());
  auto row = db().QueryRow(kCtx, "SELECT id FROM audit_events");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), id);
}

// ---- batches

// One transaction: the rows appear together at the commit; a record the
// database refuses is rolled back alone, and a detection can name a call
// written earlier in the same batch.
TEST_F(RecorderTest, BatchKeepsEveryRecordButTheRefusedOnes) {
  // All records in the batch share one transaction, and each has its own savepoint.
  auto rec = NewSQLiteRecorder(db(), clock_);
  std::vector<std::string> answers;
  auto st = rec->RecordBatch(kCtx, [&](Recorder& batch) {
    CallRecord first = Call();
    first.id = "c0ffee00-0000-4000-8000-000000000001";
    // A failed record is turned into the marker "error", so the answers vector shows which records
    // failed.
    answers.push_back(batch.RecordCall(kCtx, first).value_or("error"));
    CallRecord refused = Call();
    // The server does not exist. This insert fails and is rolled back to its savepoint alone, so
    // the first call stays in the transaction.
    refused.server_id = "no-such-server";
    answers.push_back(batch.RecordCall(kCtx, refused).value_or("error"));
    // The detection names the call written earlier in this same transaction, so its foreign key
    // resolves before any commit.
    DetectionRecord d{.call_id = first.id, .session_id = kSession, .tenant_id = kTenant, .verdict = Deny()};
    auto det = batch.RecordDetection(kCtx, d);
    // "detection" is recorded only for a stored row, meaning a non-empty identifier.
    answers.push_back(det.ok() && !det->empty() ? "detection" : "error");
    answers.push_back(
        batch.RecordAudit(kCtx, AuditRecord{.tenant_id = "no-such-tenant", .action = "a.b"}).ok() ? "audit" : "error");
    // Not visible outside the batch before its commit.
    answers.push_back(std::to_string(Count("calls")));
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The final "0" is the count taken through db() during the batch, before its commit.
  EXPECT_EQ(answers,
            (std::vector<std::string>{"c0ffee00-0000-4000-8000-000000000001", "error", "detection", "error", "0"}));
  EXPECT_EQ(Count("calls"), 1);
  EXPECT_EQ(Count("detections"), 1);
  // The audit with an unknown tenant was rolled back alone, while the call and the detection were
  // committed.
  EXPECT_EQ(Count("audit_events"), 0);
}

// A batch that has held the write turn for a while lets a writer waiting
// in line go between two of its records: what it wrote so far is committed
// (and told), the writer writes, and the batch goes on in a new part. A
// caller who has gone by a later record has that part rolled back, and the
// parts before it kept.
TEST_F(RecorderTest, ALongBatchLetsAWaitingWriterGoBetweenItsParts) {
  // The waiting writer inserts into this table, so its row is easy to tell apart from the
  // recorder's rows.
  ASSERT_TRUE(db().ExecScript(kCtx, "CREATE TABLE marker (x TEXT)").ok());
  auto rec = NewSQLiteRecorder(db(), clock_);
  // The same flow runs twice: once to the end, and once cancelled before the third record.
  for (const bool caller_goes : {false, true}) {
    SCOPED_TRACE(caller_goes ? "the caller goes after the second record" : "the caller stays");
    ASSERT_TRUE(db().ExecScript(kCtx, "DELETE FROM marker; DELETE FROM audit_events").ok());
    // Only the batch gets this context; the records and the writer use kCtx. The third record
    // therefore fails only because the batch checks its own context between records.
    const base::Context ctx = base::Context::WithCancel(kCtx);
    auto audit = [&](Recorder& batch, const std::string& action) {
      return batch.RecordAudit(kCtx, AuditRecord{.tenant_id = kTenant, .action = action}).ok();
    };
    std::vector<std::string> seen;  // what the batch saw, as "<part's records stored>/<markers>"
    // Counts BatchCommits.after calls, one per committed part.
    int commits = 0;
    // Declared inside the loop, so the jthread joins the writer at the end of each round.
    std::jthread writer;
    auto st = rec->RecordBatch(
        ctx,
        [&](Recorder& batch) {
          EXPECT_TRUE(audit(batch, "a.first"));
          // The writer's insert has to wait for the write turn, which the batch holds.
          writer = std::jthread([&] { EXPECT_TRUE(db().Exec(kCtx, "INSERT INTO marker (x) VALUES ('m')").ok()); });
          while (db().Stats().writers_waiting < 1) std::this_thread::yield();
          // Once a writer waits and kBatchTurn has passed, the next record commits what the batch
          // has written so far and lets the writer go first.
          std::this_thread::sleep_for(SQLiteRecorder::kBatchTurn);
          // Expected "0/0": the first audit is not yet committed and the marker is not yet
          // written.
          seen.push_back(std::to_string(Count("audit_events")) + "/" + std::to_string(Count("marker")));
          // This record is the one that crosses the turn: the first part commits, the writer
          // inserts its marker, and this audit starts the second part. That is why the next count
          // reads "1/1".
          EXPECT_TRUE(audit(batch, "a.second"));
          // The writer had its turn before the second part began.
          seen.push_back(std::to_string(Count("audit_events")) + "/" + std::to_string(Count("marker")));
          // Cancelling here makes the batch stop before the third record; the second part has not
          // been committed yet.
          if (caller_goes) ctx.Cancel();
          EXPECT_EQ(audit(batch, "a.third"), !caller_goes);
        },
        BatchCommits{.after = [&] { ++commits; }});
    // Both rounds see the same two snapshots, because the cancel comes only after them.
    EXPECT_EQ(seen, (std::vector<std::string>{"0/0", "1/1"}));
    if (caller_goes) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "events sqlite: batch: context canceled");
      // Only the first part was committed. The part holding "a.second" is rolled back, which
      // leaves one audit row.
      EXPECT_EQ(commits, 1);
      EXPECT_EQ(Count("audit_events"), 1) << "the part under way is rolled back";
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      // Two commits, one for the part that gave way and one at the end, with all three audits
      // stored.
      EXPECT_EQ(commits, 2);
      EXPECT_EQ(Count("audit_events"), 3);
    }
  }
}

TEST_F(RecorderTest, BatchThatCannotBeginStoresNothing) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  base::Context ctx = base::Context::WithCancel(kCtx);
  // The context is cancelled before the call, so BEGIN fails and the callback never runs.
  ctx.Cancel();
  bool ran = false;
  auto st = rec->RecordBatch(ctx, [&](Recorder&) { ran = true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "events sqlite: begin batch: context canceled");
  EXPECT_FALSE(ran);
}

TEST_F(RecorderTest, CancelledContextRecordsNothing) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  base::Context ctx = base::Context::WithCancel(kCtx);
  ctx.Cancel();
  // A single record under a cancelled context fails with the context's error, wrapped under the
  // insert prefix.
  auto id = rec->RecordCall(ctx, Call());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "events sqlite: insert call: context canceled");
  EXPECT_EQ(Count("calls"), 0);
}

// Rows derived from a call are written in the call's transaction (in a
// batch, its savepoint): kept with the call or not at all, their failure the
// call's; a call refused or skipped writes none. A batch keeps its other
// records either way.
TEST_F(RecorderTest, DerivedRowsAreStoredWithTheirCall) {
  // The NOT NULL column lets a case make its derived insert fail on purpose.
  ASSERT_TRUE(db().ExecScript(kCtx, "CREATE TABLE derived (call_id TEXT NOT NULL)").ok());
  auto rec = NewSQLiteRecorder(db(), clock_);
  // This recorder takes derived rows into the call's own transaction, and so does the batch view
  // checked later.
  EXPECT_TRUE(rec->StoresDerivedRows());
  struct Case {
    std::string name;
    CallRecord call;
    bool derived_fails;
    std::string want;  // the answer: an identifier, "" (skipped), or the error
    bool want_ran;
    int64_t want_rows;  // calls and derived rows stored for it
  };
  CallRecord ok = Call();
  ok.id = "c0ffee00-0000-4000-8000-000000000001";
  CallRecord refused = Call();
  refused.server_id = "no-such-server";
  CallRecord skipped = Call();
  skipped.tenant_id.clear();
  // A failing derived insert answers SQLite's message as it is, without the recorder's prefix, and
  // removes the call with it. A refused or skipped call never runs the callback.
  const std::vector<Case> cases = {
      {"stored together", ok, false, ok.id, true, 1},
      {"derived rows that fail take the call with them", ok, true, "NOT NULL constraint failed: derived.call_id", true,
       0},
      {"a refused call writes no derived rows", refused, false,
       "events sqlite: insert call: FOREIGN KEY constraint failed", false, 0},
      {"a skipped call writes none either", skipped, false, "", false, 0},
  };
  for (const bool in_batch : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (in_batch ? " (batch)" : ""));
      // Both tables are cleared so that each case counts only its own rows.
      ASSERT_TRUE(db().ExecScript(kCtx, "DELETE FROM derived; DELETE FROM calls").ok());
      bool ran = false;
      // The callback receives the call's transaction (a savepoint within a batch), so its insert
      // commits or rolls back together with the call.
      auto derived = [&](sqlite::Tx& tx) -> base::Status {
        ran = true;
        auto r = tx.Exec("INSERT INTO derived (call_id) VALUES (?)",
                         c.derived_fails ? sqlite::Arg() : sqlite::Arg(c.call.id));
        if (!r.ok()) return r.error();
        return base::OkStatus();
      };
      std::string answer;
      auto record = [&](Recorder& r) {
        auto id = r.RecordCallWith(kCtx, c.call, derived);
        answer = id.ok() ? *id : id.error().message();
      };
      if (in_batch) {
        // Another call is stored first in the batch; it has to survive whatever happens to the
        // case's call.
        auto st = rec->RecordBatch(kCtx, [&](Recorder& batch) {
          EXPECT_TRUE(batch.StoresDerivedRows());
          CallRecord other = Call();
          other.id = "c0ffee00-0000-4000-8000-0000000000ff";
          EXPECT_TRUE(batch.RecordCall(kCtx, other).ok());
          record(batch);
        });
        ASSERT_TRUE(st.ok()) << st.error().message();
      } else {
        record(*rec);
      }
      EXPECT_EQ(answer, c.want);
      EXPECT_EQ(ran, c.want_ran);
      EXPECT_EQ(Count("derived"), c.want_rows);
      // The extra call counts only in the batch, where `other` was stored beside the case.
      EXPECT_EQ(Count("calls"), c.want_rows + (in_batch ? 1 : 0));
    }
  }
}

// ---- records of events sent again

// Whether `id` is a version-4 UUID (variant 10) in its published form.
bool IsV4(const std::string& id) {
  // Matches only lower-case hex, with version digit 4 and variant digit 8, 9, a or b.
  static const RE2 v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(id, v4);
}

// The answer a record gets: the row's identifier, or the error.
template <typename R>
std::string Answer(const R& result) {
  // Errors and identifiers are both returned as strings, so answers can be compared as one vector.
  if (!result.ok()) return result.error().message();
  return *result;
}

// A keyed record whose key a row holds is its event stored before: answered
// as stored, with that row's identifier, writing nothing, alone or in a
// batch (where the same record comes twice, too), a call's derived rows
// neither; beside another program's write lock too. Rows that name no
// identifier get fresh version-4 ones. Another record under a taken
// identifier (another key, or none) is refused as before.
TEST_F(RecorderTest, AKeyedRecordStoredBeforeIsAnsweredAsStoredAndWritesNothing) {
  ASSERT_TRUE(db().ExecScript(kCtx, "CREATE TABLE derived (call_id TEXT NOT NULL)").ok());
  auto rec = NewSQLiteRecorder(db(), clock_);
  CallRecord call = Call();
  call.event_key = "the call's key";
  // A fixed identifier lets the derived insert and the later queries name the call.
  call.id = base::NewUUID();
  // This call has no identifier; a repeat is found through its key and gets back the identifier
  // first made for it.
  CallRecord call_without_id = Call();
  call_without_id.event_key = "the other call's key";
  const DetectionRecord detection{.call_id = call.id,
                                  .session_id = kSession,
                                  .tenant_id = kTenant,
                                  .verdict = Deny(),
                                  .event_key = "the detection's key"};
  const AuditRecord audit{.tenant_id = kTenant, .action = "a.b", .event_key = "the audit's key"};
  int derived_runs = 0;
  auto derived = [&](sqlite::Tx& tx) -> base::Status {
    ++derived_runs;
    if (auto r = tx.Exec("INSERT INTO derived (call_id) VALUES (?)", call.id); !r.ok()) return r.error();
    return base::OkStatus();
  };
  auto record_all = [&](Recorder& r) {
    AuditRecord fresh_id = audit;  // as the event service makes it: a fresh identifier each time
    // The identifier is new on every run, yet the answer is the first row's identifier, because
    // the key decides.
    fresh_id.id = base::NewUUID();
    return std::vector<std::string>{
        Answer(r.RecordCallWith(kCtx, call, derived)), Answer(r.RecordCall(kCtx, call_without_id)),
        Answer(r.RecordDetection(kCtx, detection)), Answer(r.RecordAuditRow(kCtx, fresh_id))};
  };
  auto rows = [&] {
    return std::vector<int64_t>{Count("calls"), Count("detections"), Count("audit_events"), Count("derived")};
  };
  // Two calls, one detection, one audit and one derived row, which is what storing each event
  // exactly once leaves.
  const std::vector<int64_t> once = {2, 1, 1, 1};

  const std::vector<std::string> ids = record_all(*rec);
  EXPECT_EQ(ids[0], call.id);
  // The identifiers that were given or made are all lower-case version-4 UUIDs.
  for (const std::string& id : ids) EXPECT_TRUE(IsV4(id)) << id;
  EXPECT_EQ(rows(), once);
  // Sending all four again alone is answered with the same identifiers and adds no rows.
  EXPECT_EQ(record_all(*rec), ids) << "alone, again";
  std::vector<std::string> first, second;
  ASSERT_TRUE(rec->RecordBatch(kCtx,
                               [&](Recorder& batch) {
                                 first = record_all(batch);
                                 second = record_all(batch);
                               })
                  .ok());
  EXPECT_EQ(first, ids) << "in a batch";
  // Inside a batch the second send of each record finds the row written earlier in the same
  // uncommitted transaction.
  EXPECT_EQ(second, ids) << "twice in a batch";
  EXPECT_EQ(Answer(rec->RecordCall(kCtx, call)), call.id) << "without derived rows";
  EXPECT_EQ(rows(), once);
  // The derived callback ran only for the first store of the call; repeats write no derived rows.
  EXPECT_EQ(derived_runs, 1);
  auto key = db().QueryRow(kCtx, "SELECT event_key FROM calls WHERE id = ?", call.id);
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The key is read back as a blob and compares equal to the key text.
  EXPECT_EQ(key->Blob(0), call.event_key);

  CallRecord other_event = call;
  other_event.event_key = "another key";
  CallRecord unkeyed = call;
  unkeyed.event_key.clear();
  AuditRecord other_audit = audit;
  // The stored audit's identifier under a different key: the key does not match, so the insert is
  // attempted and refused.
  other_audit.id = ids[3];
  other_audit.event_key = "another key";
  // A different key, or no key at all, on a taken identifier is refused with the unique-constraint
  // error instead of being answered as stored.
  for (const auto& [what, got, want] : {
           std::tuple{"another event under the call's identifier", Answer(rec->RecordCall(kCtx, other_event)),
                      "events sqlite: insert call: UNIQUE constraint failed: calls.id"},
           std::tuple{"a record without a key", Answer(rec->RecordCall(kCtx, unkeyed)),
                      "events sqlite: insert call: UNIQUE constraint failed: calls.id"},
           std::tuple{"another audit under the audit's identifier", Answer(rec->RecordAuditRow(kCtx, other_audit)),
                      "events sqlite: insert audit: UNIQUE constraint failed: audit_events.id"},
       }) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(rows(), once);

  // Another program holds the write lock: what was stored is answered as
  // stored once the write gives up, and a new event fails locked.
  sqlite::Config cfg = sqlite::DefaultConfig();
  cfg.path = sqlite::testing::DBFile(dir_);
  // A short busy timeout, so the locked insert below gives up after 200 ms.
  cfg.busy_timeout = std::chrono::milliseconds(200);
  auto beside = sqlite::NewDB(kCtx, cfg);
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  auto rec_beside = NewSQLiteRecorder((*beside)->Pool(), clock_);
  sqlite::testing::SQLiteShell shell(cfg.path, dir_.File("shell.out"));
  // The shell keeps the write lock until the COMMIT is sent, so no writer here can proceed.
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
  // The lookup by key only reads, so a repeated event is answered as stored even while the lock is
  // held.
  EXPECT_EQ(Answer(rec_beside->RecordCall(kCtx, call)), call.id);
  EXPECT_EQ(Answer(rec_beside->RecordAuditRow(kCtx, audit)), ids[3]);
  EXPECT_EQ(Answer(rec_beside->StoredAs(kCtx, RowKind::kDetection, detection.event_key)), ids[2]);
  // The detection's key looked up as an audit finds nothing: lookups are per row kind.
  EXPECT_EQ(Answer(rec_beside->StoredAs(kCtx, RowKind::kAudit, detection.event_key)), "") << "not an audit's key";
  AuditRecord fresh = audit;
  fresh.event_key = "a new event's key";
  // A new key needs an insert. It waits out the busy timeout and then fails as locked.
  EXPECT_EQ(Answer(rec_beside->RecordAuditRow(kCtx, fresh)), "events sqlite: insert audit: database is locked");
  shell.Send("COMMIT;");
  // End returns the shell's exit status, with 0 expected after its COMMIT.
  EXPECT_EQ(shell.End(), 0);
  EXPECT_EQ(rows(), once);
}

// Records without a key are new rows each, under fresh version-4
// identifiers, alone and in a batch.
TEST_F(RecorderTest, RecordsWithoutAKeyAreEachStored) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  const CallRecord call = Call();
  const DetectionRecord detection{.session_id = kSession, .tenant_id = kTenant, .verdict = Deny()};
  const AuditRecord audit{.tenant_id = kTenant, .action = "a.b"};
  std::set<std::string> ids;
  auto record_all = [&](Recorder& r) {
    // Three rounds of the three kinds give 9 records alone and 9 in the batch, and each has to get
    // a row.
    for (int i = 0; i < 3; ++i) {
      for (const std::string& id : {Answer(r.RecordCall(kCtx, call)), Answer(r.RecordDetection(kCtx, detection)),
                                    Answer(r.RecordAuditRow(kCtx, audit))}) {
        EXPECT_TRUE(IsV4(id)) << id;
        ids.insert(id);
      }
    }
  };
  record_all(*rec);
  ASSERT_TRUE(rec->RecordBatch(kCtx, [&](Recorder& batch) { record_all(batch); }).ok());
  // All 18 identifiers are distinct, so no record reused another's row.
  EXPECT_EQ(ids.size(), 18u);
  EXPECT_EQ(Count("calls"), 6);
  EXPECT_EQ(Count("detections"), 6);
  EXPECT_EQ(Count("audit_events"), 6);
}

// A call stored by a daemon that kept no keys (its row's event_key NULL),
// sent again alike, is answered as stored and writes nothing (derived rows
// neither), alone or in a batch; the time counts only when the event sent
// one. A call under its identifier that differs in anything stored is
// refused as before.
TEST_F(RecorderTest, ACallStoredWithoutAKeyIsFoundWhenItsEventIsSentAgainAlike) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  CallRecord stored = Call();
  stored.id = base::NewUUID();
  stored.server_id = kServer;
  stored.request_payload = R"({"method":"tools/call"})";
  stored.verdict = Deny();
  // The time is given, so it counts in the comparison with the later sends.
  stored.called_at = base::Time::FromCivil(2026, 6, 2, 9, 0, 0, 123'000'000);
  // As an older daemon wrote it: the same insert, without a key.
  ASSERT_EQ(Answer(rec->RecordCall(kCtx, stored)), stored.id);
  // The row written without a key has event_key NULL, like a row from a daemon that kept no keys.
  auto raw = db().QueryRow(kCtx, "SELECT event_key IS NULL FROM calls");
  ASSERT_TRUE(raw.ok() && raw->Bool(0));

  CallRecord again = stored;
  again.event_key = "the call's key";
  // The time here was not sent by the event: it is the receipt time, so it takes no part in
  // matching.
  CallRecord at_receipt = again;
  at_receipt.called_at = clock_.Now();
  at_receipt.called_at_sent = false;
  int derived_runs = 0;
  auto derived = [&](sqlite::Tx&) {
    ++derived_runs;
    return base::OkStatus();
  };
  // The key finds no row, and the NULL-key row with the same identifier and equal columns is
  // answered as stored.
  EXPECT_EQ(Answer(rec->RecordCall(kCtx, again)), stored.id);
  EXPECT_EQ(Answer(rec->RecordCallWith(kCtx, again, derived)), stored.id);
  EXPECT_EQ(Answer(rec->RecordCall(kCtx, at_receipt)), stored.id) << "the time of receipt";
  std::string in_batch;
  // The same lookup works inside a batch.
  ASSERT_TRUE(rec->RecordBatch(kCtx, [&](Recorder& batch) { in_batch = Answer(batch.RecordCall(kCtx, again)); }).ok());
  EXPECT_EQ(in_batch, stored.id);

  const std::string refused = "events sqlite: insert call: UNIQUE constraint failed: calls.id";
  struct Case {
    const char* name;
    std::function<void(CallRecord&)> change;
  };
  // Each change alters one stored column, or drops the key, so the record no longer matches the
  // stored row and meets the unique constraint on calls.id.
  for (const Case& c : std::vector<Case>{
           {"another payload", [](CallRecord& r) { r.request_payload = R"({"method":"tools/list"})"; }},
           {"another verdict", [](CallRecord& r) { r.verdict->severity = "low"; }},
           {"no verdict", [](CallRecord& r) { r.verdict.reset(); }},
           {"another time", [](CallRecord& r) { r.called_at = r.called_at.Add(std::chrono::milliseconds(1)); }},
           {"another method", [](CallRecord& r) { r.method = "tools/list"; }},
           {"another server", [](CallRecord& r) { r.server_id.clear(); }},
           {"another tenant", [](CallRecord& r) { r.tenant_id = "00000000-0000-0000-0000-0000000000ff"; }},
           {"another session", [](CallRecord& r) { r.session_id = "00000000-0000-0000-0000-0000000000ee"; }},
           {"no key", [](CallRecord& r) { r.event_key.clear(); }},
       }) {
    SCOPED_TRACE(c.name);
    CallRecord other = again;
    c.change(other);
    EXPECT_EQ(Answer(rec->RecordCall(kCtx, other)), refused);
  }
  EXPECT_EQ(Count("calls"), 1);
  // Neither the matched sends nor the refused ones ran the derived callback.
  EXPECT_EQ(derived_runs, 0);
}

TEST_F(RecorderTest, DerivedRowsInATransactionThatCannotBeginStoreNothing) {
  auto rec = NewSQLiteRecorder(db(), clock_);
  base::Context ctx = base::Context::WithCancel(kCtx);
  ctx.Cancel();
  bool ran = false;
  // The context is already cancelled, so BEGIN fails before the insert and the callback never
  // runs.
  auto id = rec->RecordCallWith(ctx, Call(), [&](sqlite::Tx&) {
    ran = true;
    return base::OkStatus();
  });
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "events sqlite: begin call: context canceled");
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count("calls"), 0);
}

}  // namespace
}  // namespace orvel::events
