/*
 * Tests the pure rule helpers: the environment switches that gate production mode and built-in
 * overrides, ValidateRule's full list of problems, the fixed JSON form a Rule writes, reading a
 * Rule back from JSON, and ValueText's printing of condition values. The helpers Env, Valid and
 * Cond build the inputs. Each test changes a single field of an otherwise valid rule, so the
 * expected list names only that problem.
 */
#include "internal/policy/rules/rule.h"

#include <gtest/gtest.h>

#include <map>

namespace orvel::rules {
namespace {

// Every case names both variables, so a blank entry here means a variable that is set to an empty
// value.
EnvLookup Env(const std::map<std::string, std::string>& vars) { return base::MapEnv({vars.begin(), vars.end()}); }

// The smallest rule that ValidateRule accepts with no scope keys, as the "valid" case shows. It
// sets an id, the decision "deny" and the severity "high".
Rule Valid(std::string id = "r1") {
  Rule r;
  r.id = std::move(id);
  r.action.decision = "deny";
  r.severity = "high";
  return r;
}

// The field is always "f", so only the operator and the operand vary. Problems are reported by
// index path, never by field.
Condition Cond(std::string op, base::Json value) {
  return Condition{.field = "f", .op = std::move(op), .value = std::move(value)};
}

// From the cases: the environment name is trimmed and compared without case, and must be the whole
// word ("prod" is not production). The override needs "true" in any case after trimming; "yes" and
// "1" do not count. The override is refused in production even when it is set to true.
TEST(RuleEnvTest, ProductionAndOverrideSwitches) {
  struct Case {
    const char* env;
    const char* override_value;
    bool production;
    bool override_allowed;
  } cases[] = {
      {"", "", false, false},        {"production", "true", true, false},    {"  PRODUCTION \t", "TRUE", true, false},
      {"prod", "true", false, true}, {"development", " True ", false, true}, {"", "yes", false, false},
      {"", "1", false, false},
  };
  for (const auto& c : cases) {
    auto env = Env({{"ORVEL_ENV", c.env}, {"ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE", c.override_value}});
    EXPECT_EQ(IsProduction(env), c.production) << '"' << c.env << '"';
    EXPECT_EQ(BuiltinOverrideAllowed(env), c.override_allowed) << '"' << c.env << "\" " << c.override_value;
  }
}

// ValidateRule returns every problem in a fixed order, not only the first. A rule with a blank id
// is labelled by its index ("rule at index 3"). Any other rule is labelled by its quoted id, with
// quotes escaped as in r\"1.
TEST(ValidateRuleTest, ReportsEveryProblemInCheckOrder) {
  const auto no_env = Env({});
  const auto allow = Env({{"ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE", "true"}});
  const auto prod_allow = Env({{"ORVEL_ENV", "PRODUCTION "}, {"ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE", "TRUE"}});

  // An id of spaces counts as missing. An empty severity is reported as the invalid value ""
  // rather than as required. A priority of -1 fails the non-negative check.
  Rule blank;
  blank.id = "  ";
  blank.priority = -1;
  // The quote in the id shows the escaping in the label. "High" and "block" fail because the
  // allowed values are matched with case.
  Rule bad_values = Valid("r\"1");
  bad_values.severity = "High";
  bad_values.action.decision = "block";
  // The scope lists are left empty. The case passes true for both presence flags, so the keys
  // count as given but empty, which is the error.
  Rule empty_scope = Valid();
  // The expected list shows which operands are accepted. A string "a+" and an empty array pass for
  // regex_any. A non-string regex fails. A mixed array fails as a whole at conditions[4]. A bad
  // pattern inside an any_of array is reported at its element, value[1]. An empty op is
  // "required", and an unknown op is an invalid value.
  Rule regexes = Valid();
  regexes.conditions = {Cond("regex", 5), Cond("regex", "(abc"), Cond("regex_any", "a+"),
                        Cond("regex_any", base::Json::array()), Cond("regex_any", base::Json::array({"a", 1}))};
  regexes.any_of = {{Cond("eq", "x")},
                    {Cond("regex_any", base::Json::array({"ok", "[z"})), Cond("", nullptr), Cond("like", nullptr)}};
  // A rule may carry both conditions and any_of at once; the empty expectation shows this is not a
  // conflict.
  Rule both = Valid();
  both.conditions = {Cond("exists", nullptr)};
  both.any_of = {{Cond("contains", "x")}};

  struct Case {
    const char* name;
    const Rule& rule;
    bool has_methods;
    bool has_directions;
    const EnvLookup& env;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", Valid(), false, false, no_env, {}},
      {"blank everything",
       blank,
       false,
       false,
       no_env,
       {"rule at index 3: id: required", "rule at index 3: action.decision: required",
        "rule at index 3: severity: invalid value \"\"", "rule at index 3: priority: must be non-negative"}},
      {"reserved prefix",
       Valid("builtin-x"),
       false,
       false,
       no_env,
       {"rule \"builtin-x\": id: reserved prefix \"builtin-\" requires ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE=true "
        "outside production"}},
      {"reserved prefix with override", Valid("builtin-x"), false, false, allow, {}},
      {"capital B is not reserved", Valid("Builtin-x"), false, false, no_env, {}},
      {"override refused in production",
       Valid("builtin-x"),
       false,
       false,
       prod_allow,
       {"rule \"builtin-x\": id: reserved prefix \"builtin-\" requires ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE=true "
        "outside production"}},
      {"values are case-sensitive",
       bad_values,
       false,
       false,
       no_env,
       {R"(rule "r\"1": action.decision: invalid value "block")", R"(rule "r\"1": severity: invalid value "High")"}},
      {"scope keys present but empty",
       empty_scope,
       true,
       true,
       no_env,
       {"rule \"r1\": scope.methods: must be non-empty when present",
        "rule \"r1\": scope.directions: must be non-empty when present"}},
      {"regex operands",
       regexes,
       false,
       false,
       no_env,
       {"rule \"r1\": conditions[0].value: regex value must be string",
        "rule \"r1\": conditions[1].value: invalid regex pattern \"(abc\": missing ): (abc",
        "rule \"r1\": conditions[4].value: regex_any value must be string or []string",
        "rule \"r1\": any_of[1][0].value[1]: invalid regex_any pattern \"[z\": missing ]: [z",
        "rule \"r1\": any_of[1][1].op: required", "rule \"r1\": any_of[1][2].op: invalid value \"like\""}},
      {"conditions and any_of together", both, false, false, no_env, {}},
  };
  // Every case passes 3 as the rule's index, which is why index-labelled messages say "index 3".
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateRule(c.rule, 3, c.has_methods, c.has_directions, c.env), c.want) << c.name;
  }

  // Non-empty scope lists satisfy both presence flags.
  Rule scoped = Valid();
  scoped.scope.methods = {"tools/call"};
  scoped.scope.directions = {"both"};
  EXPECT_TRUE(ValidateRule(scoped, 0, true, true, no_env).empty());
}

TEST(RuleJsonTest, WritesTheSharedForm) {
  Rule r = Valid("r1");
  r.name = "n";
  r.enabled = true;
  r.priority = 7;
  r.scope.methods = {"tools/call"};
  r.conditions = {Condition{.field = "result.text", .op = "gt", .value = 1000000, .negate = true},
                  Condition{.field = "x", .op = "exists"}};
  r.action.redactions = {{"result.text", "a<b", "${1}x"}};
  r.action.annotations = {{"z", "1"}, {"a", "2"}};
  r.tags = {"t"};
  r.source = "yaml";
  EXPECT_EQ(*base::ToJson(r),
            R"({"id":"r1","name":"n","description":"","enabled":true,"priority":7,"scope":{"methods":["tools/call"]},)"
            R"("conditions":[{"field":"result.text","op":"gt","value":1000000,"negate":true},)"
            R"({"field":"x","op":"exists","value":null}],"action":{"decision":"deny","redactions":)"
            R"([{"field_path":"result.text","pattern":"a\u003cb","replacement":"${1}x"}],)"
            R"("annotations":{"a":"2","z":"1"}},"severity":"high","tags":["t"],"source":"yaml"})");

  // A default rule shows which keys are optional. "any_of" is written only when non-empty, and the
  // empty inner group still prints as [[]]. Empty tags, source, redactions and annotations are
  // dropped. "scope", "conditions", "enabled" and "priority" are always written.
  Rule bare;
  bare.any_of = {{}};
  EXPECT_EQ(*base::ToJson(bare),
            R"({"id":"","name":"","description":"","enabled":false,"priority":0,"scope":{},"conditions":[],)"
            R"("any_of":[[]],"action":{"decision":""},"severity":""})");
}

// Keys are matched without case ("ID", "Enabled"). Numbers inside a condition value read as
// floats, so 1000000 prints as 1e+06. Nested objects are kept.
TEST(RuleJsonTest, ReadsWithFloatNumbersAndAnyCaseKeys) {
  auto j = base::ParseJson(
      R"({"ID":"r1","Enabled":true,"priority":5,"scope":{"tenant_ids":["t"]},)"
      R"("conditions":[{"field":"f","op":"eq","value":[1000000,{"n":2}],"negate":true}],)"
      R"("any_of":[[{"op":"exists"}]],"action":{"decision":"deny","annotations":{"k":"v"}},"severity":"low"})");
  ASSERT_TRUE(j.ok());
  auto r = Rule::FromJson(*j);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id, "r1");
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->priority, 5);
  EXPECT_EQ(r->scope.tenant_ids, std::vector<std::string>{"t"});
  ASSERT_EQ(r->conditions.size(), 1u);
  EXPECT_TRUE(r->conditions[0].value[0].is_number_float());
  EXPECT_EQ(ValueText(r->conditions[0].value), "[1e+06 map[n:2]]");
  EXPECT_TRUE(r->conditions[0].negate);
  ASSERT_EQ(r->any_of.size(), 1u);
  EXPECT_EQ(r->any_of[0][0].op, "exists");
  EXPECT_EQ(r->action.annotations.at("k"), "v");

  // A type mismatch fails the whole read. The message names the field and its target type.
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"priority":"high"})", "json: cannot unmarshal string into field priority of type int64"},
      {R"({"scope":[]})", "json: cannot unmarshal array into Go value of type rules.RuleScope"},
      {R"({"conditions":{}})", "json: cannot unmarshal object into Go value of type []rules.Condition"},
      {R"({"action":{"annotations":{"k":1}}})", "json: cannot unmarshal number into Go value of type string"},
  };
  for (const auto& b : bad) {
    auto parsed = base::ParseJson(b.json);
    ASSERT_TRUE(parsed.ok());
    auto got = Rule::FromJson(*parsed);
    ASSERT_FALSE(got.ok()) << b.json;
    EXPECT_EQ(got.error().message(), b.want);
  }
}

// From the cases: strings print bare and integers in decimal. Floats take the short form with an
// exponent for 1e6 and 0.00001, and null prints as <nil>. Arrays are space-separated in brackets,
// and objects print as map[...] with keys sorted.
TEST(ValueTextTest, FormsOfEveryKind) {
  struct Case {
    base::Json value;
    const char* want;
  } cases[] = {
      {"text", "text"},
      {int64_t{1000000}, "1000000"},
      {1e6, "1e+06"},
      {9.5, "9.5"},
      {0.00001, "1e-05"},
      {true, "true"},
      {nullptr, "<nil>"},
      {base::Json::array({"a", 1, false, base::Json::array({2.5})}), "[a 1 false [2.5]]"},
      {base::Json::object({{"b", 1}, {"a", "x"}}), "map[a:x b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace orvel::rules
