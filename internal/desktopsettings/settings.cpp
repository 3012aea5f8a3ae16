/*
 * Reads and writes single key/value rows of the settings table through the handle passed to each
 * call, keeping no cache. Get maps a missing row to the shared ErrKeyNotFound error and wraps
 * every other failure with the quoted key. GetBool and SetBool add the "1"/"0" flag convention on
 * top of Get and Set.
 */
#include "internal/desktopsettings/settings.h"

#include "internal/base/text.h"

namespace orvel::desktopsettings {

using base::Error;
using base::Result;
using base::Status;

namespace {

// A function-local static gives one Error object, built on first use and returned by reference
// each time.
const Error& ErrNilDB() {
  static const Error err = Error::New("desktopsettings: nil db");
  return err;
}

}  // namespace

const Error& ErrKeyNotFound() {
  static const Error err = Error::New("desktopsettings: key not found");
  return err;
}

Result<std::string> Get(const base::Context& ctx, sqlite::Handle* db, std::string_view key) {
  if (db == nullptr) return ErrNilDB();
  auto row = db->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key);
  if (!row.ok()) {
    // Only no-rows becomes ErrKeyNotFound; any other query failure, such as a missing table, is
    // wrapped and does not match it.
    if (row.error().Is(sqlite::ErrNoRows())) return ErrKeyNotFound();
    return Error::Wrap(row.error(), "desktopsettings get " + base::Quote(key));
  }
  return row->Text(0);
}

bool GetBool(const base::Context& ctx, sqlite::Handle* db, std::string_view key, bool fallback) {
  auto value = Get(ctx, db, key);
  if (!value.ok()) return fallback;
  // Exact comparison: "True", "yes" and " 1" all read as false.
  return *value == "1" || *value == "true";
}

Status Set(const base::Context& ctx, sqlite::Handle* db, std::string_view key, std::string_view value) {
  if (db == nullptr) return ErrNilDB();
  // One upsert statement keeps a single row per key; a rewrite moves updated_at to now even when
  // the value is unchanged.
  auto res = db->Exec(ctx,
                      "INSERT INTO settings (key, value) VALUES (?, ?) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')",
                      key, value);
  if (!res.ok()) return Error::Wrap(res.error(), "desktopsettings set " + base::Quote(key));
  return {};
}

Status SetBool(const base::Context& ctx, sqlite::Handle* db, std::string_view key, bool value) {
  return Set(ctx, db, key, value ? "1" : "0");
}

}  // namespace orvel::desktopsettings
