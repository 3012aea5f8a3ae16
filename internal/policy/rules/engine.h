// The rule engine: one ordered rule list assembled from the database, the
// YAML packs and the built-in rules, evaluated against MCP messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/policy/rules/rule.h"
#include "internal/policy/rules/store.h"

namespace orvel::rules {

// Named text fields of one message ("tool.description", "tool.arguments",
// "result.text", "tool.schema_violation"); a missing field reads as "".
using FieldMap = std::map<std::string, std::string, std::less<>>;

// One MCP message, reduced to what rules look at.
struct EvalRequest {
  std::string method;     // "tools/list", "tools/call", ...
  std::string direction;  // "inbound" or "outbound"
  std::string tenant_id;
  std::string server_id;
  FieldMap fields;
};

struct RuleMatch {
  std::shared_ptr<const Rule> rule;  // the matching rule; installed rules never change
  bool matched = false;
  std::vector<std::string> evidence;  // non-empty evidence of the deciding conditions
};

// The outcome of one condition: whether it holds, and why.
struct ConditionOutcome {
  bool matched = false;
  std::string evidence;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Re-reads every source and installs the new list whole; on failure the
  // previous list stays.
  virtual base::Status Reload(const base::Context& ctx) = 0;

  // The matches of the enabled, in-scope rules in evaluation order; stops
  // after a "deny" or "quarantine" match. Never fails today; the result type
  // leaves room for sources that can.
  virtual base::Result<std::vector<RuleMatch>> Evaluate(const base::Context& ctx, const EvalRequest& req) const = 0;

  // One condition against a field value, negation included.
  virtual ConditionOutcome EvaluateCondition(const Condition& c, std::string_view field_value) const = 0;

  // True when an enabled rule asks for "require_approval".
  virtual bool HasApprovalCapableRules() const = 0;
  // The number of installed rules, disabled ones included.
  virtual size_t RuleCount() const = 0;
};

struct EngineOptions {
  base::Logger logger;
  EnvLookup env;  // empty: the process environment
};

// Builds the engine and runs the first reload; its error is returned and no
// engine is made. `store` may be null.
base::Result<std::unique_ptr<Engine>> NewEngineWithStore(const base::Context& ctx, std::vector<std::string> yaml_paths,
                                                         std::shared_ptr<Store> store, EngineOptions options = {});

// The pack paths of ORVEL_RULES_YAML_PATHS: split at every comma, nothing
// trimmed; none when the text is empty.
std::vector<std::string> SplitYamlPaths(std::string_view value);

}  // namespace orvel::rules
