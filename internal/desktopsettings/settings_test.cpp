/*
 * Exercises the settings functions against a freshly migrated database per test: round trips and
 * replacement, the movement and format of updated_at, the missing-key error, the exact strings
 * GetBool accepts, SetBool's flag encoding, and the error text for a null handle and for a dropped
 * table.
 */
#include "internal/desktopsettings/settings.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "internal/storage/sqlite/test_util.h"

namespace orvel::desktopsettings {
namespace {

const base::Context kCtx;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sqlite::testing::OpenMigratedDB(dir_);
    // ASSERT in SetUp stops the test before anything uses a null db_.
    ASSERT_NE(db_, nullptr);
  }

  sqlite::Handle& db() { return db_->Pool(); }

  std::string UpdatedAt(std::string_view key) {
    auto row = db().QueryRow(kCtx, "SELECT updated_at FROM settings WHERE key = ?", key);
    EXPECT_TRUE(row.ok());
    // Returns "" when the row cannot be read, after recording a failure.
    return row.ok() ? row->Text(0) : "";
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
};

TEST_F(SettingsTest, SetThenGetAndReplace) {
  ASSERT_TRUE(Set(kCtx, &db(), kTelemetryInstallID, "id-1").ok());
  auto v = Get(kCtx, &db(), kTelemetryInstallID);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "id-1");
  // updated_at must carry milliseconds and a Z suffix.
  EXPECT_TRUE(RE2::FullMatch(UpdatedAt(kTelemetryInstallID), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))
      << UpdatedAt(kTelemetryInstallID);

  ASSERT_TRUE(Set(kCtx, &db(), kTelemetryInstallID, "id-2").ok());
  v = Get(kCtx, &db(), kTelemetryInstallID);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "id-2");
  auto n = db().QueryRow(kCtx, "SELECT COUNT(*) FROM settings");
  ASSERT_TRUE(n.ok());
  // Replacing a value keeps one row for the key.
  EXPECT_EQ(n->Int64(0), 1);

  // The empty text is a value like any other.
  ASSERT_TRUE(Set(kCtx, &db(), "x.empty", "").ok());
  v = Get(kCtx, &db(), "x.empty");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "");
}

TEST_F(SettingsTest, RewritingTheSameValueMovesUpdatedAt) {
  ASSERT_TRUE(Set(kCtx, &db(), kDemoEnabled, "1").ok());
  const std::string old = "2000-01-01T00:00:00.000Z";
  // Backdate the row so that rewriting the same value visibly moves updated_at.
  ASSERT_TRUE(db().Exec(kCtx, "UPDATE settings SET updated_at = ? WHERE key = ?", old, kDemoEnabled).ok());
  ASSERT_TRUE(Set(kCtx, &db(), kDemoEnabled, "1").ok());
  const std::string now = UpdatedAt(kDemoEnabled);
  EXPECT_NE(now, old);
  EXPECT_TRUE(RE2::FullMatch(now, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")) << now;
}

TEST_F(SettingsTest, MissingKeyIsErrKeyNotFound) {
  auto v = Get(kCtx, &db(), "no.such.key");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrKeyNotFound()));
  EXPECT_EQ(v.error().message(), "desktopsettings: key not found");
}

TEST_F(SettingsTest, GetBoolReadsOnlyOneAndLowerCaseTrue) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {{"1", true},     {"true", true}, {"0", false}, {"false", false}, {"True", false},
               {"TRUE", false}, {"yes", false}, {"", false},  {" 1", false},    {"1 ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(Set(kCtx, &db(), kTelemetryEnabled, c.value).ok());
    EXPECT_EQ(GetBool(kCtx, &db(), kTelemetryEnabled, !c.want), c.want);
  }
}

TEST_F(SettingsTest, GetBoolFallsBackOnAnyFailure) {
  EXPECT_TRUE(GetBool(kCtx, &db(), "no.such.key", true));
  EXPECT_FALSE(GetBool(kCtx, &db(), "no.such.key", false));
  // A null handle also falls back instead of failing.
  EXPECT_TRUE(GetBool(kCtx, nullptr, kDemoEnabled, true));
}

TEST_F(SettingsTest, SetBoolStoresOneOrZero) {
  ASSERT_TRUE(SetBool(kCtx, &db(), kDemoEnabled, true).ok());
  EXPECT_EQ(*Get(kCtx, &db(), kDemoEnabled), "1");
  ASSERT_TRUE(SetBool(kCtx, &db(), kDemoEnabled, false).ok());
  EXPECT_EQ(*Get(kCtx, &db(), kDemoEnabled), "0");
}

TEST_F(SettingsTest, FailuresAreWrappedWithTheKey) {
  auto v = Get(kCtx, nullptr, kDemoEnabled);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "desktopsettings: nil db");
  auto st = Set(kCtx, nullptr, kDemoEnabled, "1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "desktopsettings: nil db");

  // Dropping the table makes both calls fail past the null check; the key holding a quote shows it
  // is quoted and escaped in the message, and the error must not read as a missing key.
  ASSERT_TRUE(db().Exec(kCtx, "DROP TABLE settings").ok());
  v = Get(kCtx, &db(), "a\"b");
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(v.error().Is(ErrKeyNotFound()));
  EXPECT_EQ(v.error().message(), R"(desktopsettings get "a\"b": no such table: settings)");
  st = Set(kCtx, &db(), kDemoEnabled, "1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(desktopsettings set "demo.enabled": no such table: settings)");
}

}  // namespace
}  // namespace orvel::desktopsettings
