// Comparing stored times as instants.
//
// Time columns hold text in several forms: RFC 3339 with zero to nine
// fraction digits (the stores), RFC 3339 with an offset, and SQLite's own
// "YYYY-MM-DD HH:MM:SS" (column defaults). Compared as plain text they
// misorder within a second ("…:21.1Z" sorts after "…:21.123Z", "…:21Z" after
// "…:21.5Z") and across forms. A time key is the instant in one fixed-width
// text form, "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" in UTC, so keys compare as
// text exactly as the instants compare in time.
//
// Every pooled connection has the deterministic SQL function time_key(x):
// the key of a text that is a time, NULL for NULL, and any other value
// unchanged (so it compares as before). Compare and order time columns
// through it, binding the other side's key from C++:
//
//   DELETE FROM agent_processes WHERE time_key(last_seen_at) < ?      -- TimeKey(cutoff)
//   ... ORDER BY time_key(last_seen_at) DESC
//
// The stored text itself is never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

struct sqlite3;

namespace orvel::sqlite {

// The name of the SQL function.
inline constexpr std::string_view kTimeKeyFunction = "time_key";

// The key of an instant.
std::string TimeKey(const base::Time& t);
// The key of a stored time text; nullopt when the text is not a time in one
// of the stored forms.
std::optional<std::string> TimeKey(std::string_view text);

// Registers time_key on a connection; the SQLite result code.
int RegisterTimeKey(sqlite3* db);

}  // namespace orvel::sqlite
