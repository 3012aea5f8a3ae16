/*
 * Tests the demo-mode and telemetry switch routes end to end. Each test starts the control plane,
 * calls it over HTTP, then compares the answer with the flag in memory and with the row that
 * desktopsettings holds in the settings table. The tests check that a POST writes the table before
 * it sets the in-memory demo flag. They also check that both POST routes decode bodies alike, that
 * a missing store or a failed write leaves the flags off, and that the first telemetry consent
 * time survives later toggles.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/handlers_test_util.h"
#include "internal/desktopsettings/settings.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

using testing::ErrorBody;

// Only one helper is added to the REST fixture, so every test here runs against the fixture's
// SQLite database and clock.
class SettingsTest : public testing::RestTest {
 protected:
  // Reads a key through desktopsettings, not through SQL, so the value is compared as the handlers
  // store it. On error it returns the message, and a failing comparison then prints why.
  std::string Stored(std::string_view key) {
    auto v = desktopsettings::Get(base::Context(), &db_->Pool(), key);
    return v.ok() ? *v : v.error().message();
  }
};

TEST_F(SettingsTest, DemoModeIsStoredThenTakesEffect) {
  Start();
  // Before any POST the flag is off, and the answer is the JSON line with its trailing newline.
  EXPECT_EQ(Call("GET", "/api/v1/settings/demo-mode").body, "{\"enabled\":false}\n");

  auto on = Call("POST", "/api/v1/settings/demo-mode", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.Get("Content-Type"), "application/json");
  EXPECT_EQ(on.body, "{\"enabled\":true}\n");
  EXPECT_EQ(Stored(desktopsettings::kDemoEnabled), "1");
  EXPECT_TRUE(cp_->DemoEnabled());
  // The flag answers, not the table.
  Exec("UPDATE settings SET value = '0' WHERE key = 'demo.enabled'");
  EXPECT_EQ(Call("GET", "/api/v1/settings/demo-mode").body, "{\"enabled\":true}\n");

  // An empty object switches it off.
  EXPECT_EQ(Call("POST", "/api/v1/settings/demo-mode", "{}").body, "{\"enabled\":false}\n");
  // A missing "enabled" decodes to false and is stored as "0", the same encoding that stored "1"
  // above.
  EXPECT_EQ(Stored(desktopsettings::kDemoEnabled), "0");
  EXPECT_FALSE(cp_->DemoEnabled());
}

TEST_F(SettingsTest, BodiesAreDecodedStrictly) {
  Start();
  // Each body is paired with either the error text or the 200 answer. A missing or null flag reads
  // as false. The key is matched regardless of case and unknown keys are skipped, while strings,
  // numbers, arrays, scalars and a second trailing object are refused.
  const std::pair<std::string, std::string> bodies[] = {
      {"", "invalid JSON body"},
      {"enabled=true", "invalid JSON body"},
      {"[true]", "invalid JSON body"},
      {"true", "invalid JSON body"},
      {R"({"enabled":"yes"})", "invalid JSON body"},
      {R"({"enabled":1})", "invalid JSON body"},
      {R"({"enabled":true} {"enabled":false})", "invalid JSON body"},
      {R"({"enabled":)", "invalid JSON body"},
      {"null", R"({"enabled":false})"},
      {R"({"enabled":null})", R"({"enabled":false})"},
      {R"({"Enabled":true,"other":[1,2]})", R"({"enabled":true})"},
  };
  std::vector<testing::AnswerCase> cases;
  // Both routes decode through the same function, so one table serves both.
  for (std::string path : {"/api/v1/settings/demo-mode", "/api/v1/settings/telemetry"}) {
    for (const auto& [body, answer] : bodies) {
      // The status is derived from the answer: text that starts with "{" means 200, anything else
      // 400. For example, {"enabled":1} maps to "invalid JSON body" and so to 400.
      cases.push_back({"POST", path, body, answer.starts_with("{") ? 200 : 400, answer});
    }
  }
  testing::ExpectAnswers([this](auto&&... a) { return Call(a...); }, cases);
}

TEST_F(SettingsTest, WithoutTheStore) {
  // Without SQLite attached, the handlers see a null pool.
  Start({.attach_sqlite = false});
  for (std::string path : {"/api/v1/settings/demo-mode", "/api/v1/settings/telemetry"}) {
    auto res = Call("POST", path, R"({"enabled":true})");
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(res.body, ErrorBody("settings store not available"));
    // The body is checked first.
    EXPECT_EQ(Call("POST", path, "{").status, 400) << path;
  }
  // The demo flag stays off because it is set only after a successful store.
  EXPECT_FALSE(cp_->DemoEnabled());
  // The telemetry GET answers false on a null pool without reading anything.
  EXPECT_EQ(Call("GET", "/api/v1/settings/telemetry").body, "{\"enabled\":false}\n");
}

TEST_F(SettingsTest, AFailedWriteLeavesTheFlag) {
  Start();
  // With the table gone, SetBool fails, and each POST answers 500 with the store's message naming
  // the key.
  Exec("DROP TABLE settings");
  for (std::string path : {"/api/v1/settings/demo-mode", "/api/v1/settings/telemetry"}) {
    auto res = Call("POST", path, R"({"enabled":true})");
    EXPECT_EQ(res.status, 500) << path;
    // The key in the message follows the path: demo-mode uses "demo.enabled", telemetry uses
    // "telemetry.enabled".
    const std::string key = path.ends_with("demo-mode") ? "demo.enabled" : "telemetry.enabled";
    EXPECT_EQ(res.body, ErrorBody("desktopsettings set \"" + key + "\": no such table: settings"));
  }
  EXPECT_FALSE(cp_->DemoEnabled());
  EXPECT_EQ(Call("GET", "/api/v1/settings/telemetry").body, "{\"enabled\":false}\n");
}

TEST_F(SettingsTest, TheFirstConsentIsKept) {
  Start();
  EXPECT_EQ(Call("GET", "/api/v1/settings/telemetry").body, "{\"enabled\":false}\n");
  EXPECT_EQ(Call("POST", "/api/v1/settings/telemetry", R"({"enabled":true})").body, "{\"enabled\":true}\n");
  EXPECT_EQ(Stored(desktopsettings::kTelemetryEnabled), "1");
  // The consent time is stamped from the fixture clock on the first switch on.
  EXPECT_EQ(Stored(desktopsettings::kTelemetryConsentedAt), "2026-03-04T12:00:00Z");
  EXPECT_EQ(Call("GET", "/api/v1/settings/telemetry").body, "{\"enabled\":true}\n");

  // After 25 hours, switching on again finds a non-empty consent and keeps it.
  clock_.Advance(25h);
  Call("POST", "/api/v1/settings/telemetry", R"({"enabled":true})");
  EXPECT_EQ(Call("POST", "/api/v1/settings/telemetry", R"({"enabled":false})").body, "{\"enabled\":false}\n");
  // Switching off writes only the flag.
  EXPECT_EQ(Stored(desktopsettings::kTelemetryEnabled), "0");
  EXPECT_EQ(Stored(desktopsettings::kTelemetryConsentedAt), "2026-03-04T12:00:00Z");
  Call("POST", "/api/v1/settings/telemetry", R"({"enabled":true})");
  EXPECT_EQ(Stored(desktopsettings::kTelemetryConsentedAt), "2026-03-04T12:00:00Z");

  // An empty consent counts as none; switching off writes none.
  Exec("UPDATE settings SET value = '' WHERE key = 'telemetry.consented_at'");
  Call("POST", "/api/v1/settings/telemetry", R"({"enabled":false})");
  EXPECT_EQ(Stored(desktopsettings::kTelemetryConsentedAt), "");
  Call("POST", "/api/v1/settings/telemetry", R"({"enabled":true})");
  // The new stamp is the first one moved on by the 25 hours advanced above.
  EXPECT_EQ(Stored(desktopsettings::kTelemetryConsentedAt), "2026-03-05T13:00:00Z");

  // A flag stored by hand as "true" reads as set.
  Exec("UPDATE settings SET value = 'true' WHERE key = 'telemetry.enabled'");
  EXPECT_EQ(Call("GET", "/api/v1/settings/telemetry").body, "{\"enabled\":true}\n");
}

}  // namespace
}  // namespace orvel::controlplane
