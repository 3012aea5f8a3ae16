// The readers of times, durations, numbers and host:port addresses, and the
// quoted form: what is read is written and read back to the same value.
#include <cmath>
#include <string>

#include "internal/base/hostport.h"
#include "internal/base/redact.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/fuzz/fuzz.h"

// Each reader is fed the raw input. When it accepts it, the value is written out and read again,
// and the result must equal the first value. The quoting, repair and password checks run on every
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = orvel::base;
  using orvel::fuzz::Check;
  const std::string_view text = orvel::fuzz::Text(data, size);
  if (auto t = base::Time::Parse(text); t.ok()) {
    // The RFC 3339 form with nanoseconds keeps the fraction and writes UTC, so it must give back
    // the same instant. The SQLite form drops both the fraction and the zone, so only that it
    // parses is checked.
    auto back = base::Time::Parse(t->FormatRFC3339Nano());
    Check(back.ok() && *back == *t, "a time read is written and read back");
    Check(base::Time::Parse(t->FormatSQLite()).ok(), "a time read is written in SQLite's form");
  }
  if (auto d = base::ParseDuration(text); d.ok()) {
    auto back = base::ParseDuration(base::FormatDuration(*d));
    Check(back.ok() && *back == *d, "a duration read is written and read back");
  }
  if (auto f = base::ParseFloat(text); f.ok()) {
    auto back = base::ParseFloat(base::FormatFloat(*f));
    // NaN never equals itself, so two NaNs count as a match.
    Check(back.ok() && (*back == *f || (std::isnan(*back) && std::isnan(*f))), "a float read is written and read back");
  }
  if (auto n = base::ParseInt(text); n.ok()) {
    Check(*base::ParseInt(std::to_string(*n)) == *n, "an integer read is written and read back");
  }
  if (auto hp = base::ParseHostPort(text); hp.ok()) {
    auto back = base::ParseHostPort(base::JoinHostPort(hp->host, hp->port));
    Check(back.ok() && *back == *hp, "an address read is written and read back");
  }
  Check(base::FirstInvalidUTF8(base::Quote(text)) == std::string_view::npos, "the quoted form is UTF-8");
  // The bound of half the input forces cuts: a cut must stay within the bound and never split a
  // character, and repair must change nothing the second time.
  const std::string repaired = base::ToValidUTF8(text, size / 2);
  Check(repaired.size() <= size / 2 && base::FirstInvalidUTF8(repaired) == std::string_view::npos &&
            base::ToValidUTF8(repaired) == repaired,
        "the repaired text is UTF-8 within its bound, and repairing it again changes nothing");
  size_t last = 0;
  for (const auto& [first, end] : base::FindPasswords(text)) {
    // Starting at or after the previous end means the spans are sorted and do not overlap.
    Check(first >= last && first <= end && end <= text.size(), "password spans lie in order inside the text");
    last = end;
  }
  return 0;
}
