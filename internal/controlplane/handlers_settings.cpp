// The console's two switches: demo mode and opt-in usage telemetry, stored
// in the settings table. Top-level routes: no authenticator, rate limit,
// quota, CSRF, role or tenant check.
#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/server.h"
#include "internal/desktopsettings/settings.h"

namespace orvel::controlplane {
namespace {

// {"enabled": flag}, the body of both POSTs and the answer of all four.
struct EnabledBody {
  bool enabled = false;
  void WriteJson(base::JsonWriter& w) const { w.BeginObject().Field("enabled", enabled).EndObject(); }
};

// The posted flag: a missing "enabled" (or null) is false, unknown keys are
// ignored; anything else that is not {"enabled": bool} is refused.
base::Result<EnabledBody> DecodeEnabled(const httpserver::Request& req) {
  auto obj = DecodeObjectBody(req);
  if (!obj.ok()) return obj.error();
  EnabledBody out;
  if (auto st = base::ReadMember(*obj, "enabled", out.enabled); !st.ok()) return st.error();
  return out;
}

}  // namespace

void Server::HandleSettingsDemoModeGet(Request&, Response& res) { WriteJSON(res, 200, EnabledBody{DemoEnabled()}); }

void Server::HandleSettingsDemoModeSet(Request& req, Response& res) {
  auto body = DecodeEnabled(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid JSON body");
  if (sqlite_pool_ == nullptr) return WriteJSONError(res, 503, "settings store not available");
  if (auto st = desktopsettings::SetBool(WriteContext(req), sqlite_pool_, desktopsettings::kDemoEnabled, body->enabled);
      !st.ok()) {
    return WriteJSONError(res, 500, st.error().message());
  }
  // Stored first, so the flag never says what a restart would not.
  SetDemoEnabled(body->enabled);
  WriteJSON(res, 200, *body);
}

void Server::HandleSettingsTelemetryGet(Request&, Response& res) {
  const bool on = sqlite_pool_ != nullptr &&
                  desktopsettings::GetBool(base::Context(), sqlite_pool_, desktopsettings::kTelemetryEnabled, false);
  WriteJSON(res, 200, EnabledBody{on});
}

void Server::HandleSettingsTelemetrySet(Request& req, Response& res) {
  auto body = DecodeEnabled(req);
  if (!body.ok()) return WriteJSONError(res, 400, "invalid JSON body");
  if (sqlite_pool_ == nullptr) return WriteJSONError(res, 503, "settings store not available");
  const base::Context write = WriteContext(req);
  if (auto st = desktopsettings::SetBool(write, sqlite_pool_, desktopsettings::kTelemetryEnabled, body->enabled);
      !st.ok()) {
    return WriteJSONError(res, 500, st.error().message());
  }
  if (body->enabled) {
    // The first consent is kept for good: switching off and on again
    // does not move it.
    auto consented = desktopsettings::Get(base::Context(), sqlite_pool_, desktopsettings::kTelemetryConsentedAt);
    if (!consented.ok() || consented->empty()) {
      (void)desktopsettings::Set(write, sqlite_pool_, desktopsettings::kTelemetryConsentedAt,
                                 clock_->Now().FormatRFC3339());
    }
  }
  WriteJSON(res, 200, *body);
}

}  // namespace orvel::controlplane
