// Risk scoring: condenses the signals gathered about one MCP message into a
// score between 0 and 1 with two decimals, and maps a score to a severity.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "pkg/types/verdict.h"

namespace orvel::risk {

// How much each signal weighs in the score. The comments name the keys the
// weights go by in configuration files.
struct Weights {
  double rule = 0.4;          // rule
  double semantic = 0.2;      // semantic
  double diff = 0.25;         // diff
  double graph = 0.1;         // graph
  double first_seen = 0.05;   // first_seen
  double call_frequency = 0;  // call_frequency; carried, not scored
};

inline constexpr Weights kDefaultWeights{};

// What is known about one message.
struct Signals {
  int rule_match_count = 0;
  types::Severity max_rule_severity;  // worst matched rule; empty when none
  double semantic_risk = 0;           // 0..1, the semantic classifier's risk
  double diff_risk = 0;               // 0..1, the tool-change contribution
  double graph_risk = 0;              // 0..1, the call-graph contribution
  bool is_first_seen = false;         // the server is seen for the first time
  bool is_tool_new = false;           // the tool is new on this server
  double call_frequency = 0;          // carried, not scored
  double server_trust_score = 0;      // 0..1; 1 is full trust
  double data_sensitivity = 0;        // 0 when unknown
};

class Engine {
 public:
  virtual ~Engine() = default;

  // A score in [0, 1] rounded to two decimals. Never fails as built; the
  // error is there for engines that may.
  virtual base::Result<double> Score(const base::Context& ctx, const Signals& signals) const = 0;

  // The band of a score: "critical" from 0.85, "high" from 0.65, "medium"
  // from 0.40, "low" from 0.20, else (and for NaN) "info".
  virtual types::Severity Severity(double score) const = 0;
};

// An engine scoring with `weights`; the daemon passes kDefaultWeights.
std::unique_ptr<Engine> NewEngine(const Weights& weights);

}  // namespace orvel::risk
