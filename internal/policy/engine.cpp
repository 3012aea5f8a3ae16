#include "internal/policy/engine.h"

#include <cassert>
#include <iterator>
#include <utility>

namespace orvel::policy {
namespace {

// A match list built by a caller may lack a rule where the rule engine's
// never does; such an entry is refused before anything reads its rule.
base::Status CheckMatches(const std::vector<rules::RuleMatch>& matches) {
  for (size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].matched && matches[i].rule == nullptr) {
      return base::Error::New("policy: rule match " + std::to_string(i) + " has no rule");
    }
  }
  return {};
}

// The trust given to every server until servers carry a trust of their own.
constexpr double kServerTrustScore = 0.5;
// A call-graph contribution from which an allowed message is only monitored.
constexpr double kGraphMonitorThreshold = 0.4;

constexpr std::string_view kDryRunReason = "dry-run mode: would have ";

class EngineImpl final : public Engine {
 public:
  EngineImpl(std::shared_ptr<const rules::Engine> rules, std::shared_ptr<const risk::Engine> risk,
             std::shared_ptr<const semantic::Classifier> classifier, base::Logger logger)
      : rules_(std::move(rules)),
        risk_(std::move(risk)),
        classifier_(std::move(classifier)),
        logger_(std::move(logger)) {}

  base::Result<types::Verdict> Decide(const base::Context& ctx, DecisionRequest req) const override {
    std::vector<rules::RuleMatch> matches;
    if (req.rule_matches) {
      matches = std::move(*req.rule_matches);
    } else if (rules_) {
      rules::EvalRequest eval{.method = req.verdict_ctx.method,
                              .direction = req.verdict_ctx.direction,
                              .tenant_id = req.verdict_ctx.tenant_id,
                              .server_id = req.verdict_ctx.server_id,
                              .fields = std::move(req.fields)};
      auto evaluated = rules_->Evaluate(ctx, eval);
      if (evaluated.ok()) {
        matches = std::move(*evaluated);
      } else {
        logger_.Warn("policy: rule evaluation error", {{"error", evaluated.error()}});
      }
    }

    if (base::Status st = CheckMatches(matches); !st.ok()) return st.error();

    risk::Signals signals{.rule_match_count = static_cast<int>(matches.size()),
                          .server_trust_score = kServerTrustScore};
    if (req.diff_signal) {
      signals.diff_risk = req.diff_signal->risk_contribution;
      signals.is_first_seen = req.diff_signal->is_first_seen;
      signals.is_tool_new = !req.diff_signal->tool_is_new.empty();
    }
    if (req.graph_signal) signals.graph_risk = req.graph_signal->risk_contribution;
    if (req.semantic_result) signals.semantic_risk = req.semantic_result->risk_score;
    int max_rank = types::SeverityRank(signals.max_rule_severity);
    for (const auto& m : matches) {
      if (!m.matched) continue;
      if (int rank = types::SeverityRank(m.rule->severity); rank > max_rank) {
        signals.max_rule_severity = m.rule->severity;
        max_rank = rank;
      }
    }

    auto scored = risk_->Score(ctx, signals);
    if (!scored.ok()) logger_.Warn("policy: risk scoring error", {{"error", scored.error()}});
    const double score = scored.value_or(0);
    const types::Severity severity = risk_->Severity(score);

    std::vector<std::string> labels;
    if (req.semantic_result) labels = req.semantic_result->LabelNames();

    const bool dry_run = req.is_dry_run || req.is_monitor_only_mode;
    auto built = BuildVerdict(matches, severity, std::move(labels), dry_run, score);
    if (!built.ok()) return built.error();
    types::Verdict& v = *built;

    if (req.graph_signal && !req.graph_signal->suspicious_paths.empty()) {
      graph::Signal& g = *req.graph_signal;
      v.reasons.insert(v.reasons.end(), std::make_move_iterator(g.suspicious_paths.begin()),
                       std::make_move_iterator(g.suspicious_paths.end()));
      if (v.decision == types::kDecisionAllow && g.risk_contribution >= kGraphMonitorThreshold) {
        v.decision = types::kDecisionMonitorOnly;
      }
      if (types::SeverityRank(severity) > types::SeverityRank(v.severity)) v.severity = severity;
    }

    if (logger_.Enabled(base::LogLevel::kDebug)) {
      logger_.Debug("policy: decision", {{"method", req.verdict_ctx.method},
                                         {"decision", v.decision},
                                         {"severity", v.severity},
                                         {"risk_score", v.risk_score},
                                         {"matched_rules", matches.size()}});
    }
    return v;
  }

 private:
  const std::shared_ptr<const rules::Engine> rules_;
  const std::shared_ptr<const risk::Engine> risk_;
  const std::shared_ptr<const semantic::Classifier> classifier_;  // held, not consulted by Decide
  const base::Logger logger_;
};

}  // namespace

std::unique_ptr<Engine> NewEngine(std::shared_ptr<const rules::Engine> rules, std::shared_ptr<const risk::Engine> risk,
                                  std::shared_ptr<const semantic::Classifier> classifier, base::Logger logger) {
  assert(risk && "the policy engine needs a risk engine");
  return std::make_unique<EngineImpl>(std::move(rules), std::move(risk), std::move(classifier), std::move(logger));
}

base::Result<types::Verdict> BuildVerdict(const std::vector<rules::RuleMatch>& matches, std::string_view severity,
                                          std::vector<std::string> labels, bool dry_run, double risk_score) {
  if (base::Status st = CheckMatches(matches); !st.ok()) return st.error();
  types::Verdict v{.decision = std::string(types::kDecisionAllow),
                   .severity = std::string(types::kSeverityInfo),
                   .semantic_labels = std::move(labels),
                   .confidence = 1,
                   .risk_score = risk_score};
  int decision_rank = types::DecisionRank(v.decision);
  int severity_rank = types::SeverityRank(v.severity);

  for (const auto& m : matches) {
    if (!m.matched) continue;
    const rules::Rule& rule = *m.rule;
    v.matched_rules.push_back(rule.id);

    std::string reason = rule.name;
    reason += ": ";
    for (size_t i = 0; i < m.evidence.size(); ++i) {
      if (i > 0) reason += "; ";
      reason += m.evidence[i];
    }
    v.reasons.push_back(std::move(reason));

    if (int rank = types::SeverityRank(rule.severity); rank > severity_rank) {
      v.severity = rule.severity;
      severity_rank = rank;
    }
    if (int rank = types::DecisionRank(rule.action.decision); rank > decision_rank) {
      v.decision = rule.action.decision;
      decision_rank = rank;
    }
    v.redactions.insert(v.redactions.end(), rule.action.redactions.begin(), rule.action.redactions.end());
    if (rule.action.decision == types::kDecisionRequireApproval) v.requires_approval = true;
  }

  if (matches.empty() && severity != types::kSeverityInfo) v.severity = std::string(severity);
  v.incident_candidate = types::SeverityRank(v.severity) >= types::SeverityRank(types::kSeverityHigh);

  if (dry_run && v.decision != types::kDecisionAllow) {
    v.reasons.push_back(std::string(kDryRunReason) + v.decision);
    v.decision = std::string(types::kDecisionMonitorOnly);
  }
  return v;
}

}  // namespace orvel::policy
