// Structured logging: "component: message" with key=value attributes.
//
// A Logger is a cheap value that forwards records to a sink; components take
// one at construction. The default Logger discards everything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace orvel::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);
// Reads "debug", "info", "warn" or "error" (any case); empty means info.
Result<LogLevel> ParseLogLevel(std::string_view text);

struct LogAttr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Duration>;

  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, double v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) LogAttr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }

  // The value as the text form shows it (durations as "1m0s").
  std::string Text() const;

  std::string key;
  Value value;
};

struct LogRecord {
  Time time;
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<LogAttr> attrs;

  // The attribute named `key`, or null.
  const LogAttr* Find(std::string_view key) const;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record) = 0;
};

class Logger {
 public:
  // Discards every record.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogSink> sink, LogLevel min_level = LogLevel::kInfo, const Clock* clock = nullptr)
      : sink_(std::move(sink)), min_level_(min_level), clock_(clock) {}

  bool Enabled(LogLevel level) const { return sink_ && level >= min_level_; }
  void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, message, attrs);
  }
  // Writes a record made by another logger, when its level is enabled here.
  void Write(const LogRecord& record) const {
    if (Enabled(record.level)) sink_->Write(record);
  }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_level_ = LogLevel::kInfo;
  const Clock* clock_ = nullptr;
};

// Keeps every record, for tests.
class CapturingSink final : public LogSink {
 public:
  void Write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // The first record with this message, if any.
  std::optional<LogRecord> Find(std::string_view message) const;
  size_t Count(std::string_view message) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Writes "2006/01/02 15:04:05 INFO message key=value ..." lines (local time)
// to a stdio stream it does not own.
class TextSink final : public LogSink {
 public:
  explicit TextSink(std::FILE* out) : out_(out) {}
  void Write(const LogRecord& record) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// Appends a key or value of a key=value line: in double quotes with escapes
// (Quote) when it is empty or holds white space, "=", a double quote or a
// non-printing character; as it is otherwise.
void AppendLogText(std::string& out, std::string_view s);

// The text line of a record without its time stamp: "INFO message k=v".
std::string FormatLogLine(const LogRecord& record);

}  // namespace orvel::base
