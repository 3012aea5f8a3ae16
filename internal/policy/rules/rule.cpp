/*
 * Implements the rule record's JSON reading and writing, the text form of operands, and the
 * validation of rules read from packs. The FromJson readers nest: Rule reads scope, conditions,
 * any_of and action through ReadRecord, which defers to the RuleScope, ConditionsFromJson,
 * AnyOfFromJson and RuleAction readers. Each reader stops at the first error, and null input
 * yields an empty record. ValidateRule instead gathers every problem into a list in a fixed order.
 * It uses tables of known operators, decisions and severities, and for regex operators it
 * trial-compiles through CompileRegex. The environment switches are read through the passed lookup
 * at each call.
 */
#include "internal/policy/rules/rule.h"

#include <array>
#include <cmath>
#include <utility>

#include "internal/base/text.h"
#include "internal/policy/rules/regex.h"

namespace orvel::rules {
namespace {

// These sets are searched linearly by OneOf. Adding an operator means adding its constant here and
// raising the array size.
constexpr std::array<std::string_view, 12> kOps = {
    kOpEq,
    kOpGt,
    kOpLt,
    kOpIn,
    kOpRegex,
    kOpExists,
    kOpContains,
    kOpRegexAny,
    kOpPhraseMatch,
    kOpSecretPattern,
    kOpToolNameMatch,
    kOpSchemaViolation,
};
constexpr std::array<std::string_view, 7> kDecisions = {
    types::kDecisionAllow,           types::kDecisionMonitorOnly, types::kDecisionHide,       types::kDecisionRedact,
    types::kDecisionRequireApproval, types::kDecisionDeny,        types::kDecisionQuarantine,
};
constexpr std::array<std::string_view, 5> kSeverities = {
    types::kSeverityInfo, types::kSeverityLow, types::kSeverityMedium, types::kSeverityHigh, types::kSeverityCritical,
};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

// The expected type is written in Go spelling, e.g. "[]rules.Condition" when conditions is not an
// array.
base::Error TypeError(const base::Json& v, std::string_view type) {
  return base::UnmarshalError(v, "Go value of type " + std::string(type));
}

// Reads a record-valued member with `read`; missing or null leaves `out`.
template <typename T, typename F>
base::Status ReadRecord(const base::Json& obj, std::string_view name, T& out, F read) {
  const base::Json* v = base::Member(obj, name);
  // A missing or null member keeps the default already in `out`, so a rule without "scope" keeps
  // an empty scope.
  if (v == nullptr || v->is_null()) return {};
  auto r = read(*v);
  if (!r.ok()) return r.error();
  out = std::move(*r);
  return {};
}

void WriteConditions(base::JsonWriter& w, const std::vector<Condition>& list) {
  w.BeginArray();
  for (const auto& c : list) c.WriteJson(w);
  w.EndArray();
}

// The list reading of a regex_any operand: a text, or a list of texts.
bool PatternList(const base::Json& v, std::vector<std::string_view>& out) {
  if (v.is_string()) {
    // The views point into `v`, so `v` must outlive `out`.
    out.emplace_back(v.get_ref<const std::string&>());
    return true;
  }
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.emplace_back(e.get_ref<const std::string&>());
  }
  return true;
}

// True when a number anywhere in `v` is infinite or NaN (YAML's .inf and
// .nan), which the rule's JSON form cannot hold.
bool HoldsNonFinite(const base::Json& v) {
  // The walk uses an explicit stack instead of recursion. Only float numbers can be infinite or
  // NaN, so integers never match.
  std::vector<const base::Json*> stack{&v};
  while (!stack.empty()) {
    const base::Json* item = stack.back();
    stack.pop_back();
    if (item->is_number_float() && !std::isfinite(item->get<double>())) return true;
    if (item->is_structured()) {
      for (const auto& e : *item) stack.push_back(&e);
    }
  }
  return false;
}

void ValidateCondition(const Condition& c, const std::string& prefix, std::vector<std::string>& problems) {
  // Each failing check returns early, so a condition reports at most one problem. The exception is
  // regex_any, which reports one problem per bad pattern.
  if (c.op.empty()) {
    problems.push_back(prefix + ".op: required");
    return;
  }
  if (!IsKnownOp(c.op)) {
    problems.push_back(prefix + ".op: invalid value " + base::Quote(c.op));
    return;
  }
  // This is checked before the operator-specific checks, so a NaN operand is reported only for its
  // finiteness.
  if (HoldsNonFinite(c.value)) {
    problems.push_back(prefix + ".value: numbers must be finite");
    return;
  }
  if (c.op == kOpRegex) {
    if (!c.value.is_string()) {
      problems.push_back(prefix + ".value: regex value must be string");
      return;
    }
    const auto& pattern = c.value.get_ref<const std::string&>();
    // The pattern is compiled only to validate it; the compiled regex is discarded.
    if (auto re = CompileRegex(pattern); !re.ok()) {
      problems.push_back(prefix + ".value: invalid regex pattern " + base::Quote(pattern) + ": " +
                         re.error().message());
    }
  } else if (c.op == kOpRegexAny) {
    std::vector<std::string_view> patterns;
    if (!PatternList(c.value, patterns)) {
      problems.push_back(prefix + ".value: regex_any value must be string or []string");
      return;
    }
    // Indexes follow the list order; a single-string operand is reported as value[0].
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (auto re = CompileRegex(patterns[i]); !re.ok()) {
        problems.push_back(prefix + ".value[" + std::to_string(i) + "]: invalid regex_any pattern " +
                           base::Quote(patterns[i]) + ": " + re.error().message());
      }
    }
  }
}

}  // namespace

bool IsKnownOp(std::string_view op) { return OneOf(kOps, op); }

bool IsReservedID(std::string_view id) { return id.starts_with(kReservedPrefix); }

bool IsProduction(const EnvLookup& env) {
  // An unset variable reads as empty and so is not production; " Production " counts as
  // production.
  return base::EqualFold(base::TrimSpace(env(kEnvName).value_or("")), "production");
}

bool BuiltinOverrideAllowed(const EnvLookup& env) {
  // Production always wins: the override variable is not read there.
  if (IsProduction(env)) return false;
  return base::EqualFold(base::TrimSpace(env(kOverrideEnvName).value_or("")), "true");
}

// ---- JSON ----

void RuleScope::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  // Empty lists are left out, so an empty scope writes {}.
  w.FieldOmitEmpty("methods", methods);
  w.FieldOmitEmpty("directions", directions);
  w.FieldOmitEmpty("server_ids", server_ids);
  w.FieldOmitEmpty("tenant_ids", tenant_ids);
  w.EndObject();
}

base::Result<RuleScope> RuleScope::FromJson(const base::Json& j) {
  RuleScope s;
  // Null reads as an empty scope; any other value that is not an object fails with a type error.
  if (j.is_null()) return s;
  if (!j.is_object()) return TypeError(j, "rules.RuleScope");
  // Each list member is read into its field in turn, and the first bad member ends the read.
  for (auto [key, field] : {std::pair{"methods", &s.methods}, std::pair{"directions", &s.directions},
                            std::pair{"server_ids", &s.server_ids}, std::pair{"tenant_ids", &s.tenant_ids}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  return s;
}

void Condition::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("field", field);
  w.Field("op", op);
  // The operand is always written, even when null, while negate is left out when false.
  w.Key("value").Value(value);
  w.FieldOmitEmpty("negate", negate);
  w.EndObject();
}

base::Result<Condition> Condition::FromJson(const base::Json& j) {
  Condition c;
  if (j.is_null()) return c;
  if (!j.is_object()) return TypeError(j, "rules.Condition");
  if (auto st = base::ReadMember(j, "field", c.field); !st.ok()) return st.error();
  if (auto st = base::ReadMember(j, "op", c.op); !st.ok()) return st.error();
  // E.g. {"value":[1,2]} reads as [1.0, 2.0]; a missing value leaves the operand null.
  if (const base::Json* v = base::Member(j, "value")) c.value = FloatNumbers(*v);
  if (auto st = base::ReadMember(j, "negate", c.negate); !st.ok()) return st.error();
  return c;
}

void RuleAction::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("decision", decision);
  w.FieldOmitEmpty("redactions", redactions);
  w.FieldOmitEmpty("annotations", annotations);
  w.EndObject();
}

base::Result<RuleAction> RuleAction::FromJson(const base::Json& j) {
  RuleAction a;
  if (j.is_null()) return a;
  if (!j.is_object()) return TypeError(j, "rules.RuleAction");
  if (auto st = base::ReadMember(j, "decision", a.decision); !st.ok()) return st.error();
  if (auto st = types::ReadRedactions(j, a.redactions); !st.ok()) return st.error();
  // Missing or null annotations leave the map empty. A null entry becomes an empty string through
  // operator[], so {"k":null} yields k mapped to "".
  if (const base::Json* map = base::Member(j, "annotations"); map != nullptr && !map->is_null()) {
    if (!map->is_object()) return TypeError(*map, "map[string]string");
    for (const auto& [k, v] : map->items()) {
      if (v.is_null()) {
        a.annotations[k];
        continue;
      }
      if (!v.is_string()) return TypeError(v, "string");
      a.annotations[k] = v.get<std::string>();
    }
  }
  return a;
}

void Rule::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("name", name);
  w.Field("description", description);
  w.Field("enabled", enabled);
  w.Field("priority", priority);
  w.Field("scope", scope);
  w.Key("conditions");
  WriteConditions(w, conditions);
  // any_of is left out when empty, while conditions is always written, even as [].
  if (!any_of.empty()) {
    w.Key("any_of").BeginArray();
    for (const auto& group : any_of) WriteConditions(w, group);
    w.EndArray();
  }
  w.Field("action", action);
  w.Field("severity", severity);
  w.FieldOmitEmpty("tags", tags);
  w.FieldOmitEmpty("source", source);
  w.EndObject();
}

base::Result<Rule> Rule::FromJson(const base::Json& j) {
  Rule r;
  // Null reads as a default rule, whose enabled is false.
  if (j.is_null()) return r;
  if (!j.is_object()) return TypeError(j, "rules.Rule");
  for (auto [key, field] :
       {std::pair{"id", &r.id}, std::pair{"name", &r.name}, std::pair{"description", &r.description},
        std::pair{"severity", &r.severity}, std::pair{"source", &r.source}}) {
    if (auto st = base::ReadMember(j, key, *field); !st.ok()) return st.error();
  }
  if (auto st = base::ReadMember(j, "enabled", r.enabled); !st.ok()) return st.error();
  if (auto st = base::ReadMember(j, "priority", r.priority); !st.ok()) return st.error();
  if (auto st = base::ReadMember(j, "tags", r.tags); !st.ok()) return st.error();
  if (auto st = ReadRecord(j, "scope", r.scope, RuleScope::FromJson); !st.ok()) return st.error();
  if (auto st = ReadRecord(j, "conditions", r.conditions, ConditionsFromJson); !st.ok()) return st.error();
  if (auto st = ReadRecord(j, "any_of", r.any_of, AnyOfFromJson); !st.ok()) return st.error();
  if (auto st = ReadRecord(j, "action", r.action, RuleAction::FromJson); !st.ok()) return st.error();
  return r;
}

base::Result<std::vector<Condition>> ConditionsFromJson(const base::Json& j) {
  std::vector<Condition> out;
  if (j.is_null()) return out;
  // One failing element fails the whole list; an object in place of the list fails here with a
  // type error naming []rules.Condition.
  if (!j.is_array()) return TypeError(j, "[]rules.Condition");
  out.reserve(j.size());
  for (const auto& e : j) {
    auto c = Condition::FromJson(e);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

base::Result<std::vector<std::vector<Condition>>> AnyOfFromJson(const base::Json& j) {
  std::vector<std::vector<Condition>> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return TypeError(j, "[][]rules.Condition");
  out.reserve(j.size());
  for (const auto& e : j) {
    // Each group must itself be a list, so a group given as a bare condition object fails here.
    auto group = ConditionsFromJson(e);
    if (!group.ok()) return group.error();
    out.push_back(std::move(*group));
  }
  return out;
}

base::Json FloatNumbers(base::Json v) {
  // Integers and unsigned values become doubles, while strings, booleans and null pass through.
  // Arrays and objects are rewritten element by element in place.
  if (v.is_number_integer() || v.is_number_unsigned()) return base::Json(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (auto& e : v) e = FloatNumbers(std::move(e));
  }
  return v;
}

// ---- text form ----

void AppendValueText(std::string& out, const base::Json& v) {
  // E.g. [1,"a",true] renders as [1 a true] and {"k":[2]} as map[k:[2]]. Null and any other type
  // give <nil>.
  switch (v.type()) {
    case base::Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case base::Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case base::Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case base::Json::value_t::number_float: out += base::FormatFloat(v.get<double>()); return;
    case base::Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
    default: out += "<nil>"; return;
  }
}

std::string ValueText(const base::Json& v) {
  // A string is returned as it stands, without building the buffer.
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  AppendValueText(out, v);
  return out;
}

// ---- validation ----

std::string RuleRef(std::string_view id, int index) {
  // A blank or all-space id is referred to by position, e.g. "rule at index 2".
  if (base::TrimSpace(id).empty()) return "rule at index " + std::to_string(index);
  return "rule " + base::Quote(id);
}

std::vector<std::string> ValidateRule(const Rule& rule, int index, bool has_scope_methods, bool has_scope_directions,
                                      const EnvLookup& env) {
  std::vector<std::string> problems;
  const std::string ref = RuleRef(rule.id, index);
  // An id has at most one problem: it is blank, or it has the reserved prefix without the
  // override. The override is looked up only for reserved ids.
  if (base::TrimSpace(rule.id).empty()) {
    problems.push_back(ref + ": id: required");
  } else if (IsReservedID(rule.id) && !BuiltinOverrideAllowed(env)) {
    problems.push_back(ref + ": id: reserved prefix " + base::Quote(kReservedPrefix) + " requires " +
                       std::string(kOverrideEnvName) + "=true outside production");
  }
  if (rule.action.decision.empty()) {
    problems.push_back(ref + ": action.decision: required");
  } else if (!OneOf(kDecisions, rule.action.decision)) {
    problems.push_back(ref + ": action.decision: invalid value " + base::Quote(rule.action.decision));
  }
  // Unlike the decision, an empty severity has no "required" message; it is reported as an invalid
  // value.
  if (!OneOf(kSeverities, rule.severity)) {
    problems.push_back(ref + ": severity: invalid value " + base::Quote(rule.severity));
  }
  if (rule.priority < 0) problems.push_back(ref + ": priority: must be non-negative");
  // An omitted key means any; a key that was written with an empty list is reported.
  if (has_scope_methods && rule.scope.methods.empty()) {
    problems.push_back(ref + ": scope.methods: must be non-empty when present");
  }
  if (has_scope_directions && rule.scope.directions.empty()) {
    problems.push_back(ref + ": scope.directions: must be non-empty when present");
  }
  // Every condition is checked, even after earlier problems. The paths name each entry's place,
  // e.g. any_of[1][0], so each problem points to one condition.
  for (size_t i = 0; i < rule.conditions.size(); ++i) {
    ValidateCondition(rule.conditions[i], ref + ": conditions[" + std::to_string(i) + "]", problems);
  }
  for (size_t g = 0; g < rule.any_of.size(); ++g) {
    for (size_t i = 0; i < rule.any_of[g].size(); ++i) {
      ValidateCondition(rule.any_of[g][i], ref + ": any_of[" + std::to_string(g) + "][" + std::to_string(i) + "]",
                        problems);
    }
  }
  return problems;
}

}  // namespace orvel::rules
