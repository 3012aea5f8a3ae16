/*
 * Tests SQLiteStore against a real database from GraphDB, checking the rows it writes in
 * graph_nodes and graph_edges and the graphs, signals and answer texts it reads back, then checks
 * the engine that NewEngineWithStore builds over it. Most tests record through RecordCall with a
 * ManualClock fixed at kT0 and then query the tables directly to pin node keys, counts, seen times
 * and edge kinds. Failure paths use a session or tenant without a row, corrupted columns, a null
 * handle and a closed database. The engine tests capture the log to see when memory answers
 * instead of the rows. They also drive CallsInTx through transactions the test owns, with commit,
 * rollback and a savepoint.
 */
#include "internal/graph/sqlite_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/base/uuid.h"
#include "internal/graph/test_util.h"

namespace orvel::graph {
namespace {

using testing::Edges;
using testing::EdgeView;
using ::testing::ElementsAre;
using testing::GraphDB;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NodeIDs;
using ::testing::StartsWith;

using testing::kCtx;
using testing::kT0;

// The defaults (server "s", agent "a", tenant "t1") match the tenant and session rows the fixture
// adds, so a call only needs a session, tool and time to be storable in session "x".
CallRecord Call(std::string session, std::string tool, base::Time at, std::string server = "s", std::string agent = "a",
                std::string tenant = "t1") {
  return {.tenant_id = std::move(tenant),
          .agent_id = std::move(agent),
          .session_id = std::move(session),
          .server_id = std::move(server),
          .tool_name = std::move(tool),
          .time = at};
}

// Each test gets a fresh database with tenant t1 and agent a's session x. The store shares the
// fixture's handle and a clock stopped at kT0, so zero times and the default agent window are
// fixed.
class SQLiteStoreTest : public ::testing::Test {
 protected:
  SQLiteStoreTest() {
    db_.AddTenant("t1");
    db_.AddSession("t1", "a", "x");
  }

  // An ASSERT inside this helper returns only from the helper, so a failed record still lets the
  // calling test run its later expectations.
  void Record(const CallRecord& call, std::string_view previous = "") {
    auto st = store_->RecordCall(kCtx, call, previous);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  Graph SessionGraph(std::string_view session) {
    auto g = store_->GetSessionGraph(kCtx, session);
    EXPECT_TRUE(g.ok()) << g.error().message();
    // A failed read is reported and then stands in as an empty Graph, so the test's later checks
    // fail instead of dereferencing an error.
    return g.ok() ? *g : Graph{};
  }
  // The zero `since` asks the store for its default window, which the clock sets to the last day
  // before kT0.
  Graph AgentGraph(std::string_view agent, base::Time since = base::Time()) {
    auto g = store_->GetAgentGraph(kCtx, agent, since);
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? *g : Graph{};
  }
  int64_t Nodes() { return db_.Int("SELECT COUNT(*) FROM graph_nodes"); }
  int64_t EdgeRows() { return db_.Int("SELECT COUNT(*) FROM graph_edges"); }

  GraphDB db_;
  base::ManualClock clock_{kT0};
  std::unique_ptr<SQLiteStore> store_ = NewSQLiteStore(&db_.handle(), &clock_);
};

// One call upserts four nodes: agent, server, session and tool. It adds three edges: agent
// connects_to server, session belongs_to server, session calls tool.
TEST_F(SQLiteStoreTest, OneCallThenTheSameCallAgain) {
  Record(Call("x", "t", kT0));
  EXPECT_EQ(Nodes(), 4);
  EXPECT_EQ(EdgeRows(), 3);
  EXPECT_EQ(db_.Text("SELECT group_concat(kind || ':' || label, ' ') FROM "
                     "(SELECT kind, label FROM graph_nodes ORDER BY label)"),
            "agent:a server:s tool:s:t session:x");
  // The tool's identifier joins server and tool as "s:t", while its display label keeps only the
  // tool name.
  EXPECT_EQ(db_.Text("SELECT attrs FROM graph_nodes WHERE kind = 'tool'"),
            R"({"display_label":"t","logical_id":"s:t"})");
  EXPECT_EQ(db_.Text("SELECT attrs FROM graph_nodes WHERE kind = 'agent'"),
            R"({"display_label":"a","logical_id":"a"})");
  // Only the tool node counts calls; the agent, server and session rows stay at zero.
  EXPECT_EQ(db_.Int("SELECT call_count FROM graph_nodes WHERE kind = 'tool'"), 1);
  EXPECT_EQ(db_.Int("SELECT SUM(call_count) FROM graph_nodes WHERE kind <> 'tool'"), 0);
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE weight = 1.0 AND session_id = 'x' AND call_id IS NULL "
                    "AND created_at = '2026-01-02T03:04:05Z' AND tenant_id = 't1'"),
            3);
  // Node row ids are random version-4 UUIDs, so the test reads the id back to follow the same row
  // across calls.
  const std::string tool_id = db_.Text("SELECT id FROM graph_nodes WHERE kind = 'tool'");
  EXPECT_EQ(base::Uuid::Parse(tool_id)->Version(), 4);

  // The second call of the same tool, 1.5 s later with "s:t" as previous tool, adds the three
  // edges again plus a self-loop flow edge (3 + 4 = 7 rows). It reuses all four node rows.
  const base::Time later = kT0.Add(std::chrono::milliseconds(1500));
  Record(Call("x", "t", later), "s:t");
  EXPECT_EQ(Nodes(), 4);
  EXPECT_EQ(EdgeRows(), 7);
  EXPECT_EQ(db_.Text("SELECT id FROM graph_nodes WHERE kind = 'tool'"), tool_id);
  EXPECT_EQ(db_.Int("SELECT call_count FROM graph_nodes WHERE kind = 'tool'"), 2);
  // last_seen moves to the later call and is written with only the fraction digits it needs
  // (".5"); first_seen keeps kT0.
  EXPECT_EQ(db_.Text("SELECT last_seen_at FROM graph_nodes WHERE kind = 'tool'"), "2026-01-02T03:04:06.5Z");
  EXPECT_EQ(db_.Text("SELECT first_seen_at FROM graph_nodes WHERE kind = 'tool'"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'output_flows_to' AND from_id = ? AND to_id = ?",
                    tool_id, tool_id),
            1);

  // Edges come back in the order they were written, one per row (no merging of repeats), with both
  // ends named by node identifiers rather than row ids.
  const Graph g = SessionGraph("x");
  EXPECT_THAT(Edges(g), ElementsAre(EdgeView{"a", "s", "connects_to", 1, "x"}, EdgeView{"x", "s", "belongs_to", 1, "x"},
                                    EdgeView{"x", "s:t", "calls", 1, "x"}, EdgeView{"a", "s", "connects_to", 1, "x"},
                                    EdgeView{"x", "s", "belongs_to", 1, "x"}, EdgeView{"x", "s:t", "calls", 1, "x"},
                                    EdgeView{"s:t", "s:t", "output_flows_to", 1, "x"}));
  EXPECT_EQ(g.edges[0].created_at, kT0);
  EXPECT_EQ(g.edges[6].created_at, later);
  EXPECT_EQ(g.edges[0].tenant_id, "t1");
  // Nodes appear once each, in the order their identifiers first occur among the edges.
  EXPECT_THAT(NodeIDs(g), ElementsAre("a", "s", "x", "s:t"));
  const Node& tool = g.nodes[3];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.label, "t");
  EXPECT_EQ(tool.tenant_id, "t1");
  EXPECT_EQ(tool.call_count, 2);
  EXPECT_EQ(tool.first_seen, kT0);
  EXPECT_EQ(tool.last_seen, later);
  // The read node carries the display label "t" in `label`, and the stored attrs are not copied
  // into `attrs`.
  EXPECT_TRUE(tool.attrs.empty());

  // Analyze reads only the tenant's own rows: t2 has none for session x, so it gets the zero
  // Signal and no servers.
  auto signal = store_->Analyze(kCtx, "t1", "x");
  ASSERT_TRUE(signal.ok());
  EXPECT_EQ(*signal, ScoreSession(1, 2));
  EXPECT_THAT(*store_->SessionServers(kCtx, "t1", "x"), ElementsAre("s"));
  EXPECT_THAT(*store_->SessionServers(kCtx, "t2", "x"), IsEmpty());
  EXPECT_EQ(*store_->Analyze(kCtx, "t2", "x"), Signal{});
}

// Stored times differ in their number of fraction digits; they are compared
// as instants, not as texts ("…:05Z" sorts after "…:05.5Z" as text).
TEST_F(SQLiteStoreTest, TimesCompareAsInstants) {
  // The second call, 500 ms later, makes the server's last_seen ".5Z". That text sorts before
  // kT0's own text, which a text comparison would get wrong.
  Record(Call("x", "t1", kT0));
  Record(Call("x", "t2", kT0.Add(std::chrono::milliseconds(500))), "s:t1");
  EXPECT_EQ(db_.Text("SELECT last_seen_at FROM graph_nodes WHERE kind = 'server'"), "2026-01-02T03:04:05.5Z");
  // Edge order follows call time: t1's calls edge is third and t2's calls edge sixth, then the
  // flow edge t1 to t2.
  const Graph g = SessionGraph("x");
  ASSERT_EQ(g.edges.size(), 7u);
  EXPECT_EQ(g.edges[2].to_id, "s:t1");
  EXPECT_EQ(g.edges[5].to_id, "s:t2");
  EXPECT_EQ(std::get<2>(Edges(g)[6]), "output_flows_to");

  // An earlier call does not move last-seen back.
  Record(Call("x", "t1", kT0.Add(-std::chrono::hours(1))));
  EXPECT_EQ(db_.Text("SELECT last_seen_at FROM graph_nodes WHERE kind = 'server'"), "2026-01-02T03:04:05.5Z");
}

// A previous tool with no node row in the tenant is not an error; the call is stored with its
// three edges and no flow edge.
TEST_F(SQLiteStoreTest, PreviousToolUnknownInTheTenantWritesNoFlowEdge) {
  Record(Call("x", "t", kT0), "s:elsewhere");
  EXPECT_EQ(EdgeRows(), 3);
}

// A call without a time is stamped with the store's clock, here kT0.
TEST_F(SQLiteStoreTest, ZeroTimeIsTheStoresNow) {
  Record(Call("x", "t", base::Time()));
  EXPECT_EQ(db_.Text("SELECT MIN(created_at) FROM graph_edges"), "2026-01-02T03:04:05Z");
}

// Session "ghost" has no row: the nodes are upserted and the first edge insert is rejected by the
// foreign key. The transaction's rollback takes the nodes with it.
TEST_F(SQLiteStoreTest, CallOfAnUnknownSessionOrTenantStoresNothing) {
  auto st = store_->RecordCall(kCtx, Call("ghost", "t", kT0), "");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("graph sqlite store: insert edge connects_to "));
  EXPECT_THAT(st.error().message(), HasSubstr(": FOREIGN KEY constraint failed"));

  // Tenant "nobody" has no row, so the very first write, the agent node upsert, fails.
  st = store_->RecordCall(kCtx, Call("x", "t", kT0, "s", "a", "nobody"), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "graph sqlite store: upsert agent node a: FOREIGN KEY constraint failed");

  EXPECT_EQ(Nodes(), 0);
  EXPECT_EQ(EdgeRows(), 0);
  // Reading a session with no rows is not an error; it yields an empty graph.
  const Graph g = SessionGraph("ghost");
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(g.nodes.empty());
}

// An access writes agent connects_to server and session accesses resource, and no belongs_to edge.
// It names the resource node by its URI, both as identifier and as display label.
TEST_F(SQLiteStoreTest, ResourceAccess) {
  auto st = store_->RecordResourceAccess(kCtx, {.tenant_id = "t1",
                                                .agent_id = "a",
                                                .session_id = "x",
                                                .server_id = "s",
                                                .resource_uri = "file:///r",
                                                .time = kT0});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(Edges(SessionGraph("x")),
              ElementsAre(EdgeView{"a", "s", "connects_to", 1, "x"}, EdgeView{"x", "file:///r", "accesses", 1, "x"}));
  EXPECT_EQ(db_.Text("SELECT attrs FROM graph_nodes WHERE kind = 'resource'"),
            R"({"display_label":"file:///r","logical_id":"file:///r"})");
  // Accesses count nothing: every node's call_count stays zero.
  EXPECT_EQ(db_.Int("SELECT SUM(call_count) FROM graph_nodes"), 0);

  // As with calls, an access in a session without a row fails at the connects_to edge.
  st = store_->RecordResourceAccess(kCtx, {.tenant_id = "t1",
                                           .agent_id = "a",
                                           .session_id = "ghost",
                                           .server_id = "s",
                                           .resource_uri = "file:///r",
                                           .time = kT0});
  EXPECT_THAT(st.error().message(), StartsWith("graph sqlite store: insert edge connects_to "));
}

// GetSessionGraph takes no tenant, so session x's edges of both tenants come back: three per call,
// t1's first by time.
TEST_F(SQLiteStoreTest, SessionGraphSpansTenants) {
  db_.AddTenant("t2");
  Record(Call("x", "t", kT0));
  Record(Call("x", "t", kT0.Add(std::chrono::seconds(1)), "s", "b", "t2"));
  const Graph g = SessionGraph("x");
  ASSERT_EQ(g.edges.size(), 6u);
  EXPECT_EQ(g.edges[0].tenant_id, "t1");
  EXPECT_EQ(g.edges[5].tenant_id, "t2");
  // Each tenant has its own rows for the same identifiers.
  EXPECT_THAT(NodeIDs(g), ElementsAre("a", "s", "x", "s:t", "b"));
  // Four node rows per tenant, though the graph above names only five distinct identifiers.
  EXPECT_EQ(Nodes(), 8);
  // Analyze for t2 sees only t2's single call.
  EXPECT_EQ(*store_->Analyze(kCtx, "t2", "x"), ScoreSession(1, 1));
}

// The session graph's answer, written from the rows, is the graph
// GetSessionGraph reads written as GraphAnswerJson writes it: for each
// tenant filter, with node attrs of every shape a display label is read
// from, and for a session without edges.
TEST_F(SQLiteStoreTest, TheSessionGraphAnswerIsTheGraphItReadsWrittenOut) {
  // The setup covers two tenants in session x, a flow chain t to u to v, a second server, and a
  // tool name with characters JSON escapes.
  db_.AddTenant("t2");
  Record(Call("x", "t", kT0));
  Record(Call("x", "u", kT0.Add(std::chrono::seconds(1))), "s:t");
  Record(Call("x", "t", kT0.Add(std::chrono::seconds(1)), "s", "b", "t2"));
  Record(Call("x", "v<&>\"", kT0.Add(std::chrono::milliseconds(1500)), "s2"), "s:u");
  // These updates corrupt stored columns: attrs that are not JSON, a numeric display label, attrs
  // without a label, and an empty last-seen time. The written answer must read them exactly as the
  // Graph path does.
  db_.Exec("UPDATE graph_nodes SET attrs = 'not json' WHERE label = 's:u'");
  db_.Exec("UPDATE graph_nodes SET attrs = '{\"display_label\": 5}' WHERE label = 's'");
  db_.Exec("UPDATE graph_nodes SET attrs = '{}' WHERE label = 'a'");
  db_.Exec("UPDATE graph_nodes SET last_seen_at = '' WHERE label = 'x'");
  // Each session is checked against each tenant filter: none, each stored tenant, and one with no
  // rows.
  for (const char* session : {"x", "ghost"}) {
    for (const char* tenant : {"", "t1", "t2", "t3"}) {
      SCOPED_TRACE(std::string(session) + " of tenant '" + tenant + "'");
      auto want = GraphAnswerJson(SessionGraph(session), tenant);
      ASSERT_TRUE(want.ok()) << want.error().message();
      auto got = store_->SessionGraphAnswer(kCtx, session, tenant);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *want);
    }
  }
  // With no tenant filter an empty graph writes `"edges":null`; with a filter, even an unknown
  // tenant, it writes an empty array.
  EXPECT_EQ(*store_->SessionGraphAnswer(kCtx, "ghost", ""), R"({"nodes":[],"edges":null})");
  EXPECT_EQ(*store_->SessionGraphAnswer(kCtx, "ghost", "t1"), R"({"nodes":[],"edges":[]})");
  const std::string t3 = *store_->SessionGraphAnswer(kCtx, "x", "t3");
  EXPECT_EQ(t3, R"({"nodes":[],"edges":[]})");
  const std::string all = *store_->SessionGraphAnswer(kCtx, "x", "");
  // The numeric display_label 5 is written as the label text "5".
  EXPECT_THAT(all, HasSubstr(R"({"id":"s","tenant_id":"t1","kind":"server","label":"5",)"));
  EXPECT_THAT(all, HasSubstr(R"("label":"v\u003c\u0026\u003e\"")"));
}

TEST_F(SQLiteStoreTest, AgentGraphCoversTheLastDayByDefault) {
  db_.AddSession("t1", "b", "y");
  // The "old" call falls 25 h before kT0, outside the default one-day window; the "new" call, 1 h
  // before, is inside.
  Record(Call("x", "old", kT0.Add(-std::chrono::hours(25))));
  Record(Call("x", "new", kT0.Add(-std::chrono::hours(1))), "s:old");
  Record(Call("y", "other", kT0, "s2", "b"));

  // The agent's own edges and every edge of its sessions; not b's session.
  Graph g = AgentGraph("a");
  // The flow edge from s:old is stamped with the new call's time, so it is in the window and
  // brings node s:old along even though old's own edges are not.
  EXPECT_THAT(Edges(g), ElementsAre(EdgeView{"a", "s", "connects_to", 1, "x"}, EdgeView{"x", "s", "belongs_to", 1, "x"},
                                    EdgeView{"x", "s:new", "calls", 1, "x"},
                                    EdgeView{"s:old", "s:new", "output_flows_to", 1, "x"}));
  EXPECT_THAT(NodeIDs(g), ElementsAre("a", "s", "x", "s:new", "s:old"));

  // At or after `since`, compared as instants.
  g = AgentGraph("a", kT0.Add(-std::chrono::hours(25)));
  EXPECT_EQ(g.edges.size(), 7u);
  g = AgentGraph("a", kT0.Add(-std::chrono::hours(1)));
  EXPECT_EQ(g.edges.size(), 4u);
  // One nanosecond later nothing is left, and nodes come only from edges, so the graph has no
  // nodes either.
  g = AgentGraph("a", kT0.Add(-std::chrono::hours(1)).Add(std::chrono::nanoseconds(1)));
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(g.nodes.empty());

  // Agent b's graph holds only the three edges of its own call in session y.
  EXPECT_EQ(AgentGraph("b").edges.size(), 3u);
}

TEST_F(SQLiteStoreTest, UnreadableStoredTimesReadAsZero) {
  Record(Call("x", "t", kT0));
  db_.Exec("UPDATE graph_nodes SET first_seen_at = 'soon', last_seen_at = ''");
  // A space instead of "T" and no zone still parse, as UTC, giving kT0 plus 250 ms.
  db_.Exec("UPDATE graph_edges SET created_at = '2026-01-02 03:04:05.25'");
  const Graph g = SessionGraph("x");
  ASSERT_EQ(g.nodes.size(), 4u);
  EXPECT_TRUE(g.nodes[0].first_seen.IsZero());
  EXPECT_TRUE(g.nodes[0].last_seen.IsZero());  // empty: the first-seen text, unreadable too
  EXPECT_EQ(g.edges[0].created_at, kT0.Add(std::chrono::milliseconds(250)));
}

// A store over a null handle answers every read as if the database were empty; the answer text
// matches an unknown session with no tenant filter.
TEST(SQLiteStoreWithoutHandleTest, DoesNothing) {
  SQLiteStore store(nullptr);
  EXPECT_TRUE(store.RecordCall(kCtx, Call("x", "t", kT0), "s:t").ok());
  EXPECT_TRUE(store.RecordResourceAccess(kCtx, {}).ok());
  EXPECT_EQ(*store.Analyze(kCtx, "t1", "x"), Signal{});
  EXPECT_TRUE(store.SessionServers(kCtx, "t1", "x")->empty());
  EXPECT_TRUE(store.GetSessionGraph(kCtx, "x")->edges.empty());
  EXPECT_TRUE(store.GetAgentGraph(kCtx, "a", base::Time())->nodes.empty());
  EXPECT_EQ(*store.SessionGraphAnswer(kCtx, "x", ""), R"({"nodes":[],"edges":null})");
}

// Once the database is closed, each operation fails at its first statement, and the message names
// that step. The three graph reads share "query graph".
TEST(SQLiteStoreErrorsTest, ClosedDatabase) {
  GraphDB db;
  db.AddTenant("t1");
  db.AddSession("t1", "a", "x");
  SQLiteStore store(&db.handle());
  ASSERT_TRUE(db.db().Close().ok());
  EXPECT_EQ(store.RecordCall(kCtx, Call("x", "t", kT0), "").error().message(),
            "graph sqlite store: begin call tx: sqlite: database is closed");
  // An empty access record still reaches "begin resource tx", so nothing is checked before the
  // transaction starts.
  EXPECT_EQ(store.RecordResourceAccess(kCtx, {}).error().message(),
            "graph sqlite store: begin resource tx: sqlite: database is closed");
  EXPECT_EQ(store.SessionServers(kCtx, "t1", "x").error().message(),
            "graph sqlite store: list session servers: sqlite: database is closed");
  EXPECT_EQ(store.Analyze(kCtx, "t1", "x").error().message(),
            "graph sqlite store: count servers: sqlite: database is closed");
  EXPECT_EQ(store.GetSessionGraph(kCtx, "x").error().message(),
            "graph sqlite store: query graph: sqlite: database is closed");
  EXPECT_EQ(store.SessionGraphAnswer(kCtx, "x", "").error().message(),
            "graph sqlite store: query graph: sqlite: database is closed");
  EXPECT_EQ(store.GetAgentGraph(kCtx, "a", kT0).error().message(),
            "graph sqlite store: query graph: sqlite: database is closed");
}

// The engine over the SQLite store: memory first, then the rows; queries
// answer from the rows while the database answers.
class EngineOverSQLiteTest : public ::testing::Test {
 protected:
  // Only tenant t1 and agent a's session x have rows; any other session fails to persist.
  EngineOverSQLiteTest() {
    db_.AddTenant("t1");
    db_.AddSession("t1", "a", "x");
  }
  // Every call is stamped kT0, so calls in these tests differ only by order, not time.
  void Record(std::string session, std::string tool) {
    ASSERT_TRUE(engine_
                    ->RecordCall(kCtx, {.tenant_id = "t1",
                                        .agent_id = "a",
                                        .session_id = std::move(session),
                                        .server_id = "s",
                                        .tool_name = std::move(tool),
                                        .time = kT0})
                    .ok());
  }

  GraphDB db_;
  base::ManualClock clock_{kT0};
  // The capturing sink lets tests count the engine's warnings about failed persistence and
  // fallbacks to memory.
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  // The engine and the store share one clock.
  std::unique_ptr<Engine> engine_ =
      NewEngineWithStore(NewSQLiteStore(&db_.handle(), &clock_), {.logger = base::Logger(sink_), .clock = &clock_});
};

TEST_F(EngineOverSQLiteTest, AfterOneAndTwoCalls) {
  Record("x", "t");
  auto g = engine_->GetSessionGraph(kCtx, "x");
  ASSERT_TRUE(g.ok());
  // The rows answer: one edge per row with weight 1, not memory's aggregated edges.
  EXPECT_THAT(Edges(*g), ElementsAre(EdgeView{"a", "s", "connects_to", 1, "x"},
                                     EdgeView{"x", "s", "belongs_to", 1, "x"}, EdgeView{"x", "s:t", "calls", 1, "x"}));
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(1, 1));

  Record("x", "t");
  g = engine_->GetSessionGraph(kCtx, "x");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->edges.size(), 7u);
  EXPECT_EQ(g->nodes[3].call_count, 2);
  // The second call with the same tool chains from the first, writing exactly one flow edge.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'output_flows_to'"), 1);
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(1, 2));
  // Zero `since` means the last day; both calls at kT0 fall inside it.
  EXPECT_EQ(engine_->GetAgentGraph(kCtx, "a", base::Time())->edges.size(), 7u);
  EXPECT_EQ(sink_->Count("graph: persist call failed"), 0u);
}

TEST_F(EngineOverSQLiteTest, CallWithoutSessionRowStaysInMemoryOnly) {
  // Record asserts RecordCall succeeded: a failed persist is logged, not returned.
  Record("ghost", "t");
  const auto warn = sink_->Find("graph: persist call failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_THAT(warn->Find("error")->Text(), HasSubstr("FOREIGN KEY constraint failed"));
  // The database answers, so its (empty) answer wins; the analysis of the
  // agent reads memory.
  EXPECT_TRUE(engine_->GetSessionGraph(kCtx, "ghost")->edges.empty());
  // Memory still holds the ghost call, so the agent analysis counts its one session.
  EXPECT_EQ(engine_->AnalyzeAgent(kCtx, "t1", "a")->total_sessions, 1);
  EXPECT_EQ(engine_->Analyze(kCtx, "t1", "ghost")->chain_depth, 1);
}

TEST_F(EngineOverSQLiteTest, ClosedDatabaseFallsBackToMemory) {
  Record("x", "t");
  ASSERT_TRUE(db_.db().Close().ok());
  // The first call is in the rows; the second reaches only memory and logs one persist failure.
  Record("x", "t");
  EXPECT_EQ(sink_->Count("graph: persist call failed"), 1u);
  auto g = engine_->GetSessionGraph(kCtx, "x");
  ASSERT_TRUE(g.ok());
  // Memory merges repeats into one edge with weight 2 where the rows would keep separate edges,
  // and the flow edge from the second call has weight 1.
  EXPECT_THAT(Edges(*g),
              ElementsAre(EdgeView{"a", "s", "connects_to", 2, "x"}, EdgeView{"x", "s", "belongs_to", 2, "x"},
                          EdgeView{"x", "s:t", "calls", 2, "x"}, EdgeView{"s:t", "s:t", "output_flows_to", 1, "x"}));
  EXPECT_EQ(sink_->Count("graph: persistent session graph failed, using in-memory state"), 1u);
  // Analyze also reads memory here and agrees with the rows' answer, without logging the
  // session-graph fallback again.
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(1, 2));
  // The answer's text likewise.
  EXPECT_EQ(*engine_->SessionGraphAnswer(kCtx, "x", "t1"), *GraphAnswerJson(*g, "t1"));
  EXPECT_EQ(sink_->Count("graph: persistent session graph failed, using in-memory state"), 2u);
}

// Calls written through the caller's transaction: the rows are those
// RecordCall writes (a node met again in the transaction is updated once, at
// Finish), the chain runs through the calls of the transaction and on from
// memory, and memory learns only what was committed.
TEST_F(EngineOverSQLiteTest, CallsWrittenInTheCallersTransaction) {
  // Calls are 1 s, 2 s, … after kT0 in the order made, so seen times below are kT0 plus that many
  // seconds.
  int second = 0;  // each call one second after the one before
  auto call = [&](std::string session, std::string tool) {
    return CallRecord{.tenant_id = "t1",
                      .agent_id = "a",
                      .session_id = std::move(session),
                      .server_id = "s",
                      .tool_name = std::move(tool),
                      .time = kT0.Add(std::chrono::seconds(++second))};
  };
  auto flows = [&] {
    return db_.Text(
        "SELECT COALESCE(group_concat(f, ' '), '') FROM (SELECT s.label || '>' || t.label AS f FROM graph_edges e "
        "JOIN graph_nodes s ON s.id = e.from_id JOIN graph_nodes t ON t.id = e.to_id "
        "WHERE e.kind = 'output_flows_to' ORDER BY e.rowid)");
  };
  auto counts = [&] {
    return db_.Text(
        "SELECT group_concat(n, ' ') FROM (SELECT label || '=' || call_count AS n FROM graph_nodes "
        "WHERE kind = 'tool' ORDER BY label)");
  };
  auto last_seen = [&](std::string_view label) {
    return db_.Text("SELECT last_seen_at FROM graph_nodes WHERE label = ?", label);
  };
  auto depth = [&] { return engine_->AnalyzeAgent(kCtx, "t1", "a")->cross_session_chain_depth; };
  struct Step {
    std::string name;
    std::vector<std::pair<std::string, std::string>> calls;  // session, tool
    bool commit;
    std::string want_flows;
    std::string want_counts;
    std::string want_last_seen;  // of the session, the agent and the server
    int64_t want_memory_depth;
  };
  // Expected last-seen times are the last committed call's second. The third step keeps the second
  // step's time because its rollback discards both t3 calls, and the fourth step's t3 is the
  // seventh call.
  const std::vector<Step> steps = {
      {"calls in one transaction, one tool twice",
       {{"x", "t1"}, {"x", "t2"}, {"x", "t1"}},
       true,
       "s:t1>s:t2 s:t2>s:t1",
       "s:t1=2 s:t2=1",
       "2026-01-02T03:04:08Z",
       3},
      {"the chain goes on from memory",
       {{"x", "t2"}},
       true,
       "s:t1>s:t2 s:t2>s:t1 s:t1>s:t2",
       "s:t1=2 s:t2=2",
       "2026-01-02T03:04:09Z",
       4},
      {"a rolled back transaction leaves no row and memory unchanged",
       {{"x", "t3"}, {"x", "t3"}},
       false,
       "s:t1>s:t2 s:t2>s:t1 s:t1>s:t2",
       "s:t1=2 s:t2=2",
       "2026-01-02T03:04:09Z",
       4},
      {"after the rollback the chain starts from what was committed",
       {{"x", "t3"}},
       true,
       "s:t1>s:t2 s:t2>s:t1 s:t1>s:t2 s:t2>s:t3",
       "s:t1=2 s:t2=2 s:t3=1",
       "2026-01-02T03:04:12Z",
       5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step uses a fresh writer. Finish must run before the transaction ends because it writes
    // the deferred node updates into it. calls.Commit after tx->Commit is what lets memory learn
    // the calls.
    CallsInTx calls(*engine_);
    auto tx = db_.handle().Begin(kCtx);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    for (const auto& [session, tool] : step.calls) {
      auto st = calls.Write(*tx, call(session, tool));
      ASSERT_TRUE(st.ok()) << st.error().message();
    }
    ASSERT_TRUE(calls.Finish(*tx).ok());
    if (step.commit) {
      ASSERT_TRUE(tx->Commit().ok());
      calls.Commit();
    } else {
      ASSERT_TRUE(tx->Rollback().ok());
    }
    // After the rollback the flow goes t2 to t3: the chain continues from the last committed tool,
    // not the discarded t3 calls.
    EXPECT_EQ(flows(), step.want_flows);
    EXPECT_EQ(counts(), step.want_counts);
    for (const char* node : {"x", "a", "s"}) EXPECT_EQ(last_seen(node), step.want_last_seen) << node;
    EXPECT_EQ(depth(), step.want_memory_depth);
  }
  // The session's first_seen is the first call's time, kT0 plus 1 s, untouched by later upserts.
  EXPECT_EQ(db_.Text("SELECT first_seen_at FROM graph_nodes WHERE label = 'x'"), "2026-01-02T03:04:06Z");
  EXPECT_EQ(db_.Text("SELECT attrs FROM graph_nodes WHERE label = 's:t1'"),
            R"({"display_label":"t1","logical_id":"s:t1"})");

  // A write that fails answers the store's error and holds nothing back:
  // its session's chain, the counts and memory go on without it.
  CallsInTx calls(*engine_);
  auto tx = db_.handle().Begin(kCtx);
  ASSERT_TRUE(tx.ok());
  // This call (second 8) chains from step four's t3; the failing ghost write is wrapped by the
  // test in its own savepoint.
  ASSERT_TRUE(calls.Write(*tx, call("x", "t1")).ok());
  ASSERT_TRUE(tx->Exec("SAVEPOINT one").ok());
  auto st = calls.Write(*tx, call("ghost", "t1"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
  // Rolling back to the savepoint undoes only the ghost write; the transaction and the first write
  // go on.
  ASSERT_TRUE(tx->Exec("ROLLBACK TO one").ok());
  ASSERT_TRUE(tx->Exec("RELEASE one").ok());
  // The ghost call used up second 9, so this call is at second 10, and its flow is t1 to t1.
  ASSERT_TRUE(calls.Write(*tx, call("x", "t1")).ok());
  ASSERT_TRUE(calls.Finish(*tx).ok());
  ASSERT_TRUE(tx->Commit().ok());
  calls.Commit();
  // No flow runs through ghost: its session has no rows and the x chain skips it.
  EXPECT_EQ(flows(), "s:t1>s:t2 s:t2>s:t1 s:t1>s:t2 s:t2>s:t3 s:t3>s:t1 s:t1>s:t1");
  EXPECT_EQ(counts(), "s:t1=4 s:t2=2 s:t3=1");
  EXPECT_EQ(last_seen("x"), "2026-01-02T03:04:15Z");
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_nodes WHERE label = 'ghost'"), 0);
  // Memory's chain depth rises by the two committed calls (5 to 7), and the ghost call adds no
  // session.
  EXPECT_EQ(depth(), 7);
  EXPECT_EQ(engine_->AnalyzeAgent(kCtx, "t1", "a")->total_sessions, 1);
  EXPECT_EQ(sink_->Count("graph: persist call failed"), 0u);
}

// Server "a" with tool "b:c" and server "a:b" with tool "c" name one tool
// node, "a:b:c", under two display labels. Written in one transaction, every
// call of it still counts and moves its last-seen time, as calls written
// one transaction each do.
TEST_F(EngineOverSQLiteTest, OneToolNodeUnderTwoDisplayLabelsInOneTransaction) {
  // The tool identifier joins server and tool with ":", so "a"+"b:c" and "a:b"+"c" both key the
  // same node "a:b:c", though their display labels differ.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"a", "b:c"}, {"a", "b:c"}, {"a:b", "c"}, {"a", "b:c"}, {"a:b", "c"}};
  CallsInTx in_tx(*engine_);
  auto tx = db_.handle().Begin(kCtx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  int second = 0;
  for (const auto& [server, tool] : calls) {
    auto st = in_tx.Write(*tx, {.tenant_id = "t1",
                                .agent_id = "a",
                                .session_id = "x",
                                .server_id = server,
                                .tool_name = tool,
                                .time = kT0.Add(std::chrono::seconds(++second))});
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  ASSERT_TRUE(in_tx.Finish(*tx).ok());
  ASSERT_TRUE(tx->Commit().ok());
  in_tx.Commit();
  // All five calls count, even though the node met again in one transaction is updated only once
  // at Finish.
  EXPECT_EQ(db_.Int("SELECT call_count FROM graph_nodes WHERE kind = 'tool' AND label = 'a:b:c'"), 5);
  // last_seen is the fifth call's time, kT0 plus 5 s.
  EXPECT_EQ(db_.Text("SELECT last_seen_at FROM graph_nodes WHERE kind = 'tool' AND label = 'a:b:c'"),
            "2026-01-02T03:04:10Z");
  // Each call still writes its own calls edge to that node.
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM graph_edges WHERE kind = 'calls'"), 5);
}

}  // namespace
}  // namespace orvel::graph
