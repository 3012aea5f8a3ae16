/*
 * Tests Time's zero value, which formats, parses and sits at year 1, the text forms Parse accepts
 * and refuses, the year range it enforces so each parsed time formats back to itself, how
 * fractions format, and Unix-millisecond arithmetic with Truncate and ManualClock.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::base {
namespace {

TEST(TimeTest, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  // The zero time lies this many seconds before the Unix epoch, so UnixSeconds is negative for it.
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  auto back = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->IsZero());
}

TEST(TimeTest, ParsesTheFourAcceptedForms) {
  const Time want = Time::FromCivil(2026, 1, 2, 3, 4, 5);
  const Time want_frac = Time::FromCivil(2026, 1, 2, 3, 4, 5, 500000000);
  // Offsets are converted to UTC, so 05:04:05.500+02:00 and 22:04:05-05:00 of the day before both
  // land on 03:04:05Z of the same day.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2026-01-02T03:04:05Z", want},
      {"2026-01-02T03:04:05.5Z", want_frac},
      {"2026-01-02T05:04:05.500+02:00", want_frac},
      {"2026-01-01T22:04:05-05:00", want},
      {"2026-01-02 03:04:05", want},
      {"2026-01-02 03:04:05.5", want_frac},
      {"2026-01-02T03:04:05.000000000Z", want},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Refused: a date alone, RFC 3339 without an offset, month 13, February 30, the SQLite form with
  // a Z, an empty fraction, a non-digit, and an offset without its colon.
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-02-30 00:00:00", "2026-01-02 03:04:05Z",
        "2026-01-02T03:04:05.Z", "x026-01-02T03:04:05Z", "2026-01-02T03:04:05+0200"}) {
    EXPECT_FALSE(Time::Parse(bad).ok()) << bad;
  }
  // Only instants whose UTC year is 0000 to 9999 read, so that every time
  // read is written back in the same form.
  for (const char* out_of_range : {"9999-12-31T23:59:59-00:01", "0000-01-01T00:00:00+00:01"}) {
    EXPECT_EQ(Time::Parse(out_of_range).error().message(),
              "parsing time \"" + std::string(out_of_range) + "\": value out of range");
  }
  // Each edge converts to a UTC instant just inside year 0000 or 9999, and formatting it and
  // reading it back gives the same instant.
  for (const char* edge : {"9999-12-31T23:59:59+00:01", "0000-01-01T00:00:00-00:01", "9999-12-31 23:59:59.999999999"}) {
    auto t = Time::Parse(edge);
    ASSERT_TRUE(t.ok()) << edge;
    EXPECT_EQ(*Time::Parse(t->FormatRFC3339Nano()), *t) << edge;
  }
}

TEST(TimeTest, FormatsDropTrailingZeros) {
  struct Case {
    Time t;
    const char* nano;
    const char* millis;
  } cases[] = {
      {Time::FromCivil(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000Z"},
      {Time::FromCivil(2026, 1, 2, 3, 4, 5, 500000000), "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.500Z"},
      {Time::FromCivil(2026, 1, 2, 3, 4, 5, 123456789), "2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123Z"},
      {Time::FromCivil(1969, 12, 31, 23, 59, 59, 1000), "1969-12-31T23:59:59.000001Z", "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339Millis(), c.millis);
    // Reading the shortest form back gives the same Time, so dropping trailing zeros loses
    // nothing.
    EXPECT_EQ(*Time::Parse(c.nano), c.t);
  }
  EXPECT_EQ(Time::FromCivil(2026, 1, 2, 3, 4, 5).FormatSQLite(), "2026-01-02 03:04:05");
}

TEST(TimeTest, UnixMillisAndArithmetic) {
  Time t = Time::FromUnixMillis(1767323045123);
  EXPECT_EQ(t.UnixMillis(), 1767323045123);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-01-02T03:04:05.123Z");
  // One millisecond before the epoch shows as .999 of the previous second, not as a negative
  // fraction.
  EXPECT_EQ(Time::FromUnixMillis(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  Time later = t.Add(std::chrono::milliseconds(1900));
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(1900));
  EXPECT_LT(t, later);
  // 05.123 plus 1.9 s is 07.023, and truncating to whole seconds drops the .023.
  EXPECT_EQ(later.Truncate(std::chrono::seconds(1)).FormatRFC3339Nano(), "2026-01-02T03:04:07Z");
  ManualClock clock;
  Time start = clock.Now();
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(clock.Now().Sub(start), std::chrono::seconds(61));
}

}  // namespace
}  // namespace orvel::base
