#include "internal/base/log.h"

#include <gtest/gtest.h>

#include "internal/base/default_logger.h"

namespace orvel::base {
namespace {

TEST(LogTest, LinesCarryComponentMessageAndAttributes) {
  auto sink = std::make_shared<CapturingSink>();
  Logger log(sink, LogLevel::kInfo);
  log.Debug("graph: hidden");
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
  const Logger before = DefaultLogger();
  EXPECT_TRUE(before.Enabled(LogLevel::kInfo));
  EXPECT_FALSE(before.Enabled(LogLevel::kDebug));
  auto sink = std::make_shared<CapturingSink>();
  SetDefaultLogger(Logger(sink, LogLevel::kWarn));
  DefaultLogger().Info("telemetry: dropped");
  DefaultLogger().Warn("telemetry: kept");
  SetDefaultLogger(before);
  EXPECT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->Count("telemetry: kept"), 1u);
}

}  // namespace
}  // namespace orvel::base
