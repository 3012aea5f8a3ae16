// The rule record: for messages of a scope, when conditions hold, take an
// action with a severity. Its JSON form is the one the `rules` table's JSON
// columns, the rule endpoints and policy snapshots share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "pkg/types/verdict.h"

namespace orvel::rules {

// The twelve condition operators, compared exactly.
using ConditionOp = std::string;
inline constexpr std::string_view kOpEq = "eq";
inline constexpr std::string_view kOpGt = "gt";
inline constexpr std::string_view kOpLt = "lt";
inline constexpr std::string_view kOpIn = "in";
inline constexpr std::string_view kOpRegex = "regex";
inline constexpr std::string_view kOpExists = "exists";
inline constexpr std::string_view kOpContains = "contains";
inline constexpr std::string_view kOpRegexAny = "regex_any";
inline constexpr std::string_view kOpPhraseMatch = "phrase_match";
inline constexpr std::string_view kOpSecretPattern = "secret_pattern";
inline constexpr std::string_view kOpToolNameMatch = "tool_name_match";
inline constexpr std::string_view kOpSchemaViolation = "schema_violation";

bool IsKnownOp(std::string_view op);

// Identifiers beginning with this prefix belong to the built-in rules.
inline constexpr std::string_view kReservedPrefix = "builtin-";
inline constexpr std::string_view kEnvName = "ORVEL_ENV";
inline constexpr std::string_view kOverrideEnvName = "ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE";

bool IsReservedID(std::string_view id);

// The switches below are read through an environment lookup afresh at
// every use.
using base::EnvLookup;
using base::ProcessEnv;

// True when ORVEL_ENV, trimmed, is "production" in any letter case.
bool IsProduction(const EnvLookup& env);
// True outside production when ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE, trimmed,
// is "true" in any letter case.
bool BuiltinOverrideAllowed(const EnvLookup& env);

// Which messages a rule looks at; an empty list admits anything.
struct RuleScope {
  std::vector<std::string> methods;
  std::vector<std::string> directions;  // "inbound", "outbound"; "both" admits either
  std::vector<std::string> server_ids;
  std::vector<std::string> tenant_ids;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<RuleScope> FromJson(const base::Json& j);
  friend bool operator==(const RuleScope&, const RuleScope&) = default;
};

struct Condition {
  std::string field;
  ConditionOp op;
  // The operand: null when absent. Decoded from JSON its numbers are
  // floating point; decoded from YAML integers stay integers.
  base::Json value;
  bool negate = false;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Condition> FromJson(const base::Json& j);
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct RuleAction {
  types::Decision decision;
  std::vector<types::Redaction> redactions;
  std::map<std::string, std::string> annotations;

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<RuleAction> FromJson(const base::Json& j);
  friend bool operator==(const RuleAction&, const RuleAction&) = default;
};

struct Rule {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  int64_t priority = 0;
  RuleScope scope;
  std::vector<Condition> conditions;
  std::vector<std::vector<Condition>> any_of;  // used only when `conditions` is empty
  RuleAction action;
  types::Severity severity;
  std::vector<std::string> tags;
  std::string source;  // "builtin", "yaml" or "db"

  void WriteJson(base::JsonWriter& w) const;
  static base::Result<Rule> FromJson(const base::Json& j);
  friend bool operator==(const Rule&, const Rule&) = default;
};

// JSON readers for the list-valued columns of the `rules` table.
base::Result<std::vector<Condition>> ConditionsFromJson(const base::Json& j);
base::Result<std::vector<std::vector<Condition>>> AnyOfFromJson(const base::Json& j);

// Converts every number of a decoded JSON value to floating point, as a
// free-form JSON operand holds them.
base::Json FloatNumbers(base::Json v);

// The text form of an operand: a text as it stands, numbers in their %v form
// (floats as 1e+06), booleans, "<nil>" for absent, lists as "[a b]", maps as
// "map[k:v]".
std::string ValueText(const base::Json& v);
void AppendValueText(std::string& out, const base::Json& v);

// All problems of a rule read from a YAML pack, in the fixed check order;
// empty when the rule is valid. `index` is its position in the pack; the two
// flags tell whether the pack wrote the keys scope.methods and
// scope.directions.
std::vector<std::string> ValidateRule(const Rule& rule, int index, bool has_scope_methods, bool has_scope_directions,
                                      const EnvLookup& env);

// "rule %q" with the identifier, or "rule at index %d" when it is blank.
std::string RuleRef(std::string_view id, int index);

}  // namespace orvel::rules
