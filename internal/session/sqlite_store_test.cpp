/*
 * Exercises SQLiteStore on a seeded database in a temporary directory, with a manual clock that
 * supplies default start times. Some tests save sessions and inspect the stored row through
 * ReadRow. Others insert rows by SQL as other writers would and load them back. Together they
 * cover defaults, time text forms, the resave rules for identity, start and metadata, skipping,
 * error wrapping, reading foreign time and state forms, and picking the latest session for an
 * external id.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/session/sqlite_store.h"
#include "internal/session/test_util.h"

namespace orvel::session {
namespace {

using mcp::Session;
using mcp::SessionState;
using testing::kAgent;
using testing::kTenant;
using testing::ReadRow;

using testing::kCtx;

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seeded database already holds kTenant and kAgent, which the foreign keys on sessions
    // require.
    db_ = testing::OpenSeededDB(dir_);
    ASSERT_NE(db_, nullptr);
    store_ = NewSQLiteStore(db_->Pool(), clock_);
  }

  sqlite::Handle& h() { return db_->Pool(); }

  // Runs several statements at once. An ASSERT here only ends this helper, so a failing setup
  // shows as a failure but the test goes on.
  void Exec(const std::string& sql) {
    auto st = h().ExecScript(kCtx, sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // Expects the row to exist and returns a default Session otherwise, so the comparisons that
  // follow fail visibly.
  Session Load(const std::string& id) {
    auto s = store_->Load(kCtx, id);
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s.ok() && s->has_value()) << id;
    return s.ok() && *s ? **s : Session();
  }

  // Sets the three fields Save needs; without any one of them nothing is written.
  static Session Minimal(const std::string& id) {
    Session s;
    s.id = id;
    s.tenant_id = kTenant;
    s.agent_id = kAgent;
    return s;
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  // Its time appears in stored text as 2026-03-04T05:06:07.5Z, because the fraction loses its
  // trailing zeros.
  base::ManualClock clock_{base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 500000000)};
  std::unique_ptr<SQLiteStore> store_;
};

TEST_F(SQLiteStoreTest, FirstSaveFillsDefaultsAndNulls) {
  ASSERT_TRUE(store_->Save(kCtx, Minimal("s1")).ok());
  // Columns that are NULL do not appear in the map, so the expectation lists only the columns that
  // are set.
  EXPECT_EQ(ReadRow(h(), "s1"), (std::map<std::string, std::string>{
                                    {"id", "s1"},
                                    {"tenant_id", kTenant},
                                    {"agent_id", kAgent},
                                    {"external_id", "s1"},
                                    {"protocol_version", "2025-11-25"},
                                    {"transport", "http"},
                                    {"state", "new"},
                                    {"started_at", "2026-03-04T05:06:07.5Z"},
                                    {"metadata", R"({"server_capabilities":{}})"},
                                }));
}

TEST_F(SQLiteStoreTest, FullRecordRoundTrips) {
  Session s = Minimal("s2");
  s.external_id = "client-7";
  s.server_id = "srv-1";
  s.transport = "stdio";
  s.state = SessionState::kClosed;
  s.protocol_version = "2025-06-18";
  s.client_info = {"claude", "1.2"};
  s.server_info = {"files", "0.3"};
  s.negotiated_capabilities.tools = mcp::ListChangedCapability{true};
  s.negotiated_capabilities.logging = true;
  s.quarantine_reason = "exfiltration";
  s.quarantined_at = base::Time::FromCivil(2026, 1, 1, 10, 0, 0, 120000000);
  s.started_at = base::Time::FromCivil(2026, 1, 1, 9, 0, 0);
  s.ended_at = base::Time::FromCivil(2026, 1, 1, 11, 0, 0, 1);
  ASSERT_TRUE(store_->Save(kCtx, s).ok());

  auto row = ReadRow(h(), "s2");
  EXPECT_EQ(row["state"], "closed");
  // Fractions keep only the digits they need: 120 ms becomes .12, a whole second has no fraction,
  // and 1 ns gives nine digits.
  EXPECT_EQ(row["quarantined_at"], "2026-01-01T10:00:00.12Z");
  EXPECT_EQ(row["started_at"], "2026-01-01T09:00:00Z");
  EXPECT_EQ(row["ended_at"], "2026-01-01T11:00:00.000000001Z");
  // Setting logging to true serialises it as an empty object.
  EXPECT_EQ(row["metadata"], R"({"server_capabilities":{"tools":{"listChanged":true},"logging":{}}})");

  Session want = s;
  want.last_seen_at = *s.ended_at;  // the table keeps no last-seen time
  EXPECT_EQ(Load("s2"), want);
}

TEST_F(SQLiteStoreTest, ResaveKeepsFirstIdentityAndStartButUpdatesTheRest) {
  Session s = Minimal("s3");
  s.external_id = "ext-a";
  s.client_info = {"c", "1"};
  s.started_at = base::Time::FromCivil(2026, 1, 1);
  ASSERT_TRUE(store_->Save(kCtx, s).ok());

  // These are real parent rows for t2 and a2, so the second save cannot fail on foreign keys and
  // the kept values come from the conflict rule.
  Exec(
      "INSERT INTO tenants (id, name, slug) VALUES ('t2', 'Other', 'other');"
      "INSERT INTO agents (id, tenant_id, name, kind) VALUES ('a2', 't2', 'other', 'desktop');");
  s.tenant_id = "t2";
  s.agent_id = "a2";
  s.external_id = "ext-b";
  s.started_at = base::Time::FromCivil(2027, 1, 1);
  s.client_info = {};
  s.state = SessionState::kReady;
  ASSERT_TRUE(store_->Save(kCtx, s).ok());

  auto row = ReadRow(h(), "s3");
  EXPECT_EQ(row["tenant_id"], kTenant);
  EXPECT_EQ(row["agent_id"], kAgent);
  EXPECT_EQ(row["external_id"], "ext-a");
  EXPECT_EQ(row["started_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(row["state"], "ready");
  // Emptied client info writes NULL, which drops the column from the map.
  EXPECT_EQ(row.count("client_name"), 0u);
}

TEST_F(SQLiteStoreTest, ResaveReplacesOnlyTheCapabilitiesOfTheMetadata) {
  // m1 carries an extra origin member; m2 holds metadata that is not JSON at all.
  Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id, metadata) VALUES "
      "('m1', '" +
      std::string(kTenant) + "', '" + kAgent +
      "', 'm1', "
      "'{\"server_capabilities\":{\"tools\":{}},\"origin\":\"import\"}'),"
      "('m2', '" +
      std::string(kTenant) + "', '" + kAgent + "', 'm2', 'not json')");
  Session m1 = Load("m1");
  EXPECT_TRUE(m1.negotiated_capabilities.tools.has_value());
  m1.negotiated_capabilities.prompts = mcp::ListChangedCapability{false};
  ASSERT_TRUE(store_->Save(kCtx, m1).ok());
  // The capabilities member changes in place, and origin stays in its position after it.
  EXPECT_EQ(ReadRow(h(), "m1")["metadata"], R"({"server_capabilities":{"tools":{},"prompts":{}},"origin":"import"})");

  Session m2 = Load("m2");
  EXPECT_EQ(m2.negotiated_capabilities, mcp::ServerCapabilities());
  ASSERT_TRUE(store_->Save(kCtx, m2).ok());
  // Metadata that is not JSON is replaced whole with a fresh object.
  EXPECT_EQ(ReadRow(h(), "m2")["metadata"], R"({"server_capabilities":{}})");
}

TEST_F(SQLiteStoreTest, SkipsRecordsWithoutIdentity) {
  // Each key is blanked in turn; every save succeeds and the count below stays zero.
  for (auto blank : {&Session::id, &Session::tenant_id, &Session::agent_id}) {
    Session s = Minimal("skip");
    s.*blank = "";
    EXPECT_TRUE(store_->Save(kCtx, s).ok());
  }
  auto n = h().QueryRow(kCtx, "SELECT count(*) FROM sessions");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int64(0), 0);
}

TEST_F(SQLiteStoreTest, FailuresCarryTheStepAndTheCause) {
  Session s = Minimal("s4");
  s.agent_id = "no-such-agent";
  // An agent with no row makes SQLite's foreign-key check fail, and the error is wrapped with the
  // session id.
  EXPECT_EQ(store_->Save(kCtx, s).error().message(), "session sqlite store: save s4: FOREIGN KEY constraint failed");

  s = Minimal("s5");
  // NaN has no JSON form, so marshalling fails before any statement runs.
  s.negotiated_capabilities.experimental["x"] = std::numeric_limits<double>::quiet_NaN();
  auto st = store_->Save(kCtx, s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("session sqlite store: marshal metadata: ")) << st.error().message();

  // With the handle closed, Load reports the wrapped database error rather than an empty result.
  ASSERT_TRUE(h().Close().ok());
  EXPECT_EQ(store_->Load(kCtx, "s1").error().message(), "session sqlite store: load: sqlite: database is closed");
}

TEST_F(SQLiteStoreTest, LoadReadsRowsOfOtherWriters) {
  // Rows as the demo writer and column defaults leave them: SQLite's own
  // time form, states of every kind, no end time.
  Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, mcp_server_id, external_id, state, started_at) VALUES "
      "('d1', '" +
      std::string(kTenant) + "', '" + kAgent +
      "', 'srv', 'demo-d1', 'ready', '2026-02-03 04:05:06'),"
      "('d2', '" +
      std::string(kTenant) + "', '" + kAgent +
      "', NULL, 'demo-d2', 'closed', '2026-02-03 04:05:06.25'),"
      "('d3', '" +
      std::string(kTenant) + "', '" + kAgent +
      "', NULL, 'demo-d3', 'unknown', 'garbage'),"
      "('d4', '" +
      std::string(kTenant) + "', '" + kAgent + "', NULL, 'demo-d4', 'Ready', '2026-02-03T04:05:06+02:00')");
  // The instant that the differently written start texts are expected to resolve to.
  const base::Time start = base::Time::FromCivil(2026, 2, 3, 4, 5, 6);

  Session d1 = Load("d1");
  EXPECT_EQ(d1.state, SessionState::kReady);
  EXPECT_EQ(d1.server_id, "srv");
  EXPECT_EQ(d1.external_id, "demo-d1");
  // Transport and protocol version were not inserted, so these values come from the table's
  // defaults.
  EXPECT_EQ(d1.transport, "http");
  EXPECT_EQ(d1.protocol_version, "2025-11-25");
  EXPECT_EQ(d1.started_at, start);
  // There is no end time, so the coalesced column gives the start as the last-seen time.
  EXPECT_EQ(d1.last_seen_at, start);
  EXPECT_FALSE(d1.ended_at.has_value());
  EXPECT_FALSE(d1.quarantined_at.has_value());

  Session d2 = Load("d2");
  EXPECT_EQ(d2.state, SessionState::kClosed);
  // The fraction .25 reads as 250 ms. A closed row without ended_at both ends and was last seen at
  // its start.
  EXPECT_EQ(d2.started_at, start.Add(std::chrono::milliseconds(250)));
  EXPECT_EQ(d2.ended_at, d2.started_at);
  EXPECT_EQ(d2.last_seen_at, d2.started_at);

  Session d3 = Load("d3");
  EXPECT_EQ(d3.state, SessionState::kNew);
  // An unknown state reads as kNew and an unreadable time reads as zero.
  EXPECT_TRUE(d3.started_at.IsZero());
  EXPECT_TRUE(d3.last_seen_at.IsZero());

  Session d4 = Load("d4");
  EXPECT_EQ(d4.state, SessionState::kNew);  // state texts are exact
  // The +02:00 offset is applied: 04:05:06 in that zone is 02:05:06 UTC.
  EXPECT_EQ(d4.started_at, start.Add(-std::chrono::hours(2)));

  auto none = store_->Load(kCtx, "missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SQLiteStoreTest, LoadByExternalIDTakesTheLatestStartAsAnInstant) {
  // As text "...:00.5Z" sorts before "...:00Z"; as instants it is later.
  for (auto [id, start] : {std::pair{"e1", base::Time::FromCivil(2026, 1, 1, 0, 0, 0)},
                           std::pair{"e2", base::Time::FromCivil(2026, 1, 1, 0, 0, 0, 500000000)},
                           std::pair{"e3", base::Time::FromCivil(2025, 12, 31, 23, 59, 59)}}) {
    Session s = Minimal(id);
    s.external_id = "shared";
    s.started_at = start;
    ASSERT_TRUE(store_->Save(kCtx, s).ok());
  }
  // e4 uses SQLite's own form for the same instant as e1, so it ties with e1 and both lose to e2.
  Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id, started_at) VALUES "
      "('e4', '" +
      std::string(kTenant) + "', '" + kAgent + "', 'shared', '2026-01-01 00:00:00')");
  auto got = store_->LoadByExternalID(kCtx, "shared");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->id, "e2");

  // An external id with no rows gives success with no session.
  auto none = store_->LoadByExternalID(kCtx, "nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace orvel::session
