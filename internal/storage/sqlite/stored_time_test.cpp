/*
 * Tests reading every stored time form, writing with only the fraction digits a time has, and a
 * round trip through a table holding a written time, SQLite's CURRENT_TIMESTAMP, NULL and text
 * that is no time.
 */
#include "internal/storage/sqlite/stored_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using testing::kCtx;

TEST(StoredTimeTest, ReadsEveryStoredFormAndNothingElse) {
  // Half a second past, so the whole-second SQLite form matches only the truncated time.
  const base::Time t = base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 500000000);
  // A nullopt want marks text that is not a time, for which ReadTime must give the zero time.
  struct Case {
    const char* text;
    std::optional<base::Time> want;
  } cases[] = {
      {"2026-06-02T09:16:21.5Z", t},
      {"2026-06-02T11:16:21.5+02:00", t},
      {"2026-06-02 09:16:21.5", t},
      {"2026-06-02 09:16:21", t.Truncate(std::chrono::seconds(1))},
      {"", base::Time()},
      {"yesterday", std::nullopt},
      {"2026-06-02T09:16:21", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseStoredTime(c.text), c.want);
    EXPECT_EQ(ReadTime(c.text), c.want.value_or(base::Time()));
  }
}

TEST(StoredTimeTest, WritesUtcWithTheFractionItHas) {
  // One nanosecond gives all nine fraction digits; a whole second gives none.
  EXPECT_EQ(TimeText(base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 7)), "2026-06-02T09:16:21.000000007Z");
  EXPECT_EQ(TimeText(base::Time::FromCivil(2026, 6, 2, 9, 16, 21)), "2026-06-02T09:16:21Z");
  EXPECT_EQ(NullableTimeText(std::nullopt), std::nullopt);
  // The zero time is written as NULL, like no time at all.
  EXPECT_EQ(NullableTimeText(base::Time()), std::nullopt);
  EXPECT_EQ(NullableTimeText(base::Time::FromUnix(1)), "1970-01-01T00:00:01Z");
}

TEST(StoredTimeTest, ColumnsRoundTripAndNullStaysNone) {
  testing::TempDir dir;
  auto db = testing::OpenDB(dir);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Pool().ExecScript(kCtx, "CREATE TABLE t (id INTEGER PRIMARY KEY, at TEXT, opt TEXT)").ok());
  const base::Time t = base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 123456789);
  ASSERT_TRUE(db->Pool().Exec(kCtx, "INSERT INTO t (at, opt) VALUES (?, ?)", TimeText(t), NullableTimeText(t)).ok());
  // Row 2 holds SQLite's own form and NULL; row 3 holds texts that are no time.
  ASSERT_TRUE(
      db->Pool().Exec(kCtx, "INSERT INTO t (at, opt) VALUES (CURRENT_TIMESTAMP, ?)", NullableTimeText({})).ok());
  ASSERT_TRUE(db->Pool().Exec(kCtx, "INSERT INTO t (at, opt) VALUES ('soon', 'later')").ok());

  auto rows = db->Pool().Query(kCtx, "SELECT at, opt FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(ReadTime(rows->TextView(0)), t);
  EXPECT_EQ(ReadNullableTime(*rows, 1), t);
  ASSERT_TRUE(rows->Next());
  // Only nonzero is checked, since the CURRENT_TIMESTAMP value depends on when the row was
  // inserted.
  EXPECT_FALSE(ReadTime(rows->TextView(0)).IsZero()) << "SQLite's own form";
  EXPECT_EQ(ReadNullableTime(*rows, 1), std::nullopt);
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(ReadTime(rows->TextView(0)).IsZero());
  EXPECT_EQ(ReadNullableTime(*rows, 1), std::nullopt);
  EXPECT_FALSE(rows->Next());

  // ReadNullableTime also takes the single row QueryRow gives.
  auto row = db->Pool().QueryRow(kCtx, "SELECT opt FROM t WHERE id = 1");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(ReadNullableTime(*row, 0), t);
}

}  // namespace
}  // namespace orvel::sqlite
