/*
 * Keeps an instant as whole seconds counted from 0001-01-01 plus a nanosecond part that FromUnix,
 * Add and Truncate hold in [0, 1e9). The instant converts to and from Unix time, system clock
 * points and UTC civil dates. The civil conversions count days over 400-year eras of the proleptic
 * Gregorian calendar. Formatting writes RFC 3339 or SQLite's space-separated form from the civil
 * fields. Parsing reads those forms, applies any offset and rejects instants outside years 0
 * through 9999. Clocks hand out the current Time, either from the system clock or from a value
 * that is set and advanced under a mutex.
 */
#include "internal/base/time.h"

#include <cstdio>

namespace orvel::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;
constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls last, which makes January and February
  // part of the year before.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives era -1 and year of era 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from March 1: months map to 0..11, and (153*mp+2)/5 counts the days before
  // each one, so January 1 gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days fill a 400-year era, and 719468 shifts the origin so that 1970-01-01 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

constexpr Civil CivilFromUnix(int64_t unix_seconds) {
  // Floor split into days and seconds of the day: -1 becomes day -1 at second 86399, which is
  // 1969-12-31 23:59:59.
  int64_t days = unix_seconds / kSecondsPerDay;
  int64_t rem = unix_seconds % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era, found by taking out the leap days of every 4, 100 and 400 years before
  // dividing by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year in the March-based count.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

std::string FormatBase(int64_t unix_seconds, char separator) {
  Civil c = CivilFromUnix(unix_seconds);
  char buf[64];
  // A year outside 0 to 9999 prints with a sign or more than four digits, which Parse does not
  // read.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                separator, c.hour, c.minute, c.second);
  return buf;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Reads exactly n ASCII digits at pos and takes no sign. On failure, out is left untouched.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool ValidDay(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  int max = kDays[month - 1];
  // Gregorian leap rule: 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) max = 29;
  return day <= max;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // Whole seconds are carried out of nanos, then a negative remainder is raised: 0 s and -1 ns
  // become -1 s and 999999999 ns.
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Time t;
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromUnixMillis(int64_t millis) {
  // Truncating division gives ms the sign of millis, so -1500 becomes -1 s and -500 ms, which
  // FromUnix turns into -2 s plus 500000000 ns.
  int64_t s = millis / 1000;
  int64_t ms = millis % 1000;
  return FromUnix(s, ms * 1000000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The time fields are not range-checked here: hour 24 simply adds into the next day.
  return FromUnix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos);
}

int64_t Time::UnixSeconds() const { return sec_ - kUnixToInternal; }
int64_t Time::UnixMillis() const { return UnixSeconds() * 1000 + nsec_ / 1000000; }
int64_t Time::UnixNanos() const { return UnixSeconds() * kNanosPerSecond + nsec_; }

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  Time t = *this;
  t.sec_ += n / kNanosPerSecond;
  // Division and remainder truncate toward zero, so ns lies between -999999999 and 1999999999 and
  // needs at most one carry either way.
  int64_t ns = t.nsec_ + n % kNanosPerSecond;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++t.sec_;
  } else if (ns < 0) {
    ns += kNanosPerSecond;
    --t.sec_;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  return Duration((sec_ - earlier.sec_) * kNanosPerSecond + (nsec_ - earlier.nsec_));
}

Time Time::Truncate(Duration unit) const {
  const int64_t u = unit.count();
  if (u <= 0) return *this;
  // Whole-second units round sec_ down to a multiple counted from 0001-01-01 and drop the
  // nanoseconds.
  if (u % kNanosPerSecond == 0) {
    const int64_t us = u / kNanosPerSecond;
    Time t;
    t.sec_ = sec_ - sec_ % us;
    return t;
  }
  // Units that divide a second, such as 1 ms, clear only the low digits: 123456789 ns becomes
  // 123000000.
  if (kNanosPerSecond % u == 0) {
    Time t = *this;
    t.nsec_ = static_cast<int32_t>(nsec_ - nsec_ % u);
    return t;
  }
  // Units that do not divide a second: fall back to whole nanoseconds since the zero time.
  __extension__ using Wide = __int128;
  // 128 bits are needed because the seconds since year 1 times 1e9 exceed the int64 range.
  Wide total = static_cast<Wide>(sec_) * kNanosPerSecond + nsec_;
  total -= total % u;
  Time t;
  t.sec_ = static_cast<int64_t>(total / kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(total % kNanosPerSecond);
  return t;
}

std::string Time::FormatRFC3339Nano() const {
  std::string out = FormatBase(UnixSeconds(), 'T');
  if (nsec_ != 0) {
    char frac[16];
    // Nine digits with the trailing zeros removed: 500000000 ns writes ".5". The loop stops
    // because nsec_ is nonzero.
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string Time::FormatRFC3339() const { return FormatBase(UnixSeconds(), 'T') + "Z"; }

std::string Time::FormatRFC3339Millis() const {
  char frac[16];
  // Always three digits, truncated rather than rounded: 999999999 ns writes ".999".
  std::snprintf(frac, sizeof frac, ".%03dZ", nsec_ / 1000000);
  return FormatBase(UnixSeconds(), 'T') + frac;
}

std::string Time::FormatSQLite() const { return FormatBase(UnixSeconds(), ' '); }

Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&] { return Error::New("parsing time " + Quote(text) + ": not RFC 3339 or SQLite date-time"); };
  int year, month, day, hour, minute, second;
  // Fixed layout: the date at offsets 0-9, the separator at 10 and hh:mm:ss at 11-18. The size
  // check comes first so every index stays in bounds.
  if (text.size() < 19 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) || text[7] != '-' ||
      !Digits(text, 8, 2, day) || !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return fail();
  }
  const char sep = text[10];
  const bool sqlite = sep == ' ';
  if (sep != 'T' && sep != 't' && !sqlite) return fail();
  if (!ValidDay(year, month, day) || hour > 23 || minute > 59 || second > 59) {
    return Error::New("parsing time " + Quote(text) + ": value out of range");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    // Digits past the ninth are consumed but ignored, so ".1234567899" truncates to 123456789 ns.
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A dot with no digits after it is rejected.
    if (pos == start) return fail();
  }
  int64_t offset = 0;
  if (sqlite) {
    if (pos != text.size()) return fail();
  } else {
    // The RFC 3339 form must end with a zone: "Z", "z" or ±hh:mm, and nothing may follow it.
    if (pos >= text.size()) return fail();
    char z = text[pos];
    if (z == 'Z' || z == 'z') {
      if (pos + 1 != text.size()) return fail();
    } else if (z == '+' || z == '-') {
      int oh, om;
      if (text.size() != pos + 6 || !Digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' ||
          !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
        return fail();
      }
      // The offset is east of UTC and is subtracted, so 12:00+02:00 becomes 10:00Z.
      offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    } else {
      return fail();
    }
  }
  const Time t = FromCivil(year, month, day, hour, minute, second, nanos).Add(std::chrono::seconds(-offset));
  // An offset can carry the instant out of the years the forms can write.
  static const int64_t kFirst = FromCivil(0, 1, 1).UnixSeconds();
  static const int64_t kEnd = FromCivil(10000, 1, 1).UnixSeconds();
  if (t.UnixSeconds() < kFirst || t.UnixSeconds() >= kEnd) {
    return Error::New("parsing time " + Quote(text) + ": value out of range");
  }
  return t;
}

Time SystemClock::Now() const { return Time::FromSystem(std::chrono::system_clock::now()); }

const Clock& RealClock() {
  // Built once on the first call and shared by every caller.
  static const SystemClock clock;
  return clock;
}

Time ManualClock::Now() const {
  // Now, Set and Advance all hold mu_, so Advance's read, add and write is never interleaved with
  // the other two.
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace orvel::base
