// The policy engine: turns one decision request about an MCP message into a
// verdict from the rule matches, the risk score, the semantic labels and the
// call-graph evidence. It judges only; it applies no redaction itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/diff/signal.h"
#include "internal/graph/signal.h"
#include "internal/policy/rules/engine.h"
#include "internal/risk/engine.h"
#include "internal/semantic/classifier.h"
#include "pkg/types/verdict.h"

namespace orvel::policy {

// Everything known about one MCP message.
struct DecisionRequest {
  types::VerdictContext verdict_ctx;
  rules::FieldMap fields;  // the message's named fields for rule evaluation
  // Matches the caller already computed. Absent: the engine evaluates the
  // rules; present but empty: nothing matched.
  std::optional<std::vector<rules::RuleMatch>> rule_matches;
  std::optional<diff::Signal> diff_signal;
  std::optional<graph::Signal> graph_signal;
  std::optional<semantic::Classification> semantic_result;
  bool is_dry_run = false;            // judge without enforcing
  bool is_monitor_only_mode = false;  // the same effect as is_dry_run
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The verdict on `request`. Never fails as built; the error is there for
  // engines that may. The request is taken by value so that its fields move
  // into rule evaluation.
  virtual base::Result<types::Verdict> Decide(const base::Context& ctx, DecisionRequest request) const = 0;
};

// A policy engine over a rule engine (may be null: requests without a match
// list then count as matching nothing), a risk engine (required) and a
// semantic classifier (held for callers; Decide takes ready results).
std::unique_ptr<Engine> NewEngine(std::shared_ptr<const rules::Engine> rules, std::shared_ptr<const risk::Engine> risk,
                                  std::shared_ptr<const semantic::Classifier> classifier, base::Logger logger = {});

// Assembles a verdict from rule matches (in evaluation order), the severity
// band of the risk score, the semantic label names, the dry-run flag and the
// risk score. A match marked matched without its rule is refused
// ("policy: rule match 2 has no rule"); Decide refuses such a given list the
// same way.
base::Result<types::Verdict> BuildVerdict(const std::vector<rules::RuleMatch>& matches, std::string_view severity,
                                          std::vector<std::string> labels, bool dry_run, double risk_score);

}  // namespace orvel::policy
