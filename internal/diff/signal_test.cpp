/*
 * Checks the JSON form of the decision-request signal records, diff::Signal from this package and
 * graph::Signal and graph::AgentSignal, against exact expected texts. Members appear in
 * declaration order, and optional members are dropped only when they are empty.
 */
#include "internal/diff/signal.h"

#include <gtest/gtest.h>

#include "internal/graph/signal.h"

namespace orvel {
namespace {

// One test covers all three record types, so a change to any writer's member order or omission
// rule shows up as a text mismatch here.
TEST(SignalJsonTest, RecordsLeaveOutOnlyTheirOptionalMembers) {
  // A default Signal leaves out suspicious_changes and tool_is_new, because both are empty. Every
  // numeric and boolean member is still written, even at zero or false.
  EXPECT_EQ(*base::ToJson(diff::Signal{}),
            R"({"has_changes":false,"new_tool_count":0,"removed_tool_count":0,"modified_tool_count":0,)"
            R"("widened_schemas":0,"risk_contribution":0,"is_first_seen":false})");
  diff::Signal changed{.has_changes = true,
                       .new_tool_count = 1,
                       .suspicious_changes = {"x"},
                       .risk_contribution = 0.5,
                       .tool_is_new = "rm"};
  // Once they are filled in, the two optional members take their declared places, between
  // widened_schemas and risk_contribution and at the very end.
  EXPECT_EQ(
      *base::ToJson(changed),
      R"({"has_changes":true,"new_tool_count":1,"removed_tool_count":0,"modified_tool_count":0,)"
      R"("widened_schemas":0,"suspicious_changes":["x"],"risk_contribution":0.5,"is_first_seen":false,"tool_is_new":"rm"})");
  EXPECT_EQ(*base::ToJson(graph::Signal{}),
            R"({"lateral_movement":false,"chain_depth":0,"unique_server_count":0,"risk_contribution":0})");
  EXPECT_EQ(*base::ToJson(graph::AgentSignal{.total_sessions = 2, .suspicious_paths = {"a->b"}, .risk_score = 0.25}),
            R"({"total_sessions":2,"total_servers":0,"repeated_lateral_movement":false,"cross_session_chain_depth":0,)"
            R"("suspicious_paths":["a-\u003eb"],"risk_score":0.25})");
}

}  // namespace
}  // namespace orvel
