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

TEST(ParseTest, RefusesWhatIsNotOneSoundDocument) {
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
}

}  // namespace
}  // namespace orvel::yaml
