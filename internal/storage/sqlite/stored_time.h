// How the stores write and read time columns.
//
// A store writes a time as RFC 3339 text in UTC with up to nine fraction
// digits (TimeText). A column may also hold SQLite's own "YYYY-MM-DD
// HH:MM:SS" (column defaults) or RFC 3339 with an offset written by another
// program; ParseStoredTime reads each of them.
//
//   db.Exec(ctx, "UPDATE approvals SET decided_at = ? WHERE id = ?", sqlite::TimeText(now), id);
//   req.created_at = sqlite::ReadTime(row.Text(7));
//   s.quarantined_at = sqlite::ReadNullableTime(row, 13);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace orvel::sqlite {

// The text a store writes for `t`.
std::string TimeText(const base::Time& t);
// NULL (none) for no time or the zero time, else TimeText.
std::optional<std::string> NullableTimeText(const std::optional<base::Time>& t);

// The time a stored text holds: the zero time for the empty text, none for a
// text that is not a time.
std::optional<base::Time> ParseStoredTime(std::string_view text);
// ParseStoredTime, with the zero time for a text that is not a time.
base::Time ReadTime(std::string_view text);

// A nullable time column of a row (Row or Rows): none for NULL or a text
// that is not a time.
template <typename Row>
std::optional<base::Time> ReadNullableTime(const Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return ParseStoredTime(row.Text(col));
}

}  // namespace orvel::sqlite
