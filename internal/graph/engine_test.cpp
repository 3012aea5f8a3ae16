/*
 * Tests the in-memory call-graph engine through its public interface: which nodes and edges calls
 * and resource accesses produce, their weights, tenants and timestamps, and what Analyze and
 * AnalyzeAgent report. A manual clock fixes the recording time at kT0 and moves it on demand, and
 * a capturing log sink lets tests check what was logged. The fixture runs the engine either alone
 * or over a FakeStore whose answers and failures tests set, to check that store reads win when
 * they succeed and memory answers when they fail. A last test pins the JSON forms of nodes and
 * edges.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/base/uuid.h"
#include "internal/graph/graph.h"
#include "internal/graph/test_util.h"

namespace orvel::graph {
namespace {

using testing::Edges;
using testing::EdgeView;
using ::testing::ElementsAre;
using testing::FakeStore;
using testing::NodeIDs;
using ::testing::UnorderedElementsAre;

using testing::kCtx;
using testing::kT0;

// Linear search; the tests dereference the result directly, so an absent node would crash the test
// rather than fail it.
const Node* FindNode(const Graph& g, std::string_view id) {
  for (const Node& n : g.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Defaults are agent "a", tenant "t1" and a zero time, which the engine replaces with the
// recording time.
CallRecord Call(std::string session, std::string server, std::string tool, std::string agent = "a",
                std::string tenant = "t1", base::Time at = base::Time()) {
  return {.tenant_id = std::move(tenant),
          .agent_id = std::move(agent),
          .session_id = std::move(session),
          .server_id = std::move(server),
          .tool_name = std::move(tool),
          .time = at};
}

class EngineTest : public ::testing::Test {
 protected:
  // The FakeStore is always made, but the engine owns it only when `with_store` is set; otherwise
  // it dies at the end of the constructor and the raw pointer is cleared.
  explicit EngineTest(bool with_store = false) {
    auto store = std::make_unique<FakeStore>();
    store_ = store.get();
    engine_ = NewEngineWithStore(with_store ? std::move(store) : nullptr,
                                 {.logger = base::Logger(sink_, base::LogLevel::kDebug), .clock = &clock_});
    if (!with_store) store_ = nullptr;
  }

  // ASSERT inside a helper returns only from the helper, so a failed record stops this call but
  // not the test.
  void Record(const CallRecord& call) { ASSERT_TRUE(engine_->RecordCall(kCtx, call).ok()); }
  // On failure the helper has already recorded a test failure and returns an empty graph so
  // callers can go on.
  Graph SessionGraph(std::string_view session) {
    auto g = engine_->GetSessionGraph(kCtx, session);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : Graph{};
  }
  Graph AgentGraph(std::string_view agent, base::Time since = base::Time()) {
    auto g = engine_->GetAgentGraph(kCtx, agent, since);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : Graph{};
  }

  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  base::ManualClock clock_{kT0};
  FakeStore* store_ = nullptr;
  std::unique_ptr<Engine> engine_;
};

// The first call, recorded at kT0, creates three edges at weight 1; the second, at kT0 + 1 s,
// raises them to 2 and adds the tool's loop at weight 1.
TEST_F(EngineTest, TwoCallsOfOneToolBuildFourNodesAndFourEdges) {
  Record(Call("x", "s", "t", "a", "t1", kT0.Add(-std::chrono::seconds(30))));
  clock_.Advance(std::chrono::seconds(1));
  Record(Call("x", "s", "t", "a", "t1", kT0.Add(-std::chrono::seconds(10))));

  const Graph g = SessionGraph("x");
  EXPECT_THAT(Edges(g),
              ElementsAre(EdgeView{"a", "s", "connects_to", 2, "x"}, EdgeView{"x", "s", "belongs_to", 2, "x"},
                          EdgeView{"x", "s:t", "calls", 2, "x"}, EdgeView{"s:t", "s:t", "output_flows_to", 1, "x"}));
  EXPECT_THAT(NodeIDs(g), ElementsAre("a", "s", "x", "s:t"));
  for (const Edge& e : g.edges) {
    EXPECT_EQ(e.tenant_id, "t1");
    EXPECT_EQ(base::Uuid::Parse(e.id)->Version(), 4) << e.id;
  }
  // Edges are stamped when created; the self-loop came with the second call.
  EXPECT_EQ(g.edges[0].created_at, kT0);
  EXPECT_EQ(g.edges[3].created_at, kT0.Add(std::chrono::seconds(1)));

  const Node& tool = *FindNode(g, "s:t");
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.label, "t");
  EXPECT_EQ(tool.call_count, 2);
  EXPECT_EQ(tool.first_seen, kT0);
  // The tool's last_seen is the second call's time (-10 s), even though first_seen is kT0.
  EXPECT_EQ(tool.last_seen, kT0.Add(-std::chrono::seconds(10)));  // the call's own time
  const Node& agent = *FindNode(g, "a");
  EXPECT_EQ(agent.kind, "agent");
  EXPECT_EQ(agent.label, "a");
  EXPECT_EQ(agent.call_count, 0);
  EXPECT_EQ(agent.first_seen, kT0);
  EXPECT_EQ(agent.last_seen, kT0.Add(std::chrono::seconds(1)));  // the recording time
  EXPECT_EQ(FindNode(g, "x")->kind, "session");
  EXPECT_EQ(FindNode(g, "s")->kind, "server");

  auto signal = engine_->Analyze(kCtx, "t1", "x");
  ASSERT_TRUE(signal.ok());
  EXPECT_EQ(signal->chain_depth, 2);
  EXPECT_EQ(signal->unique_server_count, 1);

  // Two entries are logged; the one found reports depth 1, so it is the first call's.
  const auto recorded = sink_->Find("graph: call recorded");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->level, base::LogLevel::kDebug);
  EXPECT_EQ(recorded->Find("tool")->Text(), "t");
  EXPECT_EQ(recorded->Find("chain_depth")->Text(), "1");
}

// Calls t1, t2, t1 give one flow each way, each at weight 1, because every step links a different
// pair.
TEST_F(EngineTest, ChainLinksEachToolToTheNext) {
  Record(Call("x", "s", "t1"));
  Record(Call("x", "s", "t2"));
  Record(Call("x", "s", "t1"));
  std::vector<EdgeView> flows;
  for (const EdgeView& e : Edges(SessionGraph("x"))) {
    if (std::get<2>(e) == "output_flows_to") flows.push_back(e);
  }
  EXPECT_THAT(flows, ElementsAre(EdgeView{"s:t1", "s:t2", "output_flows_to", 1, "x"},
                                 EdgeView{"s:t2", "s:t1", "output_flows_to", 1, "x"}));
}

// A flood of calls in one session (the engine keeps only the chain's length
// and its last tool): the depth, the links between tools and the analysis
// count every call.
TEST(EngineFloodTest, ALongSessionCountsEveryCall) {
  // Every call i with i % 1000 == 999 goes to s2, and since 999 is odd those are t2 calls; the
  // rest alternate t1 (even i) and t2 (odd i) on s.
  constexpr int64_t kCalls = 100'000;
  auto engine = NewEngineWithStore(nullptr);
  for (int64_t i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(engine->RecordCall(kCtx, Call("x", i % 1000 == 999 ? "s2" : "s", i % 2 == 0 ? "t1" : "t2")).ok());
  }
  ASSERT_TRUE(engine->RecordCall(kCtx, Call("y", "s", "t1")).ok());

  auto session = engine->Analyze(kCtx, "t1", "x");
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->chain_depth, kCalls);
  EXPECT_EQ(session->unique_server_count, 2);
  EXPECT_EQ(session->risk_contribution, 1);
  auto agent = engine->AnalyzeAgent(kCtx, "t1", "a");
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent->total_sessions, 2);
  EXPECT_EQ(agent->cross_session_chain_depth, kCalls + 1);

  // Every call after the first links the tool before it to its own.
  auto g = engine->GetSessionGraph(kCtx, "x");
  ASSERT_TRUE(g.ok());
  std::map<std::pair<std::string, std::string>, double> flows;
  for (const Edge& e : g->edges) {
    if (e.kind == "output_flows_to") flows[{e.from_id, e.to_id}] += e.weight;
  }
  auto flow = [&](const char* from, const char* to) { return flows[std::make_pair(from, to)]; };
  // All 50 000 even calls (t1) have a successor, so t1 flows out 50 000 times; the last odd call
  // has none, so t2 flows out 49 999 times.
  EXPECT_EQ(flow("s:t1", "s:t2") + flow("s:t1", "s2:t2"), kCalls / 2);
  EXPECT_EQ(flow("s:t2", "s:t1") + flow("s2:t2", "s:t1"), kCalls / 2 - 1);
  // s2 is called at i = 999, 1999, ... 99 999, 100 times; the last is the final call, so 99 flows
  // leave s2:t2.
  EXPECT_EQ(flow("s2:t2", "s:t1"), kCalls / 1000 - 1);  // the last call has no successor
  // Only four distinct links occur: s:t1 to s:t2 and to s2:t2, and s:t2 and s2:t2 back to s:t1.
  EXPECT_EQ(flows.size(), 4u);
  EXPECT_EQ(engine->Analyze(kCtx, "t1", "y")->chain_depth, 1);  // a new session starts a new chain
}

// x2's call only raises the weight of the agent's edge, which stays with x1, so x2's graph has
// neither that edge nor the node "a".
TEST_F(EngineTest, SharedEdgeKeepsTheSessionThatCreatedIt) {
  Record(Call("x1", "s", "t"));
  Record(Call("x2", "s", "t"));
  // The agent's edge to s belongs to x1 and counts both sessions.
  EXPECT_THAT(Edges(SessionGraph("x1")),
              ElementsAre(EdgeView{"a", "s", "connects_to", 2, "x1"}, EdgeView{"x1", "s", "belongs_to", 1, "x1"},
                          EdgeView{"x1", "s:t", "calls", 1, "x1"}));
  EXPECT_THAT(Edges(SessionGraph("x2")),
              ElementsAre(EdgeView{"x2", "s", "belongs_to", 1, "x2"}, EdgeView{"x2", "s:t", "calls", 1, "x2"}));
  EXPECT_THAT(NodeIDs(SessionGraph("x2")), ElementsAre("x2", "s", "s:t"));
}

// The second call reuses server s under tenant t2, and the third uses the agent id "a" as a
// server; both nodes keep what their first sighting set.
TEST_F(EngineTest, NodeKeepsItsFirstTenantKindAndLabel) {
  Record(Call("x", "s", "t", "a", "t1"));
  Record(Call("y", "s", "t", "b", "t2"));  // server s named again by another tenant
  Record(Call("z", "a", "u", "c", "t2"));  // and "a" now named as a server
  const Graph g = SessionGraph("z");
  const Node& a = *FindNode(g, "a");
  EXPECT_EQ(a.tenant_id, "t1");
  EXPECT_EQ(a.kind, "agent");
  EXPECT_EQ(FindNode(SessionGraph("y"), "s")->tenant_id, "t1");
  // The edges take each call's own tenant.
  EXPECT_EQ(g.edges.front().tenant_id, "t2");
}

// The clock is moved before the call so the recording time differs from kT0.
TEST_F(EngineTest, ZeroCallTimeIsTheRecordingTime) {
  clock_.Advance(std::chrono::minutes(5));
  Record(Call("x", "s", "t"));
  EXPECT_EQ(FindNode(SessionGraph("x"), "s:t")->last_seen, kT0.Add(std::chrono::minutes(5)));
}

// The access edges come after the call's edges in creation order; the session's server count stays
// at 1 while the agent's reaches 2.
TEST_F(EngineTest, ResourceAccessJoinsTheAgentButNotTheSessionChain) {
  Record(Call("x", "s1", "t"));
  const base::Time at = kT0.Add(-std::chrono::hours(1));
  ASSERT_TRUE(engine_
                  ->RecordResourceAccess(kCtx, {.tenant_id = "t1",
                                                .agent_id = "a",
                                                .session_id = "x",
                                                .server_id = "s2",
                                                .resource_uri = "file:///etc/hosts",
                                                .time = at})
                  .ok());
  const Graph g = SessionGraph("x");
  EXPECT_THAT(Edges(g),
              ElementsAre(EdgeView{"a", "s1", "connects_to", 1, "x"}, EdgeView{"x", "s1", "belongs_to", 1, "x"},
                          EdgeView{"x", "s1:t", "calls", 1, "x"}, EdgeView{"a", "s2", "connects_to", 1, "x"},
                          EdgeView{"x", "file:///etc/hosts", "accesses", 1, "x"}));
  const Node& resource = *FindNode(g, "file:///etc/hosts");
  EXPECT_EQ(resource.kind, "resource");
  EXPECT_EQ(resource.label, "file:///etc/hosts");
  EXPECT_EQ(resource.last_seen, at);
  EXPECT_EQ(resource.call_count, 0);

  auto session = engine_->Analyze(kCtx, "t1", "x");
  EXPECT_EQ(session->unique_server_count, 1);
  EXPECT_EQ(session->chain_depth, 1);
  auto agent = engine_->AnalyzeAgent(kCtx, "t1", "a");
  EXPECT_EQ(agent->total_servers, 2);
  EXPECT_EQ(agent->total_sessions, 1);
  EXPECT_EQ(agent->cross_session_chain_depth, 1);
}

// A graph read for a session never recorded must not pull in nodes from the sessions that were.
TEST_F(EngineTest, UnknownSessionHasNoEdgesAndNoNodes) {
  Record(Call("x", "s", "t"));
  const Graph g = SessionGraph("nope");
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(g.nodes.empty());
}

// The agent graph takes the agent's own edges created after `since`, then
// the later-created edges among the nodes those reach.
TEST_F(EngineTest, AgentGraphTakesOwnEdgesThenEdgesAmongTheirEnds) {
  Record(Call("x", "s2", "t"));  // a -> s2
  clock_.Advance(std::chrono::seconds(1));
  // Session id "s2" matches the server node s2, so the edge s2 -> s made by agent b's call joins
  // a's graph as an edge among its ends; b -> s does not, since b is not among them.
  Record(Call("s2", "s", "t", "b"));  // b -> s, and s2 (here a session) -> s
  clock_.Advance(std::chrono::seconds(1));
  Record(Call("y", "s", "t"));  // a -> s

  Graph g = AgentGraph("a");
  EXPECT_THAT(Edges(g),
              ElementsAre(EdgeView{"a", "s2", "connects_to", 1, "x"}, EdgeView{"a", "s", "connects_to", 1, "y"},
                          EdgeView{"s2", "s", "belongs_to", 1, "s2"}));
  EXPECT_THAT(NodeIDs(g), UnorderedElementsAre("a", "s2", "s"));

  // Strictly after `since`: the edges made at kT0 + 1 s drop out.
  g = AgentGraph("a", kT0.Add(std::chrono::seconds(1)));
  EXPECT_THAT(Edges(g), ElementsAre(EdgeView{"a", "s", "connects_to", 1, "y"}));
  EXPECT_THAT(NodeIDs(g), UnorderedElementsAre("a", "s"));

  g = AgentGraph("nobody");
  EXPECT_TRUE(g.edges.empty());
  EXPECT_TRUE(g.nodes.empty());
}

class EngineWithStoreTest : public EngineTest {
 protected:
  EngineWithStoreTest() : EngineTest(true) {}
};

// The store gets each record unchanged, a zero time included, with the previous tool from memory's
// chain; the first call of a session gets an empty one.
TEST_F(EngineWithStoreTest, StoreGetsEachRecordAsReceivedWithThePreviousTool) {
  Record(Call("x", "s", "t1"));
  Record(Call("x", "s", "t2", "a", "t1", kT0.Add(-std::chrono::hours(1))));
  Record(Call("y", "s", "t1"));
  const auto written = store_->written();
  ASSERT_EQ(written.calls.size(), 3u);
  EXPECT_TRUE(written.calls[0].time.IsZero());
  EXPECT_EQ(written.calls[1].time, kT0.Add(-std::chrono::hours(1)));
  EXPECT_THAT(written.previous_tools, ElementsAre("", "s:t1", ""));
  EXPECT_EQ(sink_->Count("graph: persist call failed"), 0u);
}

// The FakeStore's empty graphs count as answers, so memory's edges are not shown even though
// memory holds them.
TEST_F(EngineWithStoreTest, StoreAnswerWinsEvenWhenEmpty) {
  Record(Call("x", "s", "t"));
  EXPECT_TRUE(SessionGraph("x").edges.empty());
  EXPECT_TRUE(AgentGraph("a").edges.empty());

  store_->session_graph.edges.push_back({.id = "e1", .from_id = "p", .to_id = "q", .kind = "calls"});
  EXPECT_THAT(Edges(SessionGraph("x")), ElementsAre(EdgeView{"p", "q", "calls", 1, ""}));
}

// Both writes fail, yet the engine reports success; memory has three call edges plus the access
// edge, the access's agent edge only adding weight to an existing one.
TEST_F(EngineWithStoreTest, FailingStoreFallsBackToMemory) {
  store_->fail_writes = base::Error::New("disk full");
  store_->fail_reads = base::Error::New("database is locked");
  Record(Call("x", "s", "t"));
  ASSERT_TRUE(engine_
                  ->RecordResourceAccess(kCtx, {.tenant_id = "t1",
                                                .agent_id = "a",
                                                .session_id = "x",
                                                .server_id = "s",
                                                .resource_uri = "mem://r",
                                                .time = {}})
                  .ok());

  const auto persist = sink_->Find("graph: persist call failed");
  ASSERT_TRUE(persist.has_value());
  EXPECT_EQ(persist->level, base::LogLevel::kWarn);
  EXPECT_EQ(base::FormatLogLine(*persist),
            "WARN graph: persist call failed tenant=t1 session=x tool=t error=\"disk full\"");
  const auto access = sink_->Find("graph: persist resource access failed");
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->Find("resource")->Text(), "mem://r");

  EXPECT_EQ(SessionGraph("x").edges.size(), 4u);
  // Only a -> s touches the agent, and no other edge runs between a and s, so the agent graph
  // holds one edge.
  EXPECT_EQ(AgentGraph("a").edges.size(), 1u);
  const auto session_warn = sink_->Find("graph: persistent session graph failed, using in-memory state");
  ASSERT_TRUE(session_warn.has_value());
  EXPECT_EQ(session_warn->Find("session")->Text(), "x");
  EXPECT_EQ(session_warn->Find("error")->Text(), "database is locked");
  const auto agent_warn = sink_->Find("graph: persistent agent graph failed, using in-memory state");
  ASSERT_TRUE(agent_warn.has_value());
  EXPECT_EQ(agent_warn->Find("agent")->Text(), "a");
}

TEST(GraphJsonTest, NodeAndEdgeForms) {
  const Node n{.id = "s:t",
               .tenant_id = "t1",
               .kind = "tool",
               .label = "t",
               .attrs = {},
               .first_seen = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 500000000),
               .last_seen = base::Time(),
               .call_count = 2};
  EXPECT_EQ(*base::ToJson(n),
            R"({"id":"s:t","tenant_id":"t1","kind":"tool","label":"t","first_seen":"2026-01-02T03:04:05.5Z",)"
            R"("last_seen":"0001-01-01T00:00:00Z","call_count":2})");
  Edge e{.id = "e1",
         .tenant_id = "t1",
         .from_id = "x",
         .to_id = "s:t",
         .kind = "calls",
         .weight = 2,
         .session_id = "",
         .attrs = {{"k", "<v>"}},
         .created_at = base::Time::FromCivil(2026, 1, 2)};
  EXPECT_EQ(*base::ToJson(e),
            R"({"id":"e1","tenant_id":"t1","from_id":"x","to_id":"s:t","kind":"calls","weight":2,"session_id":"",)"
            R"("attrs":{"k":"\u003cv\u003e"},"created_at":"2026-01-02T00:00:00Z"})");
}

}  // namespace
}  // namespace orvel::graph
