// The daemon's run-time settings: one row per key in the `settings` table,
// changed from the console without a restart. Plain functions over the
// shared handle; nothing is kept in memory.
//
//   if (desktopsettings::GetBool(ctx, &db->Pool(), desktopsettings::kDemoEnabled, false)) ...
//   auto id = desktopsettings::Get(ctx, &db->Pool(), desktopsettings::kTelemetryInstallID);
//   if (!id.ok() && id.error().Is(desktopsettings::ErrKeyNotFound())) ...
//
// Keys are namespaced by component with a point. A flag is stored as "1" or
// "0"; "1" and "true" read as set. Each row's updated_at is the time of its
// last write, UTC with milliseconds ("2026-06-02T09:16:21.500Z"), set by the
// database.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::desktopsettings {

// The keys in use.
inline constexpr std::string_view kDemoEnabled = "demo.enabled";                     // flag
inline constexpr std::string_view kTelemetryEnabled = "telemetry.enabled";           // flag
inline constexpr std::string_view kTelemetryConsentedAt = "telemetry.consented_at";  // RFC 3339, no fraction
inline constexpr std::string_view kTelemetryInstallID = "telemetry.install_id";      // identifier text

// "desktopsettings: key not found": the key has no row. Compare with Is().
const base::Error& ErrKeyNotFound();

// The value of `key`. Errors: "desktopsettings: nil db", ErrKeyNotFound(),
// "desktopsettings get %q: %w".
base::Result<std::string> Get(const base::Context& ctx, sqlite::Handle* db, std::string_view key);

// True exactly when the value is "1" or "true"; `fallback` when Get fails
// for any reason, a missing key included. Never fails.
bool GetBool(const base::Context& ctx, sqlite::Handle* db, std::string_view key, bool fallback);

// Stores `value` under `key`, replacing an existing value and moving its
// updated_at to now. Errors: "desktopsettings: nil db", "desktopsettings set %q: %w".
base::Status Set(const base::Context& ctx, sqlite::Handle* db, std::string_view key, std::string_view value);

// Set with "1" for true and "0" for false.
base::Status SetBool(const base::Context& ctx, sqlite::Handle* db, std::string_view key, bool value);

}  // namespace orvel::desktopsettings
