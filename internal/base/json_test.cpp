/*
 * These tests pin the exact text the JSON writer produces and how the readers handle hostile
 * input. The writer tests use small records to show field order, the omission rules, sorted map
 * keys, HTML escaping, UTF-8 repair and the shortest float forms. The reader tests cover
 * case-folded member lookup, raw member splitting, decoder-style error texts, the depth bound,
 * invalid UTF-8, NUL bytes and null. Several tests pass a parsed value back through ToJson to show
 * its text is stable.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/text.h"

namespace orvel::base {
namespace {

// A nested record: a present optional is written through its own WriteJson.
struct Inner {
  std::string name;
  void WriteJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("name", name);
    w.EndObject();
  }
};

// The defaults expose the empty-value rules: count 0 and the empty tags are dropped, inner is
// absent, and free is declared b before a to show that map keys come out sorted.
struct Record {
  std::string zeta = "z";
  int64_t count = 0;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::map<std::string, int> free{{"b", 2}, {"a", 1}};
  void WriteJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("zeta", zeta);
    w.FieldOmitEmpty("count", count);
    w.FieldOmitEmpty("tags", tags);
    w.Field("inner", inner);
    w.Field("free", free);
    // This is the same tags vector again: when it is empty it becomes null, where FieldOmitEmpty
    // wrote nothing.
    w.FieldListOrNull("list", tags);
    w.EndObject();
  }
};

TEST(JsonWriterTest, RecordsKeepFieldOrderAndMapsSortKeys) {
  // With the defaults, count and tags vanish, inner and list become null, and free reads a before
  // b.
  EXPECT_EQ(*ToJson(Record{}), R"({"zeta":"z","inner":null,"free":{"a":1,"b":2},"list":null})");
  Record r;
  r.count = 3;
  r.tags = {"x"};
  r.inner = Inner{"n"};
  EXPECT_EQ(*ToJson(r),
            R"({"zeta":"z","count":3,"tags":["x"],"inner":{"name":"n"},"free":{"a":1,"b":2},"list":["x"]})");
}

TEST(JsonWriterTest, StringsAreEscapedForHtmlAndRepaired) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f\x01", R"("\n\r\t\b\f\u0001")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF!", R"("bad\ufffd!")"},
      {"caf\xC3\xA9\x7F", "\"caf\xC3\xA9\x7F\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// 0.1 + 0.32 is not exactly 0.42, so its shortest form that reads back needs 17 digits. 1e-7 and
// 1e21 take exponent form, while 0.000001 and 1e20 are written out in full.
TEST(JsonWriterTest, NumbersUseTheirShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},      {0.5, "0.5"},
      {0.42, "0.42"},  {0.1 + 0.32, "0.42000000000000004"},
      {1e-7, "1e-7"},  {1e-6, "0.000001"},
      {1e21, "1e+21"}, {123456789, "123456789"},
      {-0.0, "0"},     {1e20, "100000000000000000000"},
      {-1e-7, "-1e-7"}, {-0.5, "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(*ToJson(c.in), c.want);
  // std::nan gives a NaN, which JSON cannot hold, so Finish returns the error instead of text.
  auto nan = ToJson(std::nan(""));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(ToJson(std::numeric_limits<double>::infinity()).ok());
}

// What is written reads back as a value that is written the same way again;
// zero with a sign is the case where the float and integer forms part.
TEST(JsonWriterTest, NumbersReadBackAsWritten) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"-0e1", "0"},   {"-0.0", "0"},     {"-0", "0"},         {"0e5", "0"},
      {"[-0.0,-0]", "[0,0]"}, {"-1e-7", "-1e-7"}, {"1E21", "1e+21"}, {"0.000001", "0.000001"},
  };
  for (const auto& c : cases) {
    // Both readers are tried, so a signed zero is checked when it is read as an integer-typed
    // value and when it is read as a double.
    for (const bool free_form : {false, true}) {
      SCOPED_TRACE(std::string(c.in) + (free_form ? " (free-form)" : ""));
      auto value = free_form ? ParseFreeFormJson(c.in) : ParseJson(c.in);
      ASSERT_TRUE(value.ok()) << value.error().message();
      auto written = ToJson(*value);
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(*written, c.want);
      // Reading the written text and writing it again must give the same bytes, the same round
      // trip the fuzzer checks.
      auto again = ParseJson(*written);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*ToJson(*again), *written);
    }
  }
}

TEST(JsonWriterTest, RawAndFreeFormValues) {
  JsonWriter w;
  w.BeginObject();
  // Raw text is compacted: the spaces go, 2.0 keeps its spelling, and < inside a string is escaped
  // like any other written string.
  w.Key("raw").Raw(" { \"b\" : [1, 2.0 ,\"<x>\"], \"a\":true } ");
  w.Key("empty").Raw("");
  // Value sorts keys at every level, so a comes before z, and b comes before y inside the nested
  // object.
  w.Key("free").Value(Json::parse(R"({"z":1,"a":{"y":2.5,"b":null}})"));
  w.EndObject();
  EXPECT_EQ(*std::move(w).Finish(),
            R"({"raw":{"b":[1,2.0,"\u003cx\u003e"],"a":true},"empty":null,"free":{"a":{"b":null,"y":2.5},"z":1}})");

  JsonWriter bad;
  bad.Raw("{oops");
  EXPECT_FALSE(std::move(bad).Finish().ok());
}

TEST(JsonReaderTest, MembersMatchWithoutCaseAndTypesAreChecked) {
  // The keys differ in case from the names asked for (Name, COUNT); Member's case folding still
  // finds them.
  Json obj = Json::parse(R"({"Name":"x","COUNT":4,"flag":true,"tags":["a"],"n":null,"f":2.0})");
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::vector<std::string> tags;
  double f = 0;
  EXPECT_TRUE(ReadMember(obj, "name", name).ok());
  EXPECT_TRUE(ReadMember(obj, "count", count).ok());
  EXPECT_TRUE(ReadMember(obj, "flag", flag).ok());
  EXPECT_TRUE(ReadMember(obj, "tags", tags).ok());
  EXPECT_TRUE(ReadMember(obj, "f", f).ok());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 4);
  EXPECT_TRUE(flag);
  EXPECT_EQ(tags, std::vector<std::string>{"a"});
  std::string untouched = "keep";
  EXPECT_TRUE(ReadMember(obj, "n", untouched).ok());
  EXPECT_TRUE(ReadMember(obj, "missing", untouched).ok());
  EXPECT_EQ(untouched, "keep");
  // Reading a number into a string is a kind error, and the message names the lowercase name that
  // was asked for, not the member's spelling COUNT.
  auto st = ReadMember(obj, "count", untouched);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field count of type string");
}

TEST(JsonReaderTest, SplitObjectKeepsRawValues) {
  // Values keep the sender's spelling and spacing (1.50, [ ]), so FindRaw returns those bytes
  // exactly, without the white space around them.
  auto members = SplitObject(R"( {"name" : "x", "Arguments": {"b": 1.50, "a" : [ ]}, "n":-1e3} )");
  ASSERT_TRUE(members.ok()) << members.error().message();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ(*FindRaw(*members, "arguments"), R"({"b": 1.50, "a" : [ ]})");
  EXPECT_EQ(*FindRaw(*members, "n"), "-1e3");
  EXPECT_FALSE(FindRaw(*members, "id").has_value());
  EXPECT_FALSE(SplitObject("[1]").ok());
  auto object = ParseObject(R"({"n": 2, "raw": {"x" : 1}})");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(object->value.at("n"), 2);
  EXPECT_EQ(*FindRaw(object->members, "raw"), R"({"x" : 1})");
  // A non-object is reported with the decoder's type-error wording.
  EXPECT_EQ(ParseObject("[1]").error().message(), "json: cannot unmarshal array into object");
  EXPECT_EQ(ParseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().message(), "unexpected end of JSON input");
  // The error names the first byte that cannot follow: n can begin null, so o is the byte that
  // fails.
  EXPECT_EQ(ParseJson("nope").error().message(), "invalid character 'o' in JSON input");
}

// Outside input that the parser library rejects with something other than a
// syntax error, or accepts where JSON does not, must come back as an error.
TEST(JsonReaderTest, OverflowAndByteOrderMarkAreErrors) {
  // 1e999 is valid JSON syntax but overflows a double, so it becomes the decoder's float64 error
  // rather than an infinity.
  EXPECT_EQ(ParseJson(R"({"a":1e999})").error().message(),
            "json: cannot unmarshal number 1e999 into Go value of type float64");
  EXPECT_EQ(SplitObject(R"({"a":-1e400})").error().message(),
            "json: cannot unmarshal number -1e400 into Go value of type float64");
  // A UTF-8 byte order mark is not JSON; its first byte, 0xEF, is shown as the Latin-1 character
  // ï.
  const std::string bom = "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_EQ(ParseJson(bom).error().message(), "invalid character '\u00ef' in JSON input");
  EXPECT_FALSE(SplitObject(bom).ok());
  EXPECT_EQ(ParseJson("\xFF").error().message(), "invalid character '\u00ff' in JSON input");
  EXPECT_EQ(CompactJson(bom).error().message(), "json: invalid raw JSON: invalid character '\u00ef' in JSON input");
  JsonWriter w;
  w.Raw(bom);
  EXPECT_FALSE(std::move(w).Finish().ok());
}

TEST(JsonReaderTest, FreeFormValuesHoldDoublesAndBoundedNesting) {
  // big is above 2^53, so it becomes the nearest double and is written as 12345678901234567000;
  // the keys come out sorted.
  auto v = ParseFreeFormJson(R"({"i":7,"big":12345678901234567890,"neg":-3,"f":0.5,"list":[1,{"n":2}]})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  for (const Json* n : {&v->at("i"), &v->at("big"), &v->at("neg"), &v->at("list")[0], &v->at("list")[1]["n"]}) {
    EXPECT_TRUE(n->is_number_float()) << n->dump();
  }
  EXPECT_EQ(v->at("big").get<double>(), 12345678901234567890.0);
  EXPECT_EQ(ToJson(*v).value(), R"({"big":12345678901234567000,"f":0.5,"i":7,"list":[1,{"n":2}],"neg":-3})");

  const int limit = kMaxFreeFormDepth;
  // Exactly kMaxFreeFormDepth nested arrays are read; one more level gives the depth error.
  EXPECT_TRUE(ParseFreeFormJson(std::string(limit, '[') + std::string(limit, ']')).ok());
  EXPECT_EQ(ParseFreeFormJson(std::string(limit + 1, '[') + std::string(limit + 1, ']')).error().message(),
            "json: exceeded max depth");
  EXPECT_EQ(ParseFreeFormJson("{\"a\":").error().message(), "unexpected end of JSON input");
}

TEST(JsonReaderTest, NestingIsBounded) {
  // Builds levels openings, then the number 1, then levels closings; an empty close leaves the
  // text unterminated.
  const auto nested = [](int levels, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += "1";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string too_deep = "json: exceeded max depth";
  // The last text is never closed, so the depth error must be reported before the end-of-input
  // error would be.
  for (const std::string& text : {nested(100000, "[", "]"), nested(kMaxJsonDepth + 1, "[", "]"),
                                  nested(kMaxJsonDepth + 1, R"({"a":)", "}"), nested(100000, "[", "")}) {
    EXPECT_EQ(ParseJson(text).error().message(), too_deep);
    EXPECT_EQ(ParseObject("{\"x\":" + text + "}").error().message(), too_deep);
    EXPECT_EQ(ParseFreeFormJson(text).error().message(), too_deep);
  }
  // A callback bounds what it keeps: a deep value it drops is only read.
  const auto shallow = [](int depth, Json::parse_event_t event, Json&) {
    // Every array that starts below depth 0 is refused, so the 100000-level array under deep is
    // read and checked but never stored, while x is kept.
    return depth == 0 || event != Json::parse_event_t::array_start;
  };
  auto dropped = ParseJson(R"({"deep":)" + nested(100000, "[", "]") + R"(,"x":1})", shallow);
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_EQ(dropped->at("x"), 1);
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + std::string(100000, '[') + "\"").ok());

  // The deepest value read is written back, and copied, without trouble.
  auto deepest = ParseJson(nested(kMaxJsonDepth, "[", "]"));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message();
  const Json copy = *deepest;
  EXPECT_EQ(*ToJson(copy), nested(kMaxJsonDepth, "[", "]"));
}

// Each invalid byte becomes its own U+FFFD, even inside a cut-short or overlong sequence, while
// escapes such as \n are decoded as usual.
TEST(JsonReaderTest, InvalidUTF8InStringsReadsAsReplacementCharacters) {
  struct Case {
    std::string text;
    std::string want;  // the string read
  } cases[] = {
      {"\"caf\xE9\"", "caf\uFFFD"},                     // Latin-1
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},       // an encoded surrogate: each byte
      {"\"a\xC3\"", "a\uFFFD"},                         // cut short at the end
      {"\"\xF0\x9F\x98\"", "\uFFFD\uFFFD\uFFFD"},       // four-byte form cut short
      {"\"\xC0\xAF\\n\xFF\"", "\uFFFD\uFFFD\n\uFFFD"},  // overlong form, escapes kept
      {"\"ok \xE2\x9C\x93\"", "ok \u2713"},             // valid text stays as it is
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.text;
  }
  // In member names too, and in raw members written back.
  auto object = ParseObject("{\"n\xE9\":\"v\xE9\",\"raw\":[\"\xE9<\"]}");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(object->value.at("n\uFFFD"), "v\uFFFD");
  EXPECT_EQ(object->members[0].name, "n\uFFFD");
  JsonWriter w;
  w.Raw(*FindRaw(object->members, "raw"));
  EXPECT_EQ(*std::move(w).Finish(), R"(["\ufffd\u003c"])");
  // Outside a string an invalid byte is still a syntax error.
  EXPECT_EQ(ParseJson("[1,\xE9]").error().message(), "invalid character '\u00e9' in JSON input");
}

// The parser library ends the text at a NUL byte; JSON has none outside an
// escape, so a text holding one is refused, naming the fault that comes
// first, and is never taken for raw JSON.
TEST(JsonReaderTest, ANulByteIsRefusedWhereItStands) {
  using namespace std::string_literals;
  // Each error names the first fault in reading order: in [1 2]\0 the 2 after the space comes
  // before the NUL.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"0\0garbage"s, "invalid character '\\x00' in JSON input"},
      {"{\"a\":1}\0"s, "invalid character '\\x00' in JSON input"},
      {"\0"s, "invalid character '\\x00' in JSON input"},
      {"[1,\0]"s, "invalid character '\\x00' in JSON input"},
      {"  \0 1"s, "invalid character '\\x00' in JSON input"},
      {"[1 2]\0"s, "invalid character '2' in JSON input"},
      {"\"a\0b\""s, "invalid character '\\x00' in JSON input"},
      {"\"a\0b\"\0"s, "invalid character '\\x00' in JSON input"},
      {"\x01"s, "invalid character '\\x01' in JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    const auto parsed = ParseJson(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.error);
    // The same texts must also fail as raw JSON and as objects, not only in ParseJson.
    EXPECT_FALSE(CompactJson(c.text).ok());
    EXPECT_FALSE(SplitObject(c.text).ok());
  }
  JsonWriter w;
  // The s suffix keeps the bytes after the NUL; a plain literal would end at the NUL and leave a
  // valid 1 behind.
  w.Raw("1\0junk"s);
  EXPECT_FALSE(std::move(w).Finish().ok());
}

TEST(JsonReaderTest, NullReadsAsNothing) {
  // null in a list of texts is an empty text; null for an object is one
  // without members.
  std::vector<std::string> tags;
  // The null between a and b keeps its place as an empty text, so the list keeps three entries.
  EXPECT_TRUE(ReadMember(Json::parse(R"({"tags":["a",null,"b"]})"), "tags", tags).ok());
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
  // White space around null is allowed; the result has no members and a value in which Member
  // finds nothing.
  auto object = ParseObject(" null ");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_TRUE(object->members.empty());
  EXPECT_EQ(Member(object->value, "a"), nullptr);
}

}  // namespace
}  // namespace orvel::base
