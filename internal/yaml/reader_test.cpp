#include "internal/yaml/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::yaml {
namespace {

// Eight levels, each repeating the one before ten times: 10^8 nodes once
// expanded, from a text of a few hundred bytes.
std::string AliasBomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

constexpr const char* kNul = R"(yaml: line 1: NUL character (write it as "\0" in a double-quoted scalar))";
constexpr const char* kNulLine2 = R"(yaml: line 2: NUL character (write it as "\0" in a double-quoted scalar))";

TEST(ParseTest, RefusesWhatIsNotOneSoundDocument) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"syntax", "rules: [a\n", "yaml: line 2: end of sequence flow not found"},
      {"alias inside its own anchor", "value: &v [*v]\n", "yaml: nesting deeper than 64 levels"},
      {"alias inside its own mapping", "a: &a {b: *a}\n", "yaml: nesting deeper than 64 levels"},
      {"repeated aliases", AliasBomb(), "yaml: document has more than 65536 nodes"},
      {"too deep", std::string(66, '[') + std::string(66, ']'), "yaml: nesting deeper than 64 levels"},
      {"repeated top-level key", "rules: []\nother: 1\nrules: []\n",
       R"(yaml: line 3: mapping key "rules" already defined at line 1)"},
      {"repeated key in a nested mapping", "rules:\n  - id: a\n    id: b\n",
       R"(yaml: line 3: mapping key "id" already defined at line 2)"},
      {"repeated key in flow style", "{a: 1, a: 2}", R"(yaml: line 1: mapping key "a" already defined at line 1)"},
      {"repeated key spelled differently", "{1: a, '1': b}",
       R"(yaml: line 1: mapping key "1" already defined at line 1)"},
      {"not UTF-8", "rules:\n  - id: a\x89\n", "yaml: line 2: invalid UTF-8"},
      {"Latin-1 text", "name: caf\xe9\n", "yaml: line 1: invalid UTF-8"},
      // A NUL byte, which yaml-cpp reads as an escape in a plain scalar
      // ("a<NUL>N" as a lone 0x85, "a<NUL>L" as U+2028), wherever it is.
      {"NUL in a plain scalar", "id: a\0N\n"s, kNul},
      {"NUL making a valid character", "ok: 1\nid: a\0L\n"s, kNulLine2},
      {"NUL in a key", "ok: 1\na\0N: 1\n"s, kNulLine2},
      {"NUL in a quoted scalar", "id: \"a\0b\"\n"s, kNul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

TEST(ParseTest, ReadsWhatStaysWithinTheBounds) {
  // The same key in sibling mappings, a shared alias, 64 levels below the top, UTF-8.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  for (const std::string& text : {std::string("a: {id: 1}\nb: {id: 1}\n"), std::string("x: &x [1, 2]\ny: *x\nz: *x\n"),
                                  deep, std::string("name: caf\xc3\xa9 \xe2\x9c\x93\n"), std::string("")}) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
  }
  auto doc = Parse("k: &v [1, 2]\nl: *v\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["l"][1].Scalar(), "2");
  EXPECT_TRUE(Parse("").value().IsNull());
  // The escape is how a NUL is written.
  EXPECT_EQ(Parse(R"(id: "a\0b")").value()["id"].Scalar(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace orvel::yaml
