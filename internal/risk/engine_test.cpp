/*
 * Checks the risk engine against hand-traced scores and severity bands, then probes its edges:
 * clamping, saturation, ignored fields and weight copying. Doubles are compared exactly, because
 * Score rounds to whole hundredths and each expected value is formed the same way.
 */
#include "internal/risk/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvel::risk {
namespace {

// A failed result falls back to -1, which no expected score in [0, 1] equals, so an error also
// fails the comparison that follows.
double ScoreOf(const Engine& e, const Signals& s) {
  auto r = e.Score(base::Context(), s);
  EXPECT_TRUE(r.ok());
  return r.value_or(-1);
}

// Expected scores are written as the rounding step produces them: a whole
// number of hundredths divided by 100.
TEST(RiskEngineTest, WorkedExamplesWithDefaultWeights) {
  auto engine = NewEngine(kDefaultWeights);
  // The x in each case name is the sum fed to tanh(1.5x). For "one high match, half trust", the
  // rule part is 1 × 0.8 × 0.3 = 0.24, and the weight 0.4 brings it to 0.096. Trust 0.5 then
  // multiplies by (1 − 0.5) × 0.5 + 1 = 1.25, giving 0.12, and tanh(0.18) ≈ 0.178 rounds to 0.18.
  struct Case {
    const char* name;
    Signals signals;
    double want_score;
    const char* want_severity;
  } cases[] = {
      {"nothing, half trust", {.server_trust_score = 0.5}, 0 / 100.0, "info"},
      {"one high match, half trust (x 0.12)",
       {.rule_match_count = 1, .max_rule_severity = "high", .server_trust_score = 0.5},
       18 / 100.0,
       "info"},
      {"one high match, full trust (x 0.096)",
       {.rule_match_count = 1, .max_rule_severity = "high", .server_trust_score = 1},
       14 / 100.0,
       "info"},
      {"trust above 1 scores like full trust",
       {.rule_match_count = 1, .max_rule_severity = "high", .server_trust_score = 2},
       14 / 100.0,
       "info"},
      {"two critical matches (x 0.3)",
       {.rule_match_count = 2, .max_rule_severity = "critical", .server_trust_score = 0.5},
       42 / 100.0,
       "medium"},
      {"one info match (x 0.015)",
       {.rule_match_count = 1, .max_rule_severity = "info", .server_trust_score = 0.5},
       2 / 100.0,
       "info"},
      {"unknown severity weighs like info",
       {.rule_match_count = 1, .max_rule_severity = "urgent", .server_trust_score = 0.5},
       2 / 100.0,
       "info"},
      {"empty severity weighs like info", {.rule_match_count = 1, .server_trust_score = 0.5}, 2 / 100.0, "info"},
      {"matches counted only when positive",
       {.rule_match_count = -3, .max_rule_severity = "critical", .server_trust_score = 0.5},
       0 / 100.0,
       "info"},
      {"semantic 0.6 alone (x 0.15)", {.semantic_risk = 0.6, .server_trust_score = 0.5}, 22 / 100.0, "low"},
      {"rule part capped at 1 (x 0.75)",
       {.rule_match_count = 4, .max_rule_severity = "critical", .semantic_risk = 1, .server_trust_score = 0.5},
       81 / 100.0,
       "high"},
      {"everything but sensitivity (x 0.96875)",
       {.rule_match_count = 3,
        .max_rule_severity = "critical",
        .semantic_risk = 0.9,
        .diff_risk = 0.5,
        .graph_risk = 0.6,
        .is_first_seen = true,
        .server_trust_score = 0.5},
       90 / 100.0,
       "critical"},
      {"everything, no trust (x 1.6)",
       {.rule_match_count = 5,
        .max_rule_severity = "critical",
        .semantic_risk = 1,
        .diff_risk = 1,
        .graph_risk = 1,
        .is_first_seen = true,
        .server_trust_score = 0,
        .data_sensitivity = 1},
       98 / 100.0,
       "critical"},
      {"first seen alone (x 0.05)", {.is_first_seen = true, .server_trust_score = 1}, 7 / 100.0, "info"},
      {"new tool alone (x 0.05)", {.is_tool_new = true, .server_trust_score = 1}, 7 / 100.0, "info"},
      {"first seen and new tool add once (x 0.05)",
       {.is_first_seen = true, .is_tool_new = true, .server_trust_score = 1},
       7 / 100.0,
       "info"},
      {"sensitivity is added after the trust factor (x 0.1)",
       {.server_trust_score = 0.5, .data_sensitivity = 1},
       15 / 100.0,
       "info"},
      {"negative sensitivity is ignored", {.server_trust_score = 1, .data_sensitivity = -5}, 0 / 100.0, "info"},
      {"call frequency is not scored", {.call_frequency = 1000, .server_trust_score = 1}, 0 / 100.0, "info"},
  };
  for (const auto& c : cases) {
    double got = ScoreOf(*engine, c.signals);
    // The severity is taken from the score actually returned, so a wrong score can also show up as
    // a wrong band.
    EXPECT_EQ(got, c.want_score) << c.name;
    EXPECT_EQ(engine->Severity(got), c.want_severity) << c.name;
  }
}

TEST(RiskEngineTest, ScoreStaysWithinZeroAndOne) {
  // A negative weight sum squashes below 0 and is clamped.
  auto negative = NewEngine(Weights{.semantic = -1});
  // A semantic weight of −1 makes x = −1 × 1.25 = −1.25, and tanh(−1.875) is negative, so only the
  // clamp brings it to 0.
  EXPECT_EQ(ScoreOf(*negative, {.semantic_risk = 1, .server_trust_score = 0.5}), 0);

  // Huge sums saturate at exactly 1.
  auto heavy = NewEngine(Weights{.rule = 1000});
  // Ten critical matches cap the rule part at 1, so x is 1000; exp(−3000) underflows to 0 and the
  // logistic form gives exactly 1.
  EXPECT_EQ(ScoreOf(*heavy, {.rule_match_count = 10, .max_rule_severity = "critical", .server_trust_score = 1}), 1);
  auto infinite = NewEngine(Weights{.rule = std::numeric_limits<double>::infinity()});
  // Here x is +∞ and exp(−∞) is 0, so the score is exactly 1.
  EXPECT_EQ(ScoreOf(*infinite, {.rule_match_count = 1, .max_rule_severity = "low", .server_trust_score = 1}), 1);

  // The call-frequency weight plays no part either.
  auto frequency = NewEngine(Weights{.call_frequency = 1});
  // Both the weight and the signal for call frequency are set, yet the score stays 0 because Score
  // reads neither.
  EXPECT_EQ(ScoreOf(*frequency, {.call_frequency = 50, .server_trust_score = 1}), 0);
}

TEST(RiskEngineTest, EngineKeepsItsOwnWeights) {
  Weights w = kDefaultWeights;
  auto engine = NewEngine(w);
  // The engine holds its own copy of the weights, so this change has no effect: 0.6 × 0.2 × 1.25 =
  // 0.15, and tanh(0.225) rounds to 0.22.
  w.semantic = 0;
  EXPECT_EQ(ScoreOf(*engine, {.semantic_risk = 0.6, .server_trust_score = 0.5}), 22 / 100.0);
}

// Each threshold is tried at its own value and at the next double below it, which shows that every
// lower bound is inclusive. −1 and NaN fail all comparisons and fall to "info".
TEST(RiskEngineTest, SeverityBands) {
  auto engine = NewEngine(kDefaultWeights);
  struct Case {
    double score;
    const char* want;
  } cases[] = {
      {1, "critical"},
      {0.85, "critical"},
      {std::nextafter(0.85, 0.0), "high"},
      {0.65, "high"},
      {std::nextafter(0.65, 0.0), "medium"},
      {0.40, "medium"},
      {std::nextafter(0.40, 0.0), "low"},
      {0.20, "low"},
      {std::nextafter(0.20, 0.0), "info"},
      {0, "info"},
      {-1, "info"},
      {std::numeric_limits<double>::quiet_NaN(), "info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine->Severity(c.score), c.want) << c.score;
  }
}

}  // namespace
}  // namespace orvel::risk
