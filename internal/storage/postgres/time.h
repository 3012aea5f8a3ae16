// Times as the server database writes and reads them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace orvel::postgres {

// Reads a timestamptz as PostgreSQL writes it in its ISO style
// ("2026-12-14 19:50:01.123456+00", offsets "+05:30" and "-03:53:28" too),
// a timestamp without zone (as UTC), or RFC 3339. "infinity", dates before
// the year 1 and anything else are refused.
base::Result<base::Time> ParseTime(std::string_view text);

// A time as a bound parameter: RFC 3339 in UTC with its fraction, which
// PostgreSQL reads as a timestamptz.
inline std::string TimeParam(base::Time t) { return t.FormatRFC3339Nano(); }

}  // namespace orvel::postgres
