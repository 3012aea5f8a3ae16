/*
 * Tests each format reader on well-formed and malformed text. YAML scalars stay text and nulls
 * stay null, and empty documents become empty mappings. Aliases expand but are bounded, JSON and
 * TOML keep their types, dotenv lines nest by dotted key, and each bad input is reported with the
 * expected message.
 */
#include "internal/config/source.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::config {
namespace {

using base::Json;

TEST(ParseYAMLConfigTest, ScalarsStayTextAndNullIsNull) {
  // Plain and quoted scalars alike come back as text, so "007", "true" and "1.50" are kept as
  // written. The forms ~, null and an empty value give null, while the quoted 'null' stays the
  // text "null". The alias *anchor is replaced by a copy of the anchored value.
  auto tree = ParseYAMLConfig(
      "a: 007\n"
      "b: true\n"
      "c: '45'\n"
      "d: ~\n"
      "e:\n"
      "f: null\n"
      "g: 'null'\n"
      "h: [x, 1.50, ~]\n"
      "i: {j: 30s}\n"
      "k: &anchor v\n"
      "l: *anchor\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  const Json want = Json::parse(R"({"a":"007","b":"true","c":"45","d":null,"e":null,"f":null,"g":"null",
      "h":["x","1.50",null],"i":{"j":"30s"},"k":"v","l":"v"})");
  EXPECT_EQ(*tree, want);
}

TEST(ParseYAMLConfigTest, EmptyDocumentIsAnEmptyMapping) {
  // All three convert to a null top level, which ParseYAMLConfig turns into {}.
  for (std::string_view text : {"", "# only a comment\n", "~\n"}) {
    auto tree = ParseYAMLConfig(text);
    ASSERT_TRUE(tree.ok()) << text;
    EXPECT_EQ(*tree, Json::object());
  }
}

TEST(ParseYAMLConfigTest, RefusesMalformedAndNonMappingDocuments) {
  // The unclosed flow sequence fails inside the reader. Only the "yaml: line " prefix of its
  // message is fixed here.
  auto bad = ParseYAMLConfig("a: [1, 2\nb: c\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("yaml: line ", 0), 0u) << bad.error().message();

  auto list = ParseYAMLConfig("- a\n- b\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "yaml: the top level is array, not a mapping");

  auto complex_key = ParseYAMLConfig("? [a, b]\n: c\n");
  ASSERT_FALSE(complex_key.ok());
  EXPECT_EQ(complex_key.error().message(), "yaml: line 1: mapping key is not a scalar");

  // Read by the same reader as the rule packs: a repeated key is no mapping.
  auto twice = ParseYAMLConfig("log:\n  level: info\n  level: debug\n");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), R"(yaml: line 3: mapping key "level" already defined at line 2)");
}

TEST(ParseYAMLConfigTest, AliasesAreBounded) {
  // Each level repeats the one before nine times: 9^6 nodes once expanded.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  // Level i is a list anchored &li that holds *l(i-1) nine times, so l6 alone expands to 9^6 =
  // 531441 scalars. That is far beyond the 65536-node limit the reader enforces.
  for (int i = 1; i <= 6; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  auto tree = ParseYAMLConfig(text);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().message(), "yaml: document has more than 65536 nodes");

  // An alias inside its own anchor's node makes a cycle.
  auto self = ParseYAMLConfig("a: &a [x, *a]\n");
  ASSERT_FALSE(self.ok());
  // The self-reference shows up as unbounded depth, which the 64-level nesting limit refuses
  // instead of looping.
  EXPECT_EQ(self.error().message(), "yaml: nesting deeper than 64 levels");
}

TEST(ParseJSONConfigTest, KeepsTypesAndRefusesNonObjects) {
  // Unlike YAML, numbers, booleans and null keep their JSON types.
  auto tree = ParseJSONConfig(R"({"a": 5, "b": [true, "x"], "c": null})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*tree, Json::parse(R"({"a":5,"b":[true,"x"],"c":null})"));

  auto list = ParseJSONConfig("[1]");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "json: the top level is array, not a mapping");

  auto bad = ParseJSONConfig(R"({"a": })");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: invalid character '}' in JSON input");

  // Empty text is a parse error for JSON, whereas YAML and dotenv read it as an empty mapping.
  auto empty = ParseJSONConfig("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "json: unexpected end of JSON input");
}

TEST(ParseTOMLConfigTest, TablesArraysAndScalars) {
  // Covers a top-level key before any table, a dotted table header, an integer, a float, a
  // boolean, an array and a local date. The date comes back as its TOML text.
  auto tree = ParseTOMLConfig(
      "top = \"x\"\n"
      "[control_plane]\n"
      "timeout = \"10s\"\n"
      "insecure = false\n"
      "[control_plane.tls]\n"
      "enabled = true\n"
      "[database]\n"
      "max_conns = 7\n"
      "ratio = 1.5\n"
      "when = 2024-05-06\n"
      "[discovery]\n"
      "config_paths = [\"/a\", \"/b\"]\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  EXPECT_EQ(*tree, Json::parse(R"({"top":"x","control_plane":{"timeout":"10s","insecure":false,"tls":{"enabled":true}},
      "database":{"max_conns":7,"ratio":1.5,"when":"2024-05-06"},"discovery":{"config_paths":["/a","/b"]}})"));
}

TEST(ParseTOMLConfigTest, MalformedTextNamesTheLine) {
  auto bad = ParseTOMLConfig("a = 1\nb = = 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("toml: line 2, column ", 0), 0u) << bad.error().message();
}

TEST(ParseDotenvConfigTest, LinesBecomeNestedKeys) {
  // One input covers comments, blank lines, CRLF, export, mixed-case keys, both quote styles,
  // inline comments, escapes and an empty value. The second tenant_id line replaces the first.
  auto tree = ParseDotenvConfig(
      "# a comment\n"
      "\n"
      "TENANT_ID=t-1\r\n"
      "export control_plane.address = 10.0.0.1:9090\n"
      "Control_Plane.TLS.Enabled=true\n"
      "agent_name=\"two words # kept\" # comment\n"
      "telemetry.service_name='a \\n # b'\n"
      "telemetry.log_level=debug # trailing comment\n"
      "semantic.model=a#b\n"
      "semantic.endpoint=\"line\\none \\\"q\\\"\"\n"
      "discovery.config_paths=/a,/b\n"
      "database.url=\n"
      "tenant_id=t-2\n");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  // Dotenv values stay text even when they look boolean ("true") or like a list ("/a,/b"), which
  // remains a single string.
  EXPECT_EQ(*tree, Json::parse(R"({
      "tenant_id":"t-2",
      "control_plane":{"address":"10.0.0.1:9090","tls":{"enabled":"true"}},
      "agent_name":"two words # kept",
      "telemetry":{"service_name":"a \\n # b","log_level":"debug"},
      "semantic":{"model":"a#b","endpoint":"line\none \"q\""},
      "discovery":{"config_paths":"/a,/b"},
      "database":{"url":""}})"));
}

TEST(ParseDotenvConfigTest, MalformedLinesNameTheLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The last two cases check the conflict rules in both orders: a value cannot gain children, and
  // a mapping cannot become a value.
  const Case cases[] = {
      {"a=1\njust words\n", "dotenv: line 2: expected KEY=VALUE"},
      {"=1\n", "dotenv: line 1: missing key before \"=\""},
      {"a..b=1\n", "dotenv: line 1: empty part in key \"a..b\""},
      {"a=\"open\n", "dotenv: line 1: unterminated double-quoted value"},
      {"a='open\n", "dotenv: line 1: unterminated single-quoted value"},
      {"a=\"x\" y\n", "dotenv: line 1: unexpected text after the closing quote"},
      {"a=1\na.b=2\n", "dotenv: line 2: key \"a.b\" lies under a key that holds a value"},
      {"a.b=1\na=2\n", "dotenv: line 2: key \"a\" also names a mapping"},
  };
  for (const auto& c : cases) {
    auto tree = ParseDotenvConfig(c.text);
    ASSERT_FALSE(tree.ok()) << c.text;
    EXPECT_EQ(tree.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvel::config
