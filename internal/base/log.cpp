/*
 * Formats and routes log records. Logger::Log stamps a record with its clock's time and passes it
 * to its sink. CapturingSink stores records under a mutex for tests, and TextSink writes one
 * time-stamped line per record. FormatLogLine builds the key=value text and quotes string values
 * only where NeedsQuoting finds a character that would make the line ambiguous or unreadable.
 */
#include "internal/base/log.h"

#include <ctime>

namespace orvel::base {
namespace {

bool NeedsQuoting(std::string_view s) {
  // Empty text is quoted so a pair never ends in a bare "=".
  if (s.empty()) return true;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // U+FFFD, the Unicode replacement character, is quoted along with the other listed runes. For
    // example, "café" stays bare but a zero-width space forces quotes.
    if (r == '=' || r == '"' || r == 0xFFFD || !IsPrint(r) || IsSpace(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

}  // namespace

void AppendLogText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only for a value outside the four named levels, such as an integer cast to LogLevel.
  return "INFO";
}

Result<LogLevel> ParseLogLevel(std::string_view text) {
  // Surrounding space and case are ignored, but the error message quotes the text as it was given.
  std::string t = ToLower(TrimSpace(text));
  if (t.empty() || t == "info") return LogLevel::kInfo;
  if (t == "debug") return LogLevel::kDebug;
  if (t == "warn" || t == "warning") return LogLevel::kWarn;
  if (t == "error") return LogLevel::kError;
  return Error::New("unknown log level " + Quote(text));
}

std::string LogAttr::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat(v);
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(v);
        } else {
          // The remaining alternatives are int64_t and uint64_t.
          return std::to_string(v);
        }
      },
      value);
}

// Linear search that returns the first attribute with the key. The pointer stays valid while the
// record's attrs are unchanged.
const LogAttr* LogRecord::Find(std::string_view key) const {
  for (const auto& a : attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

void Logger::Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) const {
  // A disabled level returns before any record is built, so a silent Logger costs only this check.
  if (!Enabled(level)) return;
  LogRecord r;
  // A Logger made without a clock uses RealClock.
  r.time = (clock_ != nullptr ? *clock_ : RealClock()).Now();
  r.level = level;
  r.message = std::string(message);
  r.attrs.assign(attrs.begin(), attrs.end());
  sink_->Write(r);
}

void CapturingSink::Write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingSink::records() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can read it while other threads keep writing.
  return records_;
}

std::optional<LogRecord> CapturingSink::Find(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

size_t CapturingSink::Count(std::string_view message) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : records_) n += r.message == message;
  return n;
}

void CapturingSink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

std::string FormatLogLine(const LogRecord& record) {
  std::string line(LogLevelName(record.level));
  line += ' ';
  line += record.message;
  for (const auto& a : record.attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    // Only string values can need quotes. Other kinds are written by Text, e.g. a 1500 ms duration
    // as 1.5s.
    if (std::holds_alternative<std::string>(a.value)) {
      AppendLogText(line, std::get<std::string>(a.value));
    } else {
      line += a.Text();
    }
  }
  return line;
}

void TextSink::Write(const LogRecord& record) {
  // Sub-second time is dropped from the stamp.
  std::time_t secs = static_cast<std::time_t>(record.time.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + FormatLogLine(record) + "\n";
  // The line is built before locking, so the lock covers only the write and flush. Each record is
  // one write under the mutex, so lines from several threads never interleave.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace orvel::base
