#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvel::base {
namespace {

TEST(TextTest, FormatFloatFollowsShortestGeneralForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(TextTest, ParseFloatAcceptsSignsAndSpecialWords) {
  EXPECT_EQ(*ParseFloat("+1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_TRUE(std::isinf(*ParseFloat("Infinity")));
  EXPECT_TRUE(std::isinf(*ParseFloat("-INF")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  EXPECT_EQ(*ParseFloat("1e-400"), 0) << "underflow is not an error";
  EXPECT_EQ(ParseFloat("1e400").error().message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // Decimal only: no hexadecimal forms, and NaN takes no sign.
  for (const char* bad : {"", "+", "abc", " 1", "1 ", "++1", "nan(1)", "infx", "1,5", "0x10", "0X1p4", "-0x1.8p1",
                          "+nan", "-NaN", "1_000"}) {
    EXPECT_FALSE(ParseFloat(bad).ok()) << bad;
  }
  EXPECT_EQ(*ParseInt("+42"), 42);
  EXPECT_FALSE(ParseInt("9223372036854775808").ok());
  EXPECT_FALSE(ParseInt("4.2").ok());
}

TEST(TextTest, DurationsRoundTrip) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {microseconds(2), "2\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {-milliseconds(1500), "-1.5s"},
      {hours(26) + nanoseconds(1), "26h0m0.000000001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(ParseDuration("2us")->count(), 2000);
  EXPECT_EQ(ParseDuration("+.5s")->count(), 500000000);
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").error().message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("3d").error().message(), "time: unknown unit \"d\" in duration \"3d\"");
  EXPECT_EQ(ParseDuration(".s").error().message(), "time: invalid duration \".s\"");
  EXPECT_FALSE(ParseDuration("9999999999h").ok());
}

TEST(TextTest, QuoteEscapesLikeTheMessageForm) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("tab\there\n"), R"("tab\there\n")");
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("bad\xFF"), R"("bad\xff")");
  EXPECT_EQ(Quote("\xC2\xA0"), R"("\u00a0")");
}

// Printable means a letter, mark, number, punctuation or symbol of Unicode,
// or the ASCII space: format and private-use characters that could disguise
// a text are escaped.
TEST(TextTest, QuoteEscapesWhatIsNotGraphic) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\u200Bb", R"("a\u200bb")"},                          // zero-width space (Cf)
      {"\u202Eevil", R"("\u202eevil")"},                      // right-to-left override (Cf)
      {"\uFEFFx", R"("\ufeffx")"},                            // byte-order mark (Cf)
      {"\U000E0041\U000E007F", R"("\U000e0041\U000e007f")"},  // tag characters (Cf)
      {"\uE000", R"("\ue000")"},                              // private use (Co)
      {"\U000F0000", R"("\U000f0000")"},                      // supplementary private use (Co)
      {"\u0378", R"("\u0378")"},                              // unassigned (Cn)
      {"\u00AD", R"("\u00ad")"},                              // soft hyphen (Cf)
      {"\u2028", R"("\u2028")"},                              // line separator (Zl)
      {"\u3000", R"("\u3000")"},                              // ideographic space (Zs)
      {"\u0085", R"("\u0085")"},                              // next line (Cc)
      {"e\u0301 \u4E2D \U0001F600 \u00BD \u00A7 \uFFFD",
       "\"e\u0301 \u4E2D \U0001F600 \u00BD \u00A7 \uFFFD\""},  // Mn Lo So No Po So
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, CaseAndSpaceAreUnicodeAware) {
  EXPECT_EQ(ToLower("HeLLo"), "hello");
  EXPECT_EQ(ToLower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");                  // ÉTÉ -> été
  EXPECT_EQ(ToLower("\xC4\xB0"), "i") << "simple mapping keeps one code point";  // İ
  EXPECT_TRUE(EqualFold("Production", "PRODUCTION"));
  EXPECT_TRUE(EqualFold("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(EqualFold("prod", "production"));
  EXPECT_EQ(TrimSpace("\xC2\xA0 prod\t\n\xE2\x80\xA8"), "prod");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x\xC3\xA9"), "x\xC3\xA9");
}

// Text from the operating system made fit for protobuf and JSON: each byte
// that is not UTF-8 becomes U+FFFD, and a cut falls between characters.
TEST(TextTest, ToValidUTF8RepairsAndCutsBetweenCharacters) {
  constexpr size_t kAll = std::string_view::npos;
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"aider --file r\xe9sum\xe9.txt", kAll, "aider --file r\uFFFDsum\uFFFD.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", kAll, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff\xfe", kAll, "\uFFFD\uFFFD"},
      {"a\xc3", kAll, "a\uFFFD"},                    // a character cut short
      {"\xed\xa0\x80", kAll, "\uFFFD\uFFFD\uFFFD"},  // a surrogate: three bad bytes
      {"\xc0\xaf", kAll, "\uFFFD\uFFFD"},            // an overlong form
      {std::string("a\0b", 3), kAll, std::string("a\0b", 3)},
      {"", kAll, ""},
      // Cuts: never inside a character, nor inside a replacement.
      {"abcdef", 4, "abcd"},
      {"ab\xc3\xa9", 3, "ab"},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"a\xe9", 3, "a"},
      {"a\xe9", 4, "a\uFFFD"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " max " + std::to_string(c.max));
    const std::string got = ToValidUTF8(c.in, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(FirstInvalidUTF8(got), std::string_view::npos);
  }
}

}  // namespace
}  // namespace orvel::base
