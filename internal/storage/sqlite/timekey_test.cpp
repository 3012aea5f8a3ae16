/*
 * Tests time keys from the C++ functions and the registered SQL function: each stored form maps to
 * one fixed-width UTC key, sorting by key restores the true order where plain text sorting does
 * not, SQL ordering and cut-off filters work on keys, and values that are no time pass through.
 * The SQL fixture fills a fresh table in reverse of that order before each test.
 */
#include "internal/storage/sqlite/timekey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using testing::kCtx;

TEST(TimeKeyTest, EveryStoredFormGivesTheFixedWidthUtcKey) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"2026-06-02T09:16:21Z", "2026-06-02T09:16:21.000000000Z"},
      {"2026-06-02T09:16:21.5Z", "2026-06-02T09:16:21.500000000Z"},
      {"2026-06-02T09:16:21.123456789Z", "2026-06-02T09:16:21.123456789Z"},
      {"2026-06-02T09:16:21.123Z", "2026-06-02T09:16:21.123000000Z"},
      {"2026-06-02T11:16:21.1+02:00", "2026-06-02T09:16:21.100000000Z"},
      {"2026-06-02 09:16:21", "2026-06-02T09:16:21.000000000Z"},
      {"2026-06-02 09:16:21.25", "2026-06-02T09:16:21.250000000Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TimeKey(std::string_view(c.text)), c.key);
  }
  // Built from a Time, a single nanosecond fills the last of the nine fraction digits.
  EXPECT_EQ(TimeKey(base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 7)), "2026-06-02T09:16:21.000000007Z");
  EXPECT_EQ(TimeKey(std::string_view("yesterday")), std::nullopt);
  // The empty text is not a time here, unlike ParseStoredTime's zero time.
  EXPECT_EQ(TimeKey(std::string_view("")), std::nullopt);
}

// Times in their true order, in the forms the stores, the column defaults
// and the demo writers leave behind.
const std::vector<std::string> kTrueOrder = {
    "2026-06-02 09:16:20",     // SQLite's form
    "2026-06-02T09:16:21Z",    // whole second
    "2026-06-02T09:16:21.1Z",  // .1 is before .123
    "2026-06-02T09:16:21.123Z",    "2026-06-02T09:16:21.5Z", "2026-06-02T09:16:21.52Z", "2026-06-02 09:16:22",
    "2026-06-02T11:16:22.5+02:00",  // 09:16:22.5 UTC
};

TEST(TimeKeyTest, KeysSortInTimeOrderWhereTheTextsDoNot) {
  std::vector<std::string> by_text = kTrueOrder;
  std::sort(by_text.begin(), by_text.end());
  // 'Z' sorts after '.', so a whole-second text lands after the fractional texts of its own second
  // and text order cannot match.
  EXPECT_NE(by_text, kTrueOrder);  // the fault the keys mend

  std::vector<std::string> by_key = kTrueOrder;
  std::sort(by_key.begin(), by_key.end(),
            [](const std::string& a, const std::string& b) { return *TimeKey(a) < *TimeKey(b); });
  EXPECT_EQ(by_key, kTrueOrder);
}

class TimeKeySqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenDB(dir_);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Pool().ExecScript(kCtx, "CREATE TABLE t (id INTEGER PRIMARY KEY, ts TEXT)").ok());
    // Inserted in reverse, so a plain rowid order proves nothing.
    for (auto it = kTrueOrder.rbegin(); it != kTrueOrder.rend(); ++it) {
      ASSERT_TRUE(db_->Pool().Exec(kCtx, "INSERT INTO t (ts) VALUES (?)", *it).ok());
    }
  }

  // A zero bound means the query has no parameter; any other bound is passed as its key, so the
  // query's one placeholder compares keys.
  std::vector<std::string> Texts(std::string_view sql, const base::Time& bound = base::Time()) {
    return testing::TextColumn(bound.IsZero() ? db_->Pool().Query(kCtx, sql)
                                              : db_->Pool().Query(kCtx, sql, TimeKey(bound)));
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(TimeKeySqlTest, OrdersStoredTimesAsInstants) {
  // Rows were inserted newest first, so ascending output shows the key, not the rowid, ordered
  // them.
  EXPECT_EQ(Texts("SELECT ts FROM t ORDER BY time_key(ts)"), kTrueOrder);
  std::vector<std::string> newest_first(kTrueOrder.rbegin(), kTrueOrder.rend());
  EXPECT_EQ(Texts("SELECT ts FROM t ORDER BY time_key(ts) DESC"), newest_first);
}

TEST_F(TimeKeySqlTest, CutOffComparisonsKeepTheBoundaryRow) {
  // The cut-off 09:16:21.5: ".52" is after it although its text sorts before.
  const base::Time cutoff = base::Time::FromCivil(2026, 6, 2, 9, 16, 21, 500000000);
  // The row at exactly 09:16:21.5 has the cut-off's own key, so it is not below it and appears
  // only on the >= side.
  EXPECT_EQ(Texts("SELECT ts FROM t WHERE time_key(ts) < ? ORDER BY time_key(ts)", cutoff),
            (std::vector<std::string>{"2026-06-02 09:16:20", "2026-06-02T09:16:21Z", "2026-06-02T09:16:21.1Z",
                                      "2026-06-02T09:16:21.123Z"}));
  EXPECT_EQ(Texts("SELECT ts FROM t WHERE time_key(ts) >= ? ORDER BY time_key(ts)", cutoff),
            (std::vector<std::string>{"2026-06-02T09:16:21.5Z", "2026-06-02T09:16:21.52Z", "2026-06-02 09:16:22",
                                      "2026-06-02T11:16:22.5+02:00"}));
  // Plain text comparison would have dropped the row from a moment later.
  auto plain = Texts("SELECT ts FROM t WHERE ts < '2026-06-02T09:16:21.5Z' AND ts LIKE '%T%'");
  // The LIKE keeps only T-form texts; after ".5", '2' sorts before 'Z', so the later ".52Z" text
  // compares below the cut-off text and is kept.
  EXPECT_NE(std::find(plain.begin(), plain.end(), "2026-06-02T09:16:21.52Z"), plain.end());
}

TEST_F(TimeKeySqlTest, ValuesThatAreNoTimePassUnchanged) {
  auto row =
      db_->Pool().QueryRow(kCtx, "SELECT time_key(NULL) IS NULL, time_key('soon'), time_key(42), typeof(time_key(42))");
  ASSERT_TRUE(row.ok()) << row.error().message();
  // time_key(NULL) gives NULL, so the IS NULL column reads true.
  EXPECT_TRUE(row->Bool(0));
  // Unparsable text and an integer come back unchanged, the integer keeping its type.
  EXPECT_EQ(row->Text(1), "soon");
  EXPECT_EQ(row->Int64(2), 42);
  EXPECT_EQ(row->Text(3), "integer");
  // The stored text is never touched.
  EXPECT_EQ(Texts("SELECT ts FROM t ORDER BY id DESC"), kTrueOrder);
}

}  // namespace
}  // namespace orvel::sqlite
