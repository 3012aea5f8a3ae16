#include "internal/storage/postgres/time.h"

#include <chrono>

namespace orvel::postgres {

base::Result<base::Time> ParseTime(std::string_view text) {
  auto fail = [&] { return base::Error::New("postgres: cannot read time " + base::Quote(text)); };
  // RFC 3339, or a timestamp without zone (PostgreSQL's form is SQLite's).
  if (auto t = base::Time::Parse(text); t.ok()) return t;
  // Otherwise "<date> <time>" followed by a signed offset of hours, with
  // minutes and seconds when the zone has them.
  const size_t sign = text.find_last_of("+-");
  if (sign == std::string_view::npos || sign < 19 || text[10] != ' ') return fail();
  const std::string_view offset = text.substr(sign + 1);
  int64_t parts[3] = {0, 0, 0};
  size_t n = 0;
  for (size_t i = 0; i <= offset.size(); i += 3) {
    if (n == 3 || i + 2 > offset.size() || offset[i] < '0' || offset[i] > '9' || offset[i + 1] < '0' ||
        offset[i + 1] > '9' || (i + 2 < offset.size() && offset[i + 2] != ':')) {
      return fail();
    }
    parts[n++] = (offset[i] - '0') * 10 + (offset[i + 1] - '0');
    if (i + 2 == offset.size()) break;
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return fail();
  auto local = base::Time::Parse(text.substr(0, sign));
  if (!local.ok()) return fail();
  const int64_t seconds = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * (text[sign] == '-' ? -1 : 1);
  return local->Add(std::chrono::seconds(-seconds));
}

}  // namespace orvel::postgres
