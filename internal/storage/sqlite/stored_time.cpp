/*
 * Converts times to the text written into time columns and parses that text back, giving special
 * results for empty and unparsable text.
 */
#include "internal/storage/sqlite/stored_time.h"

namespace orvel::sqlite {

std::string TimeText(const base::Time& t) { return t.FormatRFC3339Nano(); }

std::optional<std::string> NullableTimeText(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return TimeText(*t);
}

std::optional<base::Time> ParseStoredTime(std::string_view text) {
  // Empty text is checked before parsing, so it yields the zero time rather than none.
  if (text.empty()) return base::Time();
  auto t = base::Time::Parse(text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

base::Time ReadTime(std::string_view text) { return ParseStoredTime(text).value_or(base::Time()); }

}  // namespace orvel::sqlite
