// Points in time (UTC, nanosecond precision, from year 1) and their text
// forms, and the clock through which time-dependent code reads the time.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMillis(int64_t millis);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // A civil UTC date and time.
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int64_t nanos = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const;
  int64_t UnixMillis() const;
  int64_t UnixNanos() const;  // meaningful only between 1678 and 2262
  int32_t Nanosecond() const { return nsec_; }

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  Time Truncate(Duration unit) const;  // towards the zero time, unit > 0

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

  // RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 in UTC to the second.
  std::string FormatRFC3339() const;
  // RFC 3339 in UTC with exactly three fraction digits.
  std::string FormatRFC3339Millis() const;
  // SQLite's own form: "YYYY-MM-DD HH:MM:SS".
  std::string FormatSQLite() const;

  // Reads RFC 3339 with or without fraction and with any offset, and
  // SQLite's "YYYY-MM-DD HH:MM:SS" with or without fraction (as UTC).
  static Result<Time> Parse(std::string_view text);

 private:
  // Seconds since 0001-01-01T00:00:00Z and the nanoseconds within it.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

// The source of the current time. Code whose behaviour depends on time
// takes a Clock, so tests can set the time instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// The process's real clock (stateless).
const Clock& RealClock();

// A clock that moves only when told to; safe to share between threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromCivil(2026, 1, 2, 3, 4, 5)) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace orvel::base
