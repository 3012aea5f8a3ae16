#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/graph/graph.h"
#include "internal/graph/test_util.h"

namespace orvel::graph {
namespace {

using ::testing::ElementsAre;
using testing::FakeStore;
using ::testing::IsEmpty;

using testing::kCtx;

// Scores are compared with the expression the rule computes, not with a
// rounded literal: 0.4 + 0.02 is 0.42000000000000004.
TEST(ScoreSessionTest, Table) {
  struct Case {
    int64_t servers, depth;
    bool lateral;
    std::vector<std::string> paths;
    double risk;
  };
  const Case cases[] = {
      {0, 0, false, {}, 0},
      {1, 4, false, {}, 0},
      {1, 5, false, {}, 0},
      {1, 6, false, {"deep tool call chain (depth=6)"}, 1.0 * 0.2 / 10},
      {2, 6, true, {"session accessed 2 distinct servers", "deep tool call chain (depth=6)"}, 0.4 + 0.2 / 10},
      {3,
       7,
       true,
       {"session accessed 3 distinct servers", "deep tool call chain (depth=7)"},
       0.4 + 0.1 + 2.0 * 0.2 / 10},
      {9, 0, true, {"session accessed 9 distinct servers"}, 1},  // 0.4 + 0.7, capped
      {1, 55, false, {"deep tool call chain (depth=55)"}, 1},    // exactly 1
  };
  EXPECT_EQ(0.4 + 0.2 / 10, 0.42000000000000004);
  EXPECT_EQ(50.0 * 0.2 / 10, 1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.servers << " servers, depth " << c.depth);
    const Signal s = ScoreSession(c.servers, c.depth);
    EXPECT_EQ(s.unique_server_count, c.servers);
    EXPECT_EQ(s.chain_depth, c.depth);
    EXPECT_EQ(s.lateral_movement, c.lateral);
    EXPECT_EQ(s.suspicious_paths, c.paths);
    EXPECT_EQ(s.risk_contribution, c.risk);
  }
}

TEST(ScoreAgentTest, Table) {
  struct Case {
    int64_t sessions, servers, lateral, depth;
    bool repeated;
    std::vector<std::string> paths;
    double risk;
  };
  const Case cases[] = {
      {0, 0, 0, 0, false, {}, 0},
      {1, 1, 0, 30, false, {"high cumulative tool call depth across sessions (30)"}, 0 + 10.0 * 0.1 / 20},
      {3,
       3,
       3,
       21,
       true,
       {"lateral movement observed in 3/3 sessions", "high cumulative tool call depth across sessions (21)"},
       0.4 + 2.0 * 0.1 + 1.0 * 0.1 / 20},
      {2, 2, 1, 20, false, {}, 1.0 * 0.1},  // one lateral session is not repeated
      {5,
       4,
       2,
       3,
       true,
       {"lateral movement observed in 2/5 sessions", "agent reached 4 distinct servers across all sessions"},
       0.4 + 3.0 * 0.1},
      {9,
       12,
       9,
       0,
       true,
       {"lateral movement observed in 9/9 sessions", "agent reached 12 distinct servers across all sessions"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sessions << " sessions, " << c.servers << " servers");
    const AgentSignal s = ScoreAgent(c.sessions, c.servers, c.lateral, c.depth);
    EXPECT_EQ(s.total_sessions, c.sessions);
    EXPECT_EQ(s.total_servers, c.servers);
    EXPECT_EQ(s.cross_session_chain_depth, c.depth);
    EXPECT_EQ(s.repeated_lateral_movement, c.repeated);
    EXPECT_EQ(s.suspicious_paths, c.paths);
    EXPECT_EQ(s.risk_score, c.risk);
  }
}

class AnalysisTest : public ::testing::Test {
 protected:
  void Use(std::unique_ptr<Store> store) {
    engine_ = NewEngineWithStore(std::move(store), {.logger = base::Logger(sink_, base::LogLevel::kDebug)});
  }
  void Record(std::string tenant, std::string agent, std::string session, std::string server, int calls = 1) {
    for (int i = 0; i < calls; ++i) {
      ASSERT_TRUE(engine_
                      ->RecordCall(kCtx, {.tenant_id = tenant,
                                          .agent_id = agent,
                                          .session_id = session,
                                          .server_id = server,
                                          .tool_name = "t" + std::to_string(i),
                                          .time = {}})
                      .ok());
    }
  }

  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  std::unique_ptr<Engine> engine_ =
      NewEngineWithStore(nullptr, {.logger = base::Logger(sink_, base::LogLevel::kDebug)});
};

TEST_F(AnalysisTest, SessionFromMemory) {
  Record("t1", "a", "x", "s1", 4);
  auto s = engine_->Analyze(kCtx, "t1", "x");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, ScoreSession(1, 4));

  Record("t1", "a", "x", "s2", 2);
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(2, 6));
  EXPECT_EQ(engine_->Analyze(kCtx, "t1", "x")->risk_contribution, 0.4 + 0.02);
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "never"), ScoreSession(0, 0));
}

TEST_F(AnalysisTest, SessionAddsTheStoresServersAndTakesTheDeeperChain) {
  auto store = std::make_unique<FakeStore>();
  FakeStore* fake = store.get();
  Use(std::move(store));
  Record("t1", "a", "x", "s1", 2);

  fake->servers = {"s1", "s0", "s9"};
  fake->analysis = ScoreSession(3, 7);
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(3, 7));

  fake->analysis = ScoreSession(1, 1);  // memory is deeper
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(3, 2));
  EXPECT_EQ(sink_->Count("graph: store SessionServers failed, using local view only"), 0u);

  fake->fail_reads = base::Error::New("database is locked");
  EXPECT_EQ(*engine_->Analyze(kCtx, "t1", "x"), ScoreSession(1, 2));
  for (const char* msg : {"graph: store SessionServers failed, using local view only",
                          "graph: store Analyze failed, using local view only"}) {
    const auto rec = sink_->Find(msg);
    ASSERT_TRUE(rec.has_value()) << msg;
    EXPECT_EQ(base::FormatLogLine(*rec),
              std::string("WARN ") + msg + " tenant=t1 session=x error=\"database is locked\"");
  }
}

TEST_F(AnalysisTest, AgentWithOneSessionAndThirtyCalls) {
  Record("t1", "a", "x", "s", 30);
  EXPECT_EQ(*engine_->AnalyzeAgent(kCtx, "t1", "a"), ScoreAgent(1, 1, 0, 30));
  EXPECT_EQ(engine_->AnalyzeAgent(kCtx, "t1", "a")->risk_score, 10.0 * 0.1 / 20);
  const auto rec = sink_->Find("graph: agent cross-session analysis");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(base::FormatLogLine(*rec),
            "DEBUG graph: agent cross-session analysis agent=a sessions=1 servers=1 chain_depth=30 risk=0.05");
}

TEST_F(AnalysisTest, AgentWithThreeLateralSessions) {
  // Three sessions, each reaching two of three servers; 21 calls in all.
  Record("t1", "a", "x1", "s1", 4);
  Record("t1", "a", "x1", "s2", 3);
  Record("t1", "a", "x2", "s2", 4);
  Record("t1", "a", "x2", "s3", 3);
  Record("t1", "a", "x3", "s3", 4);
  Record("t1", "a", "x3", "s1", 3);
  const auto s = engine_->AnalyzeAgent(kCtx, "t1", "a");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->total_sessions, 3);
  EXPECT_EQ(s->total_servers, 3);
  EXPECT_EQ(s->cross_session_chain_depth, 21);
  EXPECT_TRUE(s->repeated_lateral_movement);
  EXPECT_THAT(s->suspicious_paths, ElementsAre("lateral movement observed in 3/3 sessions",
                                               "high cumulative tool call depth across sessions (21)"));
  EXPECT_EQ(s->risk_score, 0.4 + 2.0 * 0.1 + 1.0 * 0.1 / 20);
}

TEST_F(AnalysisTest, AgentOfAnotherTenantOrNeverSeenIsEmpty) {
  Record("A", "a", "x1", "s1", 3);
  Record("A", "a", "x1", "s2", 3);
  const AgentSignal full = ScoreAgent(1, 2, 1, 6);
  EXPECT_EQ(*engine_->AnalyzeAgent(kCtx, "A", "a"), full);
  EXPECT_EQ(*engine_->AnalyzeAgent(kCtx, "", "a"), full);
  EXPECT_EQ(*engine_->AnalyzeAgent(kCtx, "B", "a"), AgentSignal{});
  EXPECT_EQ(*engine_->AnalyzeAgent(kCtx, "A", "ghost"), AgentSignal{});
}

TEST(SignalJsonTest, PathsLeftOutWhenNone) {
  EXPECT_EQ(*base::ToJson(ScoreSession(1, 4)),
            R"({"lateral_movement":false,"chain_depth":4,"unique_server_count":1,"risk_contribution":0})");
  EXPECT_EQ(*base::ToJson(ScoreSession(2, 6)),
            R"({"lateral_movement":true,"chain_depth":6,"suspicious_paths":["session accessed 2 distinct servers",)"
            R"j("deep tool call chain (depth=6)"],"unique_server_count":2,"risk_contribution":0.42000000000000004})j");
  EXPECT_EQ(*base::ToJson(AgentSignal{}), R"({"total_sessions":0,"total_servers":0,"repeated_lateral_movement":false,)"
                                          R"("cross_session_chain_depth":0,"risk_score":0})");
}

}  // namespace
}  // namespace orvel::graph
