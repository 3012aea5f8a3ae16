/*
 * Tests ParsePack and LoadPack: decoding of every rule key with its YAML typing, the exact
 * messages for decode, validation and parse failures, refusal of hostile documents, YAML boolean
 * and integer spellings, and file reads. Each case checks both the rules kept and the full error
 * text.
 */
#include "internal/policy/rules/pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir.h"

namespace orvel::rules {
namespace {

// With an empty environment, no override variable is set, so the reserved-prefix case has to fail.
const EnvLookup kNoEnv = base::MapEnv({});

TEST(PackTest, DecodesEveryKeyWithYamlTyping) {
  // Unknown keys at the top and inside the rule are ignored, and `source: db` is replaced by
  // "yaml".
  auto pack = ParsePack(R"(
other: ignored
rules:
  - id: r1
    name: Secrets
    description: text
    enabled: true
    priority: 30
    unknown_key: ignored
    source: db
    scope:
      methods: [tools/call]
      directions: [both]
      server_ids: [s1]
      tenant_ids: [t1]
    conditions:
      - {field: a, op: eq, value: 1000000}
      - {field: b, op: gt, value: 2.5, negate: true}
      - {field: c, op: eq, value: true}
      - {field: d, op: eq, value: "123"}
      - {field: e, op: in, value: [x, 2, null]}
      - {field: f, op: exists}
      - {field: g, op: eq, value: {k: 1}}
      - {field: h, op: eq, value: ~}
    any_of:
      - [{field: x, op: exists}]
    action:
      decision: redact
      redactions:
        - {fieldpath: result.text, pattern: "a+", replacement: "[X]"}
        - {field_path: ignored, pattern: "b"}
      annotations: {owner: sec, n: 5}
    severity: critical
    tags: [one, two]
  - id: r2
    action: {decision: allow}
    severity: info
)",
                        "p.yaml", kNoEnv);
  ASSERT_TRUE(pack.error.ok()) << pack.error.message();
  ASSERT_EQ(pack.rules.size(), 2u);
  const Rule& r = pack.rules[0];
  EXPECT_EQ(r.id, "r1");
  EXPECT_EQ(r.name, "Secrets");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.priority, 30);
  EXPECT_EQ(r.source, "yaml");
  EXPECT_EQ(r.scope.directions, std::vector<std::string>{"both"});
  EXPECT_EQ(r.scope.tenant_ids, std::vector<std::string>{"t1"});
  ASSERT_EQ(r.conditions.size(), 8u);
  EXPECT_TRUE(r.conditions[0].value.is_number_integer());
  // 1000000 stays an integer, not a float.
  EXPECT_EQ(ValueText(r.conditions[0].value), "1000000");
  EXPECT_TRUE(r.conditions[1].value.is_number_float());
  EXPECT_TRUE(r.conditions[1].negate);
  EXPECT_TRUE(r.conditions[2].value.is_boolean());
  EXPECT_TRUE(r.conditions[3].value.is_string());
  EXPECT_EQ(ValueText(r.conditions[4].value), "[x 2 <nil>]");
  // Condition "f" has no value key, so its value keeps the default null.
  EXPECT_TRUE(r.conditions[5].value.is_null());
  EXPECT_EQ(ValueText(r.conditions[6].value), "map[k:1]");
  EXPECT_TRUE(r.conditions[7].value.is_null());
  ASSERT_EQ(r.any_of.size(), 1u);
  // The second redaction uses the unrecognized key "field_path", so its field path stays empty,
  // and its missing replacement is empty too.
  EXPECT_EQ(r.action.redactions, (std::vector<types::Redaction>{{"result.text", "a+", "[X]"}, {"", "b", ""}}));
  // The plain number 5 becomes the text "5", because annotation values go through String.
  EXPECT_EQ(r.action.annotations, (std::map<std::string, std::string>{{"n", "5"}, {"owner", "sec"}}));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"one", "two"}));
  // Omitted keys take the empty value: disabled, priority 0.
  EXPECT_FALSE(pack.rules[1].enabled);
  EXPECT_EQ(pack.rules[1].priority, 0);
}

TEST(PackTest, FailuresAndTheirMessages) {
  struct Case {
    const char* name;
    const char* text;
    size_t kept;
    // An empty `want` matches the message of an error that is empty.
    const char* want;  // empty: no error
  } cases[] = {
      {"empty document", "", 0, ""},
      {"top level not a mapping", "- a\n- b\n", 0, ""},
      {"no rules key", "policies: []\n", 0, ""},
      {"empty rule list", "rules: []\n", 0, ""},
      {"rules is a mapping", "rules:\n  a: b\n", 0, R"(parse "p.yaml": rules must be a sequence)"},
      {"rules without value", "rules:\n", 0, R"(parse "p.yaml": rules must be a sequence)"},
      {"not yaml", "rules: [a\n", 0, R"(parse "p.yaml": yaml: line 2: end of sequence flow not found)"},
      {"one of three lacks a decision",
       "rules:\n"
       "  - {id: a, action: {decision: deny}, severity: high}\n"
       "  - {id: b, severity: high}\n"
       "  - {id: c, action: {decision: hide}, severity: low}\n",
       2, R"(validate "p.yaml": rule "b": action.decision: required)"},
      {"problems of several rules, one per line",
       "rules:\n"
       "  - {severity: high, action: {decision: deny}}\n"
       "  - {id: x, priority: -2, severity: high, action: {decision: deny}}\n",
       0,
       "validate \"p.yaml\": rule at index 0: id: required\n"
       "rule \"x\": priority: must be non-negative"},
      {"decode failure names the item",
       "rules:\n"
       "  - id: r9\n"
       "    priority: high\n"
       "    severity: high\n"
       "    action: {decision: deny}\n"
       "  - id: ok\n"
       "    tags: oops\n",
       0,
       "validate \"p.yaml\": rule \"r9\": decode: line 3: cannot unmarshal !!str `high` into int64\n"
       "rule \"ok\": decode: line 7: cannot unmarshal !!str `oops` into []string"},
      {"decode failure without an id", "rules:\n  - scope: [a]\n  - plain\n", 0,
       "validate \"p.yaml\": rule at index 0: decode: line 2: cannot unmarshal !!seq into rules.RuleScope\n"
       "rule at index 1: decode: line 3: cannot unmarshal !!str `plain` into rules.Rule"},
      {"scope.methods present and empty",
       "rules:\n"
       "  - {id: a, severity: high, action: {decision: deny}, scope: {methods: []}}\n"
       "  - {id: b, severity: high, action: {decision: deny}, scope: {methods: }}\n"
       "  - {id: c, severity: high, action: {decision: deny}, scope: {directions: [inbound]}}\n",
       1,
       "validate \"p.yaml\": rule \"a\": scope.methods: must be non-empty when present\n"
       "rule \"b\": scope.methods: must be non-empty when present"},
      {"numbers that JSON cannot hold",
       "rules:\n"
       "  - {id: a, severity: high, action: {decision: deny}, conditions: [{field: f, op: gt, value: .inf},"
       " {field: f, op: in, value: [x, {y: .nan}]}], any_of: [[{field: f, op: lt, value: -.Inf}]]}\n"
       "  - {id: b, severity: high, action: {decision: deny}, conditions: [{field: f, op: gt, value: 1e308}]}\n",
       1,
       "validate \"p.yaml\": rule \"a\": conditions[0].value: numbers must be finite\n"
       "rule \"a\": conditions[1].value: numbers must be finite\n"
       "rule \"a\": any_of[0][0].value: numbers must be finite"},
      {"reserved identifier",
       "rules:\n  - {id: builtin-003-response-secret, severity: high, action: {decision: deny}}\n", 0,
       "validate \"p.yaml\": rule \"builtin-003-response-secret\": id: reserved prefix \"builtin-\" requires "
       "ORVEL_RULES_ALLOW_BUILTIN_OVERRIDE=true outside production"},
  };
  for (const auto& c : cases) {
    auto pack = ParsePack(c.text, "p.yaml", kNoEnv);
    // Checks the rules kept and the exact message for each case, naming the case on a mismatch.
    EXPECT_EQ(pack.rules.size(), c.kept) << c.name;
    EXPECT_EQ(pack.error.message(), c.want) << c.name;
  }
}

TEST(PackTest, HostileOrAmbiguousDocumentsAreParseFailures) {
  // Eight levels of ten aliases each: 10^8 nodes once expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Each new anchor refers ten times to the previous one, so the expanded node count grows
    // tenfold per level.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // The rule list is empty, so only the node limit can make this document fail.
  bomb += "rules: []\n";
  // Left without its closing brace, so each case can append keys before closing it.
  const std::string rule = "{id: a, severity: high, action: {decision: deny}";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"alias inside its own anchor", "rules:\n  - " + rule + ", conditions: [{field: f, op: eq, value: &v [*v]}]}\n",
       R"(parse "p.yaml": yaml: nesting deeper than 64 levels)"},
      {"repeated aliases", bomb, R"(parse "p.yaml": yaml: document has more than 65536 nodes)"},
      {"two ids in a rule", "rules:\n  - id: a\n    id: b\n    severity: high\n    action: {decision: deny}\n",
       R"(parse "p.yaml": yaml: line 3: mapping key "id" already defined at line 2)"},
      {"two rule lists", "rules:\n  - " + rule + "}\nrules: []\n",
       R"(parse "p.yaml": yaml: line 3: mapping key "rules" already defined at line 1)"},
      {"not UTF-8", "rules:\n  - {id: a\x89, severity: high, action: {decision: deny}}\n",
       R"(parse "p.yaml": yaml: line 2: invalid UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pack = ParsePack(c.text, "p.yaml", kNoEnv);
    // These documents fail at parsing, so no rules are kept even when the items are valid.
    EXPECT_TRUE(pack.rules.empty());
    EXPECT_EQ(pack.error.message(), c.want);
  }
}

TEST(PackTest, BooleansAndIntegersAsYamlWritesThem) {
  // Plain `yes` is true and 0x10 is 16; quoted "true" is a string, so rule b fails to decode and
  // is dropped.
  auto pack = ParsePack(
      "rules:\n"
      "  - {id: a, enabled: yes, priority: 0x10, severity: high, action: {decision: deny}}\n"
      "  - {id: b, enabled: \"true\", severity: high, action: {decision: deny}}\n",
      "p.yaml", kNoEnv);
  ASSERT_EQ(pack.rules.size(), 1u);
  EXPECT_TRUE(pack.rules[0].enabled);
  EXPECT_EQ(pack.rules[0].priority, 16);
  EXPECT_EQ(pack.error.message(),
            "validate \"p.yaml\": rule \"b\": decode: line 3: cannot unmarshal !!str `true` into bool");
}

TEST(PackTest, ReadsFilesAndReportsReadFailures) {
  const base::testing::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  auto file = dir / "pack.yaml";
  std::ofstream(file) << "rules:\n  - {id: a, severity: high, action: {decision: deny}}\n";

  auto ok = LoadPack(file.string(), kNoEnv);
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.rules.size(), 1u);

  auto missing = (dir / "none.yaml").string();
  // Covers three read failures: a missing file, an empty path and a directory; each wraps the read
  // error with the quoted path.
  EXPECT_EQ(LoadPack(missing, kNoEnv).error.message(),
            "read \"" + missing + "\": open " + missing + ": no such file or directory");
  EXPECT_EQ(LoadPack("", kNoEnv).error.message(), "read \"\": open : no such file or directory");
  EXPECT_EQ(LoadPack(dir.string(), kNoEnv).error.message(),
            "read \"" + dir.string() + "\": read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvel::rules
