/*
 * Turns log records into single text or JSON lines and writes them to a stdio stream. TraceSink
 * wraps another sink and adds the current span's trace and span ids before passing each record on.
 * InitLogger builds the chain TraceSink → LineSink from level and format strings and installs it
 * as the default logger.
 */
#include "internal/telemetry/log_sink.h"

#include <ctime>

#include "internal/base/default_logger.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/telemetry/trace.h"

namespace orvel::telemetry {
namespace {

void WriteJsonValue(base::JsonWriter& w, const base::LogAttr::Value& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::Duration>) {
          // A Duration is written as its raw tick count, with no unit attached.
          w.Int(v.count());
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON holds no NaN or infinity: those are written as their text.
          std::string number;
          // The scratch string only checks whether the double can be written as a JSON number; its
          // contents are discarded.
          if (base::AppendJsonDouble(number, v)) {
            w.Double(v);
          } else {
            w.String(base::FormatFloat(v));
          }
        } else {
          w.Write(v);
        }
      },
      value);
}

std::string JsonLine(const base::LogRecord& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("time", FormatLocalTime(r.time, false));
  w.Field("level", base::LogLevelName(r.level));
  w.Field("msg", r.message);
  for (const base::LogAttr& a : r.attrs) {
    w.Key(a.key);
    WriteJsonValue(w, a.value);
  }
  w.EndObject();
  return w.text();
}

std::string TextLine(const base::LogRecord& r) {
  std::string line = "time=" + FormatLocalTime(r.time, true);
  line += " level=";
  line += base::LogLevelName(r.level);
  line += " msg=";
  base::AppendLogText(line, r.message);
  for (const base::LogAttr& a : r.attrs) {
    line += ' ';
    base::AppendLogText(line, a.key);
    line += '=';
    base::AppendLogText(line, a.Text());
  }
  return line;
}

}  // namespace

std::string FormatLocalTime(const base::Time& t, bool millis) {
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (millis) {
    char frac[8];
    // Millisecond mode truncates to three digits: 123456789 ns gives ".123".
    std::snprintf(frac, sizeof frac, ".%03d", t.Nanosecond() / 1000000);
    out += frac;
  } else if (t.Nanosecond() != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.Nanosecond());
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // For example, an offset of -16200 seconds gives a = 16200 and is written as "-04:30".
    const int a = static_cast<int>((offset < 0 ? -offset : offset) % 86400);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    out += zone;
  }
  return out;
}

std::string FormatLine(const base::LogRecord& record, LogFormat format) {
  return format == LogFormat::kJson ? JsonLine(record) : TextLine(record);
}

void LineSink::Write(const base::LogRecord& record) {
  // The line is formatted outside the lock; the write and flush happen under it so that lines from
  // different threads do not interleave.
  const std::string line = FormatLine(record, format_) + "\n";
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void TraceSink::Write(const base::LogRecord& record) {
  const SpanContext span = CurrentSpanContext();
  if (!span.valid()) {
    inner_->Write(record);
    return;
  }
  // The record is copied so the caller's attributes stay unchanged when the ids are appended.
  base::LogRecord with_ids = record;
  with_ids.attrs.emplace_back("trace_id", span.TraceIdHex());
  with_ids.attrs.emplace_back("span_id", span.SpanIdHex());
  inner_->Write(with_ids);
}

base::Logger InitLogger(std::string_view level, std::string_view format, std::FILE* out) {
  // Any level other than debug, warn or error (compared case-insensitively) leaves the minimum
  // level at info.
  base::LogLevel min = base::LogLevel::kInfo;
  if (base::EqualFold(level, "debug")) min = base::LogLevel::kDebug;
  if (base::EqualFold(level, "warn")) min = base::LogLevel::kWarn;
  if (base::EqualFold(level, "error")) min = base::LogLevel::kError;
  // Any format except "text" selects JSON.
  const LogFormat f = base::EqualFold(format, "text") ? LogFormat::kText : LogFormat::kJson;
  base::Logger logger(std::make_shared<TraceSink>(std::make_shared<LineSink>(out, f)), min);
  base::SetDefaultLogger(logger);
  return logger;
}

}  // namespace orvel::telemetry
