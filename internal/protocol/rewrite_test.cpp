/*
 * Tests the rebuilding of a response body after a list of modifications, each a type, a dotted
 * path and a value, and checks the registry of protocol adapters. Each rebuild either yields the
 * body written anew, compact and with sorted keys, or fails with an error message that names the
 * protocol, the modification type and its path. Unchanged input comes back byte for byte only when
 * the modification list is empty.
 */
#include "internal/protocol/rewrite.h"

#include <gtest/gtest.h>

#include "internal/protocol/openai.h"

namespace orvel::protocol {
namespace {

using base::Json;

TEST(RebuildTest, ModificationsByPath) {
  // The shared input: an array, a number, a string, a nested object and an array of objects cover
  // every kind of container a path can walk through.
  const std::string body = R"({"items":[1,2,3],"a":5,"s":"text","obj":{"k":"v"},"list":[{"x":1}]})";
  // One table row: the modifications applied in order, and either the expected body or the
  // expected error message.
  struct Case {
    std::vector<Modification> mods;
    std::string want;  // the new body, or the error text
    bool ok = true;
  };
  // Indexes are parsed loosely: "00" and "+2" are accepted, while "-1", "3" (past the end of three
  // items) and "x" are rejected. Redact creates a missing key, and removing a missing key is no
  // error.
  const Case cases[] = {
      {{{"remove", "items.1", {}}}, R"({"a":5,"items":[1,3],"list":[{"x":1}],"obj":{"k":"v"},"s":"text"})"},
      {{{"remove", "items.3", {}}}, R"(openai: remove items.3: invalid index "3")", false},
      {{{"remove", "items.-1", {}}}, R"(openai: remove items.-1: invalid index "-1")", false},
      {{{"remove", "nothing", {}}}, R"({"a":5,"items":[1,2,3],"list":[{"x":1}],"obj":{"k":"v"},"s":"text"})"},
      {{{"remove", "s.x", {}}}, "openai: remove s.x: cannot remove from string", false},
      {{{"remove", "list.00.x", {}}}, R"({"a":5,"items":[1,2,3],"list":[{}],"obj":{"k":"v"},"s":"text"})"},
      {{{"replace", "a.b", Json(1)}}, R"(openai: replace a.b: cannot traverse into number at "b")", false},
      {{{"replace", "s.x.y", Json(1)}}, R"(openai: replace s.x.y: cannot traverse into string at "x")", false},
      {{{"replace", "nope.x", Json(1)}}, R"(openai: replace nope.x: key "nope" not found)", false},
      {{{"replace", "items.+2", Json::array({true})}},
       R"({"a":5,"items":[1,2,[true]],"list":[{"x":1}],"obj":{"k":"v"},"s":"text"})"},
      {{{"replace", "items.x", Json(1)}}, R"(openai: replace items.x: invalid index "x")", false},
      {{{"redact", "obj.k", {}}, {"redact", "obj.new", {}}},
       R"({"a":5,"items":[1,2,3],"list":[{"x":1}],"obj":{"k":"[REDACTED]","new":"[REDACTED]"},"s":"text"})"},
      {{{"redact", "", {}}}, R"({"":"[REDACTED]","a":5,"items":[1,2,3],"list":[{"x":1}],"obj":{"k":"v"},"s":"text"})"},
      {{{"redact", "obj..k", {}}}, R"(openai: redact obj..k: key "" not found)", false},
      // Unknown types are skipped, but the body is still written anew.
      {{{"uppercase", "s", {}}}, R"({"a":5,"items":[1,2,3],"list":[{"x":1}],"obj":{"k":"v"},"s":"text"})"},
      // The first failure ends the rewrite.
      {{{"remove", "a", {}}, {"remove", "a.b", {}}}, R"(openai: remove a.b: key "a" not found)", false},
  };
  OpenAIProtocol openai;
  // Every row uses the same input body, so the rows do not affect one another.
  for (const Case& c : cases) {
    // Labels a failure with the first modification, because rows are not otherwise named.
    SCOPED_TRACE(c.mods.front().type + " " + c.mods.front().path);
    auto out = openai.RebuildResponse(body, c.mods);
    if (c.ok) {
      // Prints the error message, so a wrong failure shows its cause rather than just false.
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, c.want);
    } else {
      ASSERT_FALSE(out.ok()) << *out;
      EXPECT_EQ(out.error().message(), c.want);
    }
  }
}

// With at least one modification, even an unknown one, the body is parsed and serialised again.
TEST(RebuildTest, BodyIsWrittenInTheCompactSortedForm) {
  OpenAIProtocol openai;
  // The spaces, the large integer, the exponents and the markup characters each show one
  // normalisation in the rebuilt output.
  const std::string body = R"( { "z" : 12345678901234567890, "y": 1e21, "x": 1e-7, "w": 0.1, "v": "<&>" ,"u":2.0} )";
  EXPECT_EQ(*openai.RebuildResponse(body, {}), body) << "no modifications: the same bytes";
  // Keys are sorted and spaces dropped; 2.0 becomes 2 and 1e21 becomes 1e+21; the 20-digit integer
  // passes through a double and loses its last digits; "<&>" is written as unicode escapes.
  EXPECT_EQ(*openai.RebuildResponse(body, {{"noop", "z", {}}}),
            R"({"u":2,"v":"\u003c\u0026\u003e","w":0.1,"x":1e-7,"y":1e+21,"z":12345678901234567000})");

  // The top level must be a JSON object, so an array, null or truncated input fails before any
  // path is applied.
  EXPECT_EQ(openai.RebuildResponse("[1]", {{"redact", "a", {}}}).error().message(),
            "openai: rebuild response: json: cannot unmarshal array into object");
  EXPECT_EQ(openai.RebuildResponse("null", {{"redact", "a", {}}}).error().message(),
            "openai: rebuild response: json: cannot unmarshal null into object");
  EXPECT_EQ(openai.RebuildResponse("{", {{"redact", "a", {}}}).error().message(),
            "openai: rebuild response: unexpected end of JSON input");
  // NaN has no JSON form, so the failure shows up only when the body is serialised, not while it
  // is modified.
  Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(openai.RebuildResponse("{}", {{"replace", "a", nan}}).error().message(),
            "openai: marshal response: json: unsupported value: NaN");
}

// 100000 nested arrays must end in a depth error rather than deep recursion, both when rebuilding
// and when parsing a request.
TEST(RebuildTest, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  OpenAIProtocol openai;
  EXPECT_EQ(openai.RebuildResponse("{\"a\":" + deep + "}", {{"redact", "a", {}}}).error().message(),
            "openai: rebuild response: json: exceeded max depth");
  EXPECT_FALSE(openai.ParseRequest("{\"messages\":" + deep + "}").ok());
}

// The adapters come in name order, and every call returns the same registry object.
TEST(RegistryTest, HoldsTheThreeAdaptersInOrder) {
  std::vector<std::string_view> names;
  for (const auto& adapter : DefaultRegistry().adapters()) names.push_back(adapter->Name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"anthropic", "mcp", "openai"}));
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace orvel::protocol
