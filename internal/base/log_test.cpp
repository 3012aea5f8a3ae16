/*
 * Tests logging through CapturingSink: level filtering, the exact FormatLogLine text for each
 * attribute kind, quoting of unprintable text, and level parsing. It also covers the process-wide
 * logger being replaced and restored, and a logger that follows whichever process-wide logger is
 * current.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>

#include "internal/base/default_logger.h"

namespace orvel::base {
namespace {

TEST(LogTest, LinesCarryComponentMessageAndAttributes) {
  auto sink = std::make_shared<CapturingSink>();
  Logger log(sink, LogLevel::kInfo);
  log.Debug("graph: hidden");
  // Covers every attribute kind. "s 1" and "" must come out quoted.
  log.Warn("graph: store write failed", {{"session_id", "s 1"},
                                         {"count", 3},
                                         {"ok", false},
                                         {"error", Error::New("disk full")},
                                         {"wait", std::chrono::milliseconds(1500)},
                                         {"score", 0.5},
                                         {"empty", ""}});
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u) << "debug is below the level";
  EXPECT_EQ(
      FormatLogLine(records[0]),
      R"(WARN graph: store write failed session_id="s 1" count=3 ok=false error="disk full" wait=1.5s score=0.5 empty="")");
  EXPECT_EQ(records[0].Find("count")->Text(), "3");
  EXPECT_EQ(sink->Count("graph: store write failed"), 1u);

  Logger silent;
  silent.Error("nothing happens");
  EXPECT_FALSE(silent.Enabled(LogLevel::kError));
}

TEST(LogTest, TextsWithUnprintableCharactersAreQuoted) {
  auto sink = std::make_shared<CapturingSink>();
  Logger log(sink, LogLevel::kInfo);
  log.Info("rules: x", {{"tool", "run\u202Etxt.exe"}, {"name", "caf\u00E9"}, {"zw", "a\u200Bb"}});
  EXPECT_EQ(FormatLogLine(sink->records().at(0)),
            "INFO rules: x tool=\"run\\u202etxt.exe\" name=caf\u00E9 zw=\"a\\u200bb\"");
}

TEST(LogTest, ParsesLevels) {
  EXPECT_EQ(*ParseLogLevel(" DEBUG "), LogLevel::kDebug);
  EXPECT_EQ(*ParseLogLevel(""), LogLevel::kInfo);
  EXPECT_EQ(*ParseLogLevel("warn"), LogLevel::kWarn);
  EXPECT_FALSE(ParseLogLevel("loud").ok());
}

TEST(LogTest, TheProcessWideLoggerCanBeReplaced) {
  // These checks need the process-wide logger to be enabled at info but not at debug.
  const Logger before = DefaultLogger();
  EXPECT_TRUE(before.Enabled(LogLevel::kInfo));
  EXPECT_FALSE(before.Enabled(LogLevel::kDebug));
  auto sink = std::make_shared<CapturingSink>();
  SetDefaultLogger(Logger(sink, LogLevel::kWarn));
  DefaultLogger().Info("telemetry: dropped");
  DefaultLogger().Warn("telemetry: kept");
  // Restores the earlier logger so later tests see it unchanged.
  SetDefaultLogger(before);
  EXPECT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->Count("telemetry: kept"), 1u);
}

// A logger taken before the process-wide one is replaced writes through the
// replacement, at its level, once it is in place.
TEST(LogTest, AFollowingLoggerWritesThroughTheCurrentProcessWideLogger) {
  const Logger before = DefaultLogger();
  // Taken before any replacement, yet the expectations below need it to follow each later
  // SetDefaultLogger.
  const Logger following = FollowingDefaultLogger();
  auto first = std::make_shared<CapturingSink>();
  auto second = std::make_shared<CapturingSink>();
  SetDefaultLogger(Logger(first, LogLevel::kInfo));
  following.Info("orvel-pellaris: reported SERVICE_RUNNING to SCM");
  // Dropped, because the first replacement logs at info and above.
  following.Debug("orvel-pellaris: below the level");
  SetDefaultLogger(Logger(second, LogLevel::kDebug));
  following.Info("orvel-pellaris: SCM requested stop", {{"cmd", 1}});
  // Kept, because the second replacement lowers the level to debug.
  following.Debug("orvel-pellaris: debug now shown");
  SetDefaultLogger(before);
  EXPECT_EQ(first->Count("orvel-pellaris: reported SERVICE_RUNNING to SCM"), 1u);
  EXPECT_EQ(first->records().size(), 1u);
  ASSERT_EQ(second->records().size(), 2u);
  EXPECT_EQ(second->records()[0].Find("cmd")->Text(), "1");
  EXPECT_EQ(second->records()[1].message, "orvel-pellaris: debug now shown");
}

}  // namespace
}  // namespace orvel::base
