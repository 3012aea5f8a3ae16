/*
 * Builds fixed-width UTC keys so times compare as text in instant order, from C++ and through a
 * SQL function registered per connection. WriteKey is the one formatter both paths share; the SQL
 * function returns any value that is not parsable text unchanged.
 */
#include "internal/storage/sqlite/timekey.h"

#include <sqlite3.h>

#include <cstdio>

namespace orvel::sqlite {
namespace {

constexpr size_t kKeySize = 30;  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"

// Writes the key of `t` into `out` (kKeySize bytes and a terminating NUL).
void WriteKey(const base::Time& t, char (&out)[kKeySize + 1]) {
  // FormatRFC3339 gives "YYYY-MM-DDTHH:MM:SSZ" for every year the parser reads.
  const std::string whole = t.FormatRFC3339();
  // Keeps the first 19 characters (date and time to the second), then nine zero-padded nanosecond
  // digits and Z; 7 ns gives ".000000007Z".
  std::snprintf(out, sizeof out, "%.19s.%09dZ", whole.c_str(), static_cast<int>(t.Nanosecond()));
}

void TimeKeyFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) return;
  sqlite3_value* v = argv[0];
  // Values that are not text, NULL included, are returned as they came.
  if (sqlite3_value_type(v) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, v);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int size = sqlite3_value_bytes(v);
  auto t = base::Time::Parse(std::string_view(text, static_cast<size_t>(size)));
  if (!t.ok()) {
    sqlite3_result_value(ctx, v);
    return;
  }
  char key[kKeySize + 1];
  WriteKey(*t, key);
  // SQLITE_TRANSIENT makes SQLite copy the stack buffer before it goes out of scope.
  sqlite3_result_text(ctx, key, static_cast<int>(kKeySize), SQLITE_TRANSIENT);
}

}  // namespace

std::string TimeKey(const base::Time& t) {
  char key[kKeySize + 1];
  WriteKey(t, key);
  return std::string(key, kKeySize);
}

std::optional<std::string> TimeKey(std::string_view text) {
  auto t = base::Time::Parse(text);
  if (!t.ok()) return std::nullopt;
  return TimeKey(*t);
}

int RegisterTimeKey(sqlite3* db) {
  return sqlite3_create_function_v2(db, kTimeKeyFunction.data(), 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, &TimeKeyFunction,
                                    nullptr, nullptr, nullptr);
}

}  // namespace orvel::sqlite
