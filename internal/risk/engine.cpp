#include "internal/risk/engine.h"

#include <algorithm>
#include <cmath>

namespace orvel::risk {
namespace {

// The weight of the worst matched rule's severity; "info", empty and
// unknown texts weigh 0.1.
double SeverityWeight(std::string_view severity) {
  if (severity == types::kSeverityLow) return 0.3;
  if (severity == types::kSeverityMedium) return 0.5;
  if (severity == types::kSeverityHigh) return 0.8;
  if (severity == types::kSeverityCritical) return 1.0;
  return 0.1;
}

class EngineImpl final : public Engine {
 public:
  explicit EngineImpl(const Weights& weights) : w_(weights) {}

  // The order of the operations below fixes the last digits of the score.
  base::Result<double> Score(const base::Context& /*ctx*/, const Signals& s) const override {
    double rule = 0;
    if (s.rule_match_count > 0) {
      rule = std::min(static_cast<double>(s.rule_match_count) * SeverityWeight(s.max_rule_severity) * 0.3, 1.0);
    }
    double x = rule * w_.rule;
    x += w_.semantic * s.semantic_risk;
    x += w_.diff * s.diff_risk;
    x += w_.graph * s.graph_risk;
    if (s.is_first_seen || s.is_tool_new) x += w_.first_seen;
    if (s.server_trust_score < 1) x *= (1 - s.server_trust_score) * 0.5 + 1;
    if (s.data_sensitivity > 0) x += s.data_sensitivity * 0.1;

    // tanh(1.5x), written as the logistic form so the digits stay the same.
    double score = (1 / (std::exp(-3 * x) + 1)) * 2 - 1;
    if (score < 0) score = 0;
    if (score > 1) score = 1;
    return std::round(score * 100) / 100;
  }

  types::Severity Severity(double score) const override {
    if (score >= 0.85) return types::Severity(types::kSeverityCritical);
    if (score >= 0.65) return types::Severity(types::kSeverityHigh);
    if (score >= 0.40) return types::Severity(types::kSeverityMedium);
    if (score >= 0.20) return types::Severity(types::kSeverityLow);
    return types::Severity(types::kSeverityInfo);
  }

 private:
  const Weights w_;
};

}  // namespace

std::unique_ptr<Engine> NewEngine(const Weights& weights) { return std::make_unique<EngineImpl>(weights); }

}  // namespace orvel::risk
