/*
 * Checks the agent's log lines end to end: FormatLine and FormatLocalTime on fixed records under a
 * fixed time zone, how InitLogger reads level and format names and installs the process-wide
 * logger, and how TraceSink adds span identifiers inside a Scope. Output captures what a sink
 * writes to a temporary stdio stream and reads it back as lines. The fixture saves and restores
 * both TZ and the default logger, since InitLogger replaces the latter.
 */
#include "internal/telemetry/log_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/default_logger.h"
#include "internal/telemetry/trace.h"

namespace orvel::telemetry {
namespace {

// Lines written to a temporary stream, read back whole.
class Output {
 public:
  // tmpfile gives a stream that is removed when closed, so each Output leaves nothing on disk.
  Output() : f_(std::tmpfile()) {}
  ~Output() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::vector<std::string> Lines() {
    // The sink's bytes may still sit in the stream's buffer; flushing before rewinding makes them
    // readable from the start.
    std::fflush(f_);
    std::rewind(f_);
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(f_)) != EOF;) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    // Text left over after the last character means the final line had no line break, which a
    // whole-line sink must never produce.
    EXPECT_EQ(line, "") << "every line ends with a line break";
    return lines;
  }

 private:
  std::FILE* f_;
};

// Runs with a fixed time zone, restored afterwards.
class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ may be unset; the optional records that, so TearDown removes it rather than setting it to
    // some value.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "XST-01:30", 1);  // 1 h 30 min east of UTC
    ::tzset();
    // InitLogger replaces the process-wide logger; saving it here keeps later tests from writing
    // into a stream this test has closed.
    saved_logger_ = base::DefaultLogger();
  }
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    base::SetDefaultLogger(saved_logger_);
  }

  std::optional<std::string> saved_tz_;
  base::Logger saved_logger_;
};

base::LogRecord Sample() {
  base::LogRecord r;
  // 03:04:05.5 UTC, which the fixture's zone shows as 04:34:05.5 +01:30.
  r.time = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 500000000);
  r.level = base::LogLevel::kWarn;
  r.message = "telemetry: metrics server failed";
  r.attrs = {{"addr", "127.0.0.1:9464"},
             {"error", base::Error::New("listen 127.0.0.1:9464: address already in use")},
             {"count", 3},
             {"ratio", 0.25},
             {"ok", false},
             {"wait", std::chrono::milliseconds(1500)},
             {"empty", ""},
             {"html", "<a href=\"x\">"}};
  return r;
}

TEST_F(LogLineTest, BothFormsOfARecord) {
  EXPECT_EQ(FormatLine(Sample(), LogFormat::kJson),
            R"({"time":"2026-01-02T04:34:05.5+01:30","level":"WARN","msg":"telemetry: metrics server failed",)"
            R"("addr":"127.0.0.1:9464","error":"listen 127.0.0.1:9464: address already in use","count":3,)"
            R"("ratio":0.25,"ok":false,"wait":1500000000,"empty":"","html":"\u003ca href=\"x\"\u003e"})");
  EXPECT_EQ(FormatLine(Sample(), LogFormat::kText),
            R"(time=2026-01-02T04:34:05.500+01:30 level=WARN msg="telemetry: metrics server failed" )"
            R"(addr=127.0.0.1:9464 error="listen 127.0.0.1:9464: address already in use" count=3 ratio=0.25 )"
            R"(ok=false wait=1.5s empty="" html="<a href=\"x\">")");
}

TEST_F(LogLineTest, LocalTimeForms) {
  const base::Time whole = base::Time::FromCivil(2026, 1, 2, 23, 0, 0);
  // 23:00 UTC plus 1 h 30 min crosses midnight, so the local date becomes January 3.
  EXPECT_EQ(FormatLocalTime(whole, false), "2026-01-03T00:30:00+01:30");
  EXPECT_EQ(FormatLocalTime(whole, true), "2026-01-03T00:30:00.000+01:30");
  const base::Time nanos = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 123456789);
  EXPECT_EQ(FormatLocalTime(nanos, false), "2026-01-02T04:34:05.123456789+01:30");
  EXPECT_EQ(FormatLocalTime(nanos, true), "2026-01-02T04:34:05.123+01:30");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalTime(nanos, false), "2026-01-02T03:04:05.123456789Z");
  ::setenv("TZ", "XST+05", 1);
  ::tzset();
  // XST+05 is 5 h west of UTC, so 23:00 UTC reads 18:00 on the same day with the offset -05:00.
  EXPECT_EQ(FormatLocalTime(whole, true), "2026-01-02T18:00:00.000-05:00");
}

TEST_F(LogLineTest, LevelAndFormatNamesWithoutRegardToCase) {
  struct Case {
    std::string level;
    std::string format;
    std::vector<std::string> levels_written;
    bool text;
  };
  // "loud" and "yaml" are unknown and fall back to info and JSON; "warning" is not "warn", so it
  // also means info.
  const std::vector<Case> cases = {
      {"", "", {"INFO", "WARN", "ERROR"}, false},
      {"info", "json", {"INFO", "WARN", "ERROR"}, false},
      {"debug", "text", {"DEBUG", "INFO", "WARN", "ERROR"}, true},
      {"DEBUG", "TEXT", {"DEBUG", "INFO", "WARN", "ERROR"}, true},
      {"Warn", "Json", {"WARN", "ERROR"}, false},
      {"error", "TeXt", {"ERROR"}, true},
      {"loud", "yaml", {"INFO", "WARN", "ERROR"}, false},
      {"warning", "", {"INFO", "WARN", "ERROR"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + c.level + ", format " + c.format);
    Output out;
    base::Logger logger = InitLogger(c.level, c.format, out.file());
    // The same four calls go through the returned logger and through DefaultLogger; each allowed
    // level appearing twice shows both reach the same sink.
    for (base::Logger l : {logger, base::DefaultLogger()}) {
      l.Debug("pellaris: d");
      l.Info("pellaris: i", {{"n", 1}});
      l.Warn("pellaris: w");
      l.Error("pellaris: e");
    }
    std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), 2 * c.levels_written.size()) << "InitLogger's logger is the process-wide one";
    for (size_t i = 0; i < lines.size(); ++i) {
      // Both passes write the allowed levels in the same order, so line i carries level i modulo
      // their count; with warn the lines read WARN, ERROR, WARN, ERROR.
      const std::string& level = c.levels_written[i % c.levels_written.size()];
      if (c.text) {
        EXPECT_TRUE(lines[i].starts_with("time=")) << lines[i];
        EXPECT_NE(lines[i].find(" level=" + level + " msg=\"pellaris: "), std::string::npos) << lines[i];
      } else {
        EXPECT_TRUE(lines[i].starts_with(R"({"time":")")) << lines[i];
        EXPECT_NE(lines[i].find(R"(","level":")" + level + R"(","msg":"pellaris: )"), std::string::npos) << lines[i];
      }
    }
  }
}

TEST_F(LogLineTest, RecordsWithinASpanCarryItsIdentifiers) {
  Output out;
  base::Logger log = InitLogger("info", "json", out.file());
  SpanContext span;
  span.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6, 0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  span.span_id = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  log.Info("tracing: outside");
  {
    Scope current(span);
    log.Info("tracing: inside", {{"k", "v"}});
    {
      // A default-constructed SpanContext is not a valid span, so records inside this scope get no
      // identifiers even though the outer span is still current.
      Scope none(SpanContext{});
      log.Info("tracing: cleared");
    }
  }
  // Leaving both scopes restores the state from before the first one, so this record again carries
  // no identifiers.
  log.Info("tracing: after");
  std::vector<std::string> lines = out.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(R"("msg":"tracing: outside"})")) << lines[0];
  // The identifiers come after the record's own attributes, as the last two keys of the line.
  EXPECT_TRUE(lines[1].ends_with(
      R"("msg":"tracing: inside","k":"v","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736","span_id":"00f067aa0ba902b7"})"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"("msg":"tracing: cleared"})")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(R"("msg":"tracing: after"})")) << lines[3];
}

}  // namespace
}  // namespace orvel::telemetry
