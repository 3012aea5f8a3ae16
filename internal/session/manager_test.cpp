/*
 * Tests the session manager over a SQLite store kept in a temporary database file, checking three
 * views of each session: what the manager answers from memory, the row read straight from the
 * sessions table, and the records the capturing log sink collected. The fixture's ManualClock
 * fixes every timestamp, so times compare exactly and advance only when a test says so. Restart
 * rebuilds the database handle and the manager on the same file, so a test can tell memory from
 * storage by restarting or by changing rows behind the manager's back. The last test runs a
 * manager with no store at all.
 */
#include "internal/session/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/base/uuid.h"
#include "internal/session/sqlite_store.h"
#include "internal/session/test_util.h"

namespace orvel::session {
namespace {

using mcp::Session;
using mcp::SessionState;
using std::chrono::seconds;
using testing::kAgent;
using testing::kTenant;
using testing::ReadRow;

using testing::kCtx;

// A manager over the SQLite store of a database file that outlives it, so a
// test can "restart" the daemon: close everything and open it again.
class ManagerTest : public ::testing::Test {
 protected:
  // The first open goes through Restart too, so every test starts exactly as it would after a
  // restart.
  void SetUp() override { Restart(); }

  void Restart() {
    // The manager is reset before the database because its store was built over db_'s pool.
    // Reopening the same file in dir_ keeps earlier rows, while the new manager holds nothing in
    // memory.
    manager_.reset();
    db_.reset();
    // The seeded database holds the tenant and agent that kTenant and kAgent name, so rows for
    // them pass the foreign keys; any other agent is refused.
    db_ = testing::OpenSeededDB(dir_);
    ASSERT_NE(db_, nullptr);
    // The store and the manager read the same clock_, and the debug-level logger lets the sink
    // capture every record the manager writes.
    manager_ = NewManagerWithStore(NewSQLiteStore(db_->Pool(), clock_),
                                   {.logger = base::Logger(sink_, base::LogLevel::kDebug), .clock = &clock_});
  }

  // The raw pool lets tests read and write rows without going through the manager.
  sqlite::Handle& h() { return db_->Pool(); }
  Manager& m() { return *manager_; }

  void Exec(const std::string& sql) {
    auto st = h().ExecScript(kCtx, sql);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // When the lookup fails or finds nothing, a failure is recorded and a default Session is
  // returned, so the test goes on instead of dereferencing an empty result.
  Session MustGet(const std::string& id) {
    auto s = m().Get(kCtx, id);
    EXPECT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s.ok() && s->has_value()) << id;
    return s.ok() && *s ? **s : Session();
  }

  // Create fills in the record it is given, so the returned copy carries the assigned id and
  // times. An empty id asks the manager to name the session.
  Session Created(std::string id = "", std::string agent = kAgent) {
    Session s;
    s.id = std::move(id);
    s.external_id = "client-session";
    s.tenant_id = kTenant;
    s.agent_id = std::move(agent);
    s.transport = "stdio";
    s.state = SessionState::kReady;
    s.negotiated_capabilities.tools = mcp::ListChangedCapability{true};
    s.negotiated_capabilities.resources = mcp::ResourcesCapability{true, false};
    EXPECT_TRUE(m().Create(kCtx, s).ok());
    return s;
  }

  sqlite::testing::TempDir dir_;
  // The nanoseconds are nonzero so that stored times show whether full precision survives, as in
  // "…09.123456789Z".
  base::ManualClock clock_{base::Time::FromCivil(2026, 5, 6, 7, 8, 9, 123456789)};
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<Manager> manager_;
};

// Lookups of an unknown id succeed with an empty result, while state changes fail with "not
// found". Touch and Delete succeed without doing anything, and no row appears.
TEST_F(ManagerTest, UnknownSessionIsNoneForLookupsAndNotFoundForChanges) {
  auto got = m().Get(kCtx, "nope");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->has_value());
  auto by_ext = m().GetByExternalID(kCtx, "nope");
  ASSERT_TRUE(by_ext.ok()) << by_ext.error().message();
  EXPECT_FALSE(by_ext->has_value());

  EXPECT_EQ(m().Quarantine(kCtx, "nope", "why").error().message(), "session: not found: nope");
  EXPECT_EQ(m().UpdateState(kCtx, "nope", SessionState::kReady, "").error().message(), "session: not found: nope");
  EXPECT_EQ(m().Close(kCtx, "nope").error().message(), "session: not found: nope");
  EXPECT_TRUE(m().Touch(kCtx, "nope").ok());
  EXPECT_TRUE(m().Delete(kCtx, "nope").ok());
  EXPECT_TRUE(ReadRow(h(), "nope").empty());
}

// An empty id becomes a version-4 UUID in canonical text. Both times are set to the clock's
// current time, and the creation is logged at info level with the id, tenant and transport.
TEST_F(ManagerTest, CreateNamesTimesHoldsACopyAndPersists) {
  Session s = Created();
  auto uuid = base::Uuid::Parse(s.id);
  ASSERT_TRUE(uuid.ok()) << s.id;
  EXPECT_EQ(uuid->Version(), 4);
  EXPECT_EQ(uuid->String(), s.id);
  EXPECT_EQ(s.started_at, clock_.Now());
  EXPECT_EQ(s.last_seen_at, clock_.Now());

  auto created = sink_->Find("session: created");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->level, base::LogLevel::kInfo);
  EXPECT_EQ(created->Find("session_id")->Text(), s.id);
  EXPECT_EQ(created->Find("tenant_id")->Text(), kTenant);
  EXPECT_EQ(created->Find("transport")->Text(), "stdio");

  // The caller's record is its own: changing it changes nothing held.
  Session mine = s;
  // Only the test's copy changes; the held session must still equal the unchanged copy in mine.
  s.state = SessionState::kError;
  EXPECT_EQ(MustGet(mine.id), mine);

  auto row = ReadRow(h(), mine.id);
  EXPECT_EQ(row["state"], "ready");
  EXPECT_EQ(row["started_at"], "2026-05-06T07:08:09.123456789Z");
  // Capabilities are stored as JSON under server_capabilities. The resources capability was built
  // as {true, false}, and its false field does not appear in the text.
  EXPECT_EQ(row["metadata"],
            R"({"server_capabilities":{"tools":{"listChanged":true},"resources":{"subscribe":true}}})");

  // A caller's identifier is kept.
  EXPECT_EQ(Created("fixed-id").id, "fixed-id");
  EXPECT_EQ(ReadRow(h(), "fixed-id")["external_id"], "client-session");
}

// An empty agent id keeps the session in memory only. No row is written, and no persist failure is
// logged.
TEST_F(ManagerTest, CreateWithoutAgentIsHeldButNotStored) {
  Session s = Created("memory-only", "");
  EXPECT_EQ(MustGet("memory-only"), s);
  EXPECT_TRUE(ReadRow(h(), "memory-only").empty());
  EXPECT_EQ(sink_->Count("session: database persist failed"), 0u);
}

TEST_F(ManagerTest, CreateOfAnUnencodableRecordKeepsNothing) {
  Session s;
  s.id = "nan";
  s.tenant_id = kTenant;
  s.agent_id = kAgent;
  // Infinity has no JSON form, so encoding the capabilities fails. Create then returns a marshal
  // error, and neither memory nor the table keeps the record.
  s.negotiated_capabilities.experimental["x"] = std::numeric_limits<double>::infinity();
  auto st = m().Create(kCtx, s);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("session: marshal: ")) << st.error().message();
  auto got = m().Get(kCtx, "nan");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(ReadRow(h(), "nan").empty());
}

// The row uses a space-separated start time, which must parse to the same instant the civil
// constructor gives.
TEST_F(ManagerTest, GetLoadsAStoredRowOnceThenAnswersFromMemory) {
  Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id, state, started_at) VALUES "
      "('demo', '" +
      std::string(kTenant) + "', '" + kAgent + "', 'demo-1234', 'ready', '2026-02-03 04:05:06')");
  Session first = MustGet("demo");
  EXPECT_EQ(first.state, SessionState::kReady);
  EXPECT_EQ(first.started_at, base::Time::FromCivil(2026, 2, 3, 4, 5, 6));

  // With the row deleted, the second Get can succeed only from memory, and the lookup by external
  // id answers from there too.
  Exec("DELETE FROM sessions WHERE id = 'demo'");
  EXPECT_EQ(MustGet("demo"), first);
  auto by_ext = m().GetByExternalID(kCtx, "demo-1234");
  ASSERT_TRUE(by_ext.ok());
  EXPECT_EQ(*by_ext, first);
}

// The session exists only as a row, so Quarantine must load it first. It then writes state, reason
// and quarantine time while leaving the other columns as stored, including the original start-time
// text and a metadata key that is not a capability.
TEST_F(ManagerTest, QuarantineOfALoadedSessionKeepsItsStoredIdentityAndMetadata) {
  Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id, state, started_at, metadata) VALUES "
      "('q1', '" +
      std::string(kTenant) + "', '" + kAgent +
      "', 'ext-q1', 'ready', '2026-02-03 04:05:06', "
      "'{\"server_capabilities\":{\"prompts\":{\"listChanged\":true}},\"note\":\"kept\"}')");
  clock_.Advance(seconds(30));
  ASSERT_TRUE(m().Quarantine(kCtx, "q1", "exfiltration attempt").ok());

  auto row = ReadRow(h(), "q1");
  EXPECT_EQ(row["state"], "quarantined");
  EXPECT_EQ(row["quarantine_reason"], "exfiltration attempt");
  EXPECT_EQ(row["quarantined_at"], clock_.Now().FormatRFC3339Nano());
  // ReadRow leaves NULL columns out of its map, so a count of zero means ended_at stayed NULL.
  EXPECT_EQ(row.count("ended_at"), 0u);
  EXPECT_EQ(row["tenant_id"], kTenant);
  EXPECT_EQ(row["agent_id"], kAgent);
  EXPECT_EQ(row["external_id"], "ext-q1");
  EXPECT_EQ(row["started_at"], "2026-02-03 04:05:06");
  EXPECT_EQ(row["metadata"], R"({"server_capabilities":{"prompts":{"listChanged":true}},"note":"kept"})");

  auto warned = sink_->Find("session: quarantined");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, base::LogLevel::kWarn);
  EXPECT_EQ(warned->Find("session_id")->Text(), "q1");
  EXPECT_EQ(warned->Find("reason")->Text(), "exfiltration attempt");
}

// The first restart makes the quarantine load the session from its row. The second restart proves
// the new state, reason, time and capabilities all come back from storage.
TEST_F(ManagerTest, QuarantinedSessionSurvivesRestartsWithItsCapabilities) {
  const Session s = Created();
  Restart();
  clock_.Advance(seconds(5));
  ASSERT_TRUE(m().Quarantine(kCtx, s.id, "operator").ok());
  const base::Time quarantined = clock_.Now();
  Restart();

  Session got = MustGet(s.id);
  EXPECT_EQ(got.state, SessionState::kQuarantined);
  EXPECT_EQ(got.quarantine_reason, "operator");
  EXPECT_EQ(got.quarantined_at, quarantined);
  EXPECT_EQ(got.negotiated_capabilities, s.negotiated_capabilities);
  EXPECT_EQ(got.tenant_id, s.tenant_id);
  EXPECT_EQ(got.external_id, s.external_id);
  EXPECT_EQ(got.started_at, s.started_at);
}

// UpdateState's last argument sets the reason, so a reason already exists here. A quarantine with
// an empty reason clears it, in memory and as a NULL column.
TEST_F(ManagerTest, QuarantineWithAnEmptyReasonStoresNull) {
  Session s = Created();
  ASSERT_TRUE(m().UpdateState(kCtx, s.id, SessionState::kReady, "earlier reason").ok());
  ASSERT_TRUE(m().Quarantine(kCtx, s.id, "").ok());
  EXPECT_EQ(MustGet(s.id).quarantine_reason, "");
  EXPECT_EQ(ReadRow(h(), s.id).count("quarantine_reason"), 0u);
}

// Every UpdateState and Close moves last_seen_at to the current time. Initializing leaves ended_at
// empty, while closed and error set it to now.
TEST_F(ManagerTest, UpdateStateSetsTimesAndReason) {
  Session s = Created();
  clock_.Advance(seconds(1));
  ASSERT_TRUE(m().UpdateState(kCtx, s.id, SessionState::kInitializing, "").ok());
  Session got = MustGet(s.id);
  EXPECT_EQ(got.state, SessionState::kInitializing);
  EXPECT_EQ(got.last_seen_at, clock_.Now());
  EXPECT_FALSE(got.ended_at.has_value());
  EXPECT_EQ(got.quarantine_reason, "");

  clock_.Advance(seconds(1));
  ASSERT_TRUE(m().Close(kCtx, s.id).ok());
  got = MustGet(s.id);
  EXPECT_EQ(got.state, SessionState::kClosed);
  EXPECT_EQ(got.ended_at, clock_.Now());
  EXPECT_EQ(got.last_seen_at, clock_.Now());
  const base::Time ended = clock_.Now();

  // Any state may follow any other; ready leaves the end time as it was.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(m().UpdateState(kCtx, s.id, SessionState::kReady, "reopened").ok());
  got = MustGet(s.id);
  EXPECT_EQ(got.state, SessionState::kReady);
  EXPECT_EQ(got.ended_at, ended);
  EXPECT_EQ(got.quarantine_reason, "reopened");

  clock_.Advance(seconds(1));
  ASSERT_TRUE(m().UpdateState(kCtx, s.id, SessionState::kError, "").ok());
  got = MustGet(s.id);
  EXPECT_EQ(got.ended_at, clock_.Now());
  // Unlike Quarantine, UpdateState with an empty reason keeps the reason already there.
  EXPECT_EQ(got.quarantine_reason, "reopened");

  auto row = ReadRow(h(), s.id);
  EXPECT_EQ(row["state"], "error");
  EXPECT_EQ(row["ended_at"], clock_.Now().FormatRFC3339Nano());
  EXPECT_EQ(row["quarantine_reason"], "reopened");
}

// Touch moves last_seen_at of a held session to the current time.
TEST_F(ManagerTest, TouchMovesLastSeenOfHeldSessionsOnly) {
  Session s = Created();
  clock_.Advance(seconds(9));
  ASSERT_TRUE(m().Touch(kCtx, s.id).ok());
  EXPECT_EQ(MustGet(s.id).last_seen_at, clock_.Now());

  // A stored session that memory does not hold stays unread.
  Exec(
      "INSERT INTO sessions (id, tenant_id, agent_id, external_id) VALUES "
      "('cold', '" +
      std::string(kTenant) + "', '" + kAgent + "', 'cold')");
  // Touch of a session known only to the table succeeds but does not load it. After the row is
  // deleted, Get finds nothing.
  ASSERT_TRUE(m().Touch(kCtx, "cold").ok());
  Exec("DELETE FROM sessions WHERE id = 'cold'");
  auto got = m().Get(kCtx, "cold");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

// Delete forgets the session in memory only. Its row stays, and the next Get loads it back with
// the quarantine intact.
TEST_F(ManagerTest, DeleteForgetsMemoryOnlyAndGetLoadsTheStoredSessionAgain) {
  Session s = Created();
  ASSERT_TRUE(m().Quarantine(kCtx, s.id, "x").ok());
  Session held = MustGet(s.id);
  ASSERT_TRUE(m().Delete(kCtx, s.id).ok());
  EXPECT_FALSE(ReadRow(h(), s.id).empty());

  Session loaded = MustGet(s.id);
  EXPECT_EQ(loaded.state, SessionState::kQuarantined);
  EXPECT_EQ(loaded.quarantine_reason, "x");
  EXPECT_EQ(loaded.negotiated_capabilities, held.negotiated_capabilities);
  // The table keeps no last-seen time: a quarantined session reads its start.
  EXPECT_EQ(loaded.last_seen_at, held.started_at);
}

// A held session is found by external id without the store. After a restart, the same lookup goes
// to the table.
TEST_F(ManagerTest, GetByExternalIDLooksInMemoryThenTheStore) {
  Session s = Created();
  auto got = m().GetByExternalID(kCtx, "client-session");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, s);

  Restart();
  got = m().GetByExternalID(kCtx, "client-session");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->id, s.id);
  // It is now held under its own identifier.
  Exec("DELETE FROM sessions");
  EXPECT_EQ(MustGet(s.id).id, s.id);
}

TEST_F(ManagerTest, StoreFailuresAreWarningsForWritesAndErrorsForLookups) {
  // The agent is not in the agents table: the row is refused.
  Session s = Created("orphan", "unknown-agent");
  auto warned = sink_->Find("session: database persist failed");
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(warned->level, base::LogLevel::kWarn);
  EXPECT_EQ(warned->Find("session_id")->Text(), "orphan");
  EXPECT_EQ(warned->Find("error")->Text(), "session sqlite store: save orphan: FOREIGN KEY constraint failed");
  // "session: created" comes after the writes and their warnings.
  const auto records = sink_->records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].message, "session: database persist failed");
  EXPECT_EQ(records.back().message, "session: created");
  // A quarantine says its write failed, and why; memory holds it.
  auto quarantined = m().Quarantine(kCtx, "orphan", "r");
  ASSERT_FALSE(quarantined.ok());
  EXPECT_TRUE(quarantined.error().Is(ErrNotStored()));
  EXPECT_EQ(quarantined.error().message(), "session sqlite store: save orphan: FOREIGN KEY constraint failed");
  EXPECT_EQ(sink_->Count("session: database persist failed"), 2u);
  EXPECT_EQ(MustGet("orphan").state, SessionState::kQuarantined);

  // With the pool closed, any lookup that needs the store fails with a load error.
  ASSERT_TRUE(h().Close().ok());
  auto got = m().Get(kCtx, "elsewhere");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "session sqlite store: load: sqlite: database is closed");
  auto by_ext = m().GetByExternalID(kCtx, "elsewhere");
  EXPECT_EQ(by_ext.error().message(), "session sqlite store: load: sqlite: database is closed");
  // Quarantine of an id that is neither held nor loadable reports not found, not the load error.
  EXPECT_EQ(m().Quarantine(kCtx, "elsewhere", "r").error().message(), "session: not found: elsewhere");
  // Held sessions still answer and change.
  EXPECT_TRUE(m().Close(kCtx, s.id).ok());
  EXPECT_EQ(MustGet(s.id).state, SessionState::kClosed);
}

// A change's deadline bounds its write, not its lookup: a stored session
// that memory does not hold is found and changed by a caller whose deadline
// has passed (it waited for a thread behind other writers), and kept in
// memory while its write fails (a quarantine says so); the manager writes
// it again on its own, without a next change.
TEST_F(ManagerTest, AChangeWhoseDeadlineHasPassedStillFindsAStoredSession) {
  // Each case names a change, how to make it, and the state it must leave in memory and in the
  // row.
  struct Case {
    const char* name;
    std::function<base::Status(Manager&, const base::Context&, const std::string&)> change;
    SessionState state;
  };
  const Case cases[] = {
      {"quarantine",
       [](Manager& m, const base::Context& ctx, const std::string& id) { return m.Quarantine(ctx, id, "late"); },
       SessionState::kQuarantined},
      {"update state",
       [](Manager& m, const base::Context& ctx, const std::string& id) {
         return m.UpdateState(ctx, id, SessionState::kError, "late");
       },
       SessionState::kError},
      {"close", [](Manager& m, const base::Context& ctx, const std::string& id) { return m.Close(ctx, id); },
       SessionState::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Created().id;
    Restart();  // the session is stored, not held
    const size_t warned = sink_->Count("session: database persist failed");
    // The deadline is already past when the change starts, so its lookup must succeed even though
    // its write cannot.
    const base::Context passed = base::Context::WithDeadline(base::Context(), std::chrono::steady_clock::now());
    const base::Status st = c.change(m(), passed, id);
    // Only Quarantine reports the failed write. UpdateState and Close return success although
    // their write also failed.
    if (c.state == SessionState::kQuarantined) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrNotStored())) << st.error().message();
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    EXPECT_EQ(MustGet(id).state, c.state);
    // Each change must log exactly one persist failure.
    EXPECT_EQ(sink_->Count("session: database persist failed"), warned + 1);
    // Polls for up to 30 seconds until the row shows the new state, which the manager must write
    // by itself since no further change follows.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         ReadRow(h(), id)["state"] != mcp::SessionStateText(c.state) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadRow(h(), id)["state"], mcp::SessionStateText(c.state)) << "never written again";
    // The later write must be logged once; Clear then lets the next case count from zero.
    EXPECT_EQ(sink_->Count("session: stored after a failed write"), 1u);
    sink_->Clear();
  }
}

// With a null store, the session lives in memory alone: Create names it and Quarantine succeeds
// with nothing to write. After Delete, Get finds nothing, because there is no store to load from.
TEST(MemoryOnlyManagerTest, WorksWithoutStore) {
  base::ManualClock clock;
  auto m = NewManagerWithStore(nullptr, {.clock = &clock});
  Session s;
  s.external_id = "e";
  ASSERT_TRUE(m->Create(kCtx, s).ok());
  ASSERT_TRUE(m->Quarantine(kCtx, s.id, "r").ok());
  auto got = m->GetByExternalID(kCtx, "e");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->state, SessionState::kQuarantined);
  ASSERT_TRUE(m->Delete(kCtx, s.id).ok());
  got = m->Get(kCtx, s.id);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace orvel::session
