// The agent's log lines once telemetry has started: one line per record,
// as a JSON object or as key=value text, with the local time:
//
//   {"time":"2026-01-02T04:04:05.5+01:00","level":"INFO","msg":"pellaris: started","addr":"127.0.0.1:9090"}
//   time=2026-01-02T04:04:05.500+01:00 level=INFO msg="pellaris: started" addr=127.0.0.1:9090
//
// A record logged while a span is current on the logging thread (Scope)
// also carries its `trace_id` and `span_id`.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace orvel::telemetry {

enum class LogFormat { kJson, kText };

// RFC 3339 in local time with the zone offset ("Z" for UTC): with
// `millis`, exactly three fraction digits; otherwise up to nine, trailing
// zeros dropped.
std::string FormatLocalTime(const base::Time& t, bool millis);

// The line of a record without its final line break. JSON: "time",
// "level", "msg", then each attribute (durations in nanoseconds, errors as
// their text). Text: the same items as key=value pairs, a key or value in
// double quotes when it is empty or holds white space, "=", a double quote
// or a non-printing character, durations as "1m30s".
std::string FormatLine(const base::LogRecord& record, LogFormat format);

// Writes each record as one whole line to a stdio stream it does not own.
class LineSink final : public base::LogSink {
 public:
  LineSink(std::FILE* out, LogFormat format) : out_(out), format_(format) {}
  void Write(const base::LogRecord& record) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
  const LogFormat format_;
};

// Hands records to `inner`, adding `trace_id` and `span_id` (lower-case
// hexadecimal) when a valid span is current on the calling thread.
class TraceSink final : public base::LogSink {
 public:
  explicit TraceSink(std::shared_ptr<base::LogSink> inner) : inner_(std::move(inner)) {}
  void Write(const base::LogRecord& record) override;

 private:
  const std::shared_ptr<base::LogSink> inner_;
};

// Installs and returns the process-wide logger: lines to `out` in the
// format named by `format` ("text" in any case: text; anything else: JSON)
// at the level named by `level` ("debug", "warn" or "error" in any case;
// anything else, the empty text included: info), with trace identifiers.
base::Logger InitLogger(std::string_view level, std::string_view format, std::FILE* out = stdout);

}  // namespace orvel::telemetry
