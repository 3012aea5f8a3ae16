/*
 * Checks the heartbeat against a Collector that records requests and a migrated settings database.
 * The cases cover the JSON shape, the gate on the enabled flag and the endpoint, the sender's
 * error prefixes, the quiet handling of a slow collector, and the rule that an unreadable install
 * identifier stays in place. Each case calls RunOnce, InstallID or HTTPSender directly, and
 * captured logs show which failures are reported and at which level.
 */
#include "internal/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/heartbeat/test_util.h"

namespace orvel::heartbeat {
namespace {

using testing::Collector;
using testing::HeartbeatTest;
namespace settings = desktopsettings;

// The same payload is encoded twice, once full and once with install_first_seen cleared, showing
// FieldOmitEmpty drops only that key while the other keys keep their order.
TEST(PayloadTest, JsonFormLeavesOutAnEmptyFirstSeenDate) {
  Payload p{.install_id = "id-1",
            .version = "0.1.9-desktop",
            .os = "linux",
            .arch = "amd64",
            .install_first_seen = "2026-01-02",
            .sent_at = "2026-01-03"};
  EXPECT_EQ(*base::ToJson(p), R"({"install_id":"id-1","version":"0.1.9-desktop","os":"linux","arch":"amd64",)"
                              R"("install_first_seen":"2026-01-02","sent_at":"2026-01-03"})");
  p.install_first_seen.clear();
  EXPECT_EQ(*base::ToJson(p),
            R"({"install_id":"id-1","version":"0.1.9-desktop","os":"linux","arch":"amd64","sent_at":"2026-01-03"})");
  EXPECT_EQ(BuildOS(), "linux");
}

TEST_F(HeartbeatTest, SendsOnlyWhenOptedInWithACollector) {
  Collector collector;
  struct Case {
    std::string name;
    std::optional<std::string> enabled;
    bool endpoint;
  };
  // Cases run in sequence on one database; each must send nothing, create no identifier and log
  // nothing; "yes" is not read as true, and the last case sets "1", so only the empty endpoint
  // keeps it quiet.
  const Case quiet[] = {
      {"telemetry never set", std::nullopt, true},
      {"telemetry off", "0", true},
      {"not a flag value", "yes", true},
      {"opted in without a collector", "1", false},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    if (c.enabled) Put(settings::kTelemetryEnabled, *c.enabled);
    RunOnce(base::Context(), db(), Cfg(c.endpoint ? collector.url() : ""));
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_FALSE(Stored(settings::kTelemetryInstallID)) << "no install identifier is made";
    EXPECT_TRUE(log_->records().empty()) << "nothing is logged at info";
  }

  // "true" enables as well as the "1" used elsewhere.
  Put(settings::kTelemetryEnabled, "true");
  Put(settings::kTelemetryConsentedAt, "2026-04-01T10:11:12Z");
  RunOnce(base::Context(), db(), Cfg(collector.url()));
  auto id = Stored(settings::kTelemetryInstallID);
  ASSERT_TRUE(id);
  // 36 characters is the hyphenated UUID form; index 14 is the first character of the third group,
  // which holds the version digit.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4') << "a version-4 UUID";
  auto seen = collector.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/heartbeat");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared byte for byte, so the key order from WriteJson and the ten-character cut of the
  // consent timestamp are both checked; arch comes from BuildArch so the test holds on any
  // processor.
  EXPECT_EQ(seen[0].body, R"({"install_id":")" + *id + R"(","version":"0.1.9-desktop","os":"linux","arch":")" +
                              std::string(BuildArch()) +
                              R"(","install_first_seen":"2026-04-01","sent_at":"2026-05-06"})");

  // A later run keeps the identifier; a consent date too short to hold a
  // date leaves the key out.
  Put(settings::kTelemetryConsentedAt, "2026-04");
  RunOnce(base::Context(), db(), Cfg(collector.url()));
  seen = collector.requests();
  ASSERT_EQ(seen.size(), 2u);
  // "2026-04" has 7 characters, under the 10 Build needs, so the second body keeps the identifier
  // but has no install_first_seen key.
  EXPECT_NE(seen[1].body.find(*id), std::string::npos);
  EXPECT_EQ(seen[1].body.find("install_first_seen"), std::string::npos);
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(HeartbeatTest, SenderErrors) {
  Collector ok(204), failing(500);
  HTTPSender sender;
  const Payload p{.install_id = "id"};
  EXPECT_TRUE(sender.Send(base::Context(), ok.url(), p).ok()) << "204 is success";
  EXPECT_EQ(sender.Send(base::Context(), failing.url(), p).error().message(),
            "heartbeat: collector returned status 500");
  // An unclosed IPv6 bracket fails ParseURLReference, so no request is made; rfind(prefix, 0) == 0
  // is a starts-with check, since the message's tail comes from the URL parser.
  auto bad_url = sender.Send(base::Context(), "http://[::1", p);
  EXPECT_EQ(bad_url.error().message().rfind("heartbeat: build request: parse \"http://[::1\": ", 0), 0u)
      << bad_url.error().message();
  // A server started and destroyed inside the block leaves a port nothing listens on, so the post
  // fails with a transport error.
  int closed_port;
  {
    httpserver::testing::TestServer gone([](httpserver::Request&, httpserver::Response&) {});
    closed_port = gone.port();
  }
  auto refused = sender.Send(base::Context(), "http://127.0.0.1:" + std::to_string(closed_port) + "/", p);
  EXPECT_EQ(refused.error().message().rfind("heartbeat: post: ", 0), 0u) << refused.error().message();
}

TEST_F(HeartbeatTest, ASlowOrFailingCollectorLeavesNoTraceAtInfo) {
  // The handler sleeps 500 ms, five times the 100 ms client time-out set below, so the post fails
  // long before RunOnce's 10 s bound.
  httpserver::testing::TestServer slow(
      [](httpserver::Request&, httpserver::Response&) { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  Put(settings::kTelemetryEnabled, "1");
  Config cfg = Cfg(slow.url("/"));
  cfg.sender = std::make_shared<HTTPSender>(httpclient::Client({.timeout = std::chrono::milliseconds(100)}));
  auto debug = std::make_shared<base::CapturingSink>();
  // A debug-level logger is needed to capture the failure at all, since sending failures are
  // logged only at debug.
  cfg.logger = base::Logger(debug, base::LogLevel::kDebug);
  RunOnce(base::Context(), db(), cfg);
  auto failed = debug->Find("heartbeat: send failed (non-fatal)");
  ASSERT_TRUE(failed) << "the time-out is a debug line";
  EXPECT_EQ(failed->level, base::LogLevel::kDebug);
  EXPECT_EQ(failed->Find("error")->Text().rfind("heartbeat: post: ", 0), 0u) << failed->Find("error")->Text();
}

TEST_F(HeartbeatTest, AnUnreadableInstallIDIsKeptNotReplaced) {
  Put(settings::kTelemetryEnabled, "1");
  Put(settings::kTelemetryInstallID, "kept-id");
  // Reads of the settings now fail for values that are not JSON (the stored
  // identifier), while the flag "1" still reads.
  ASSERT_TRUE(
      db()->ExecScript(base::Context(),
                       "ALTER TABLE settings RENAME TO settings_store;"
                       "CREATE VIEW settings AS SELECT key, json(value) AS value, updated_at FROM settings_store;")
          .ok());
  auto id = InstallID(base::Context(), db());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "desktopsettings get \"telemetry.install_id\": malformed JSON")
      << "the read's error, not that of a replacement write";

  Collector collector;
  // The flag check passes, then Build fails on the identifier read, giving a warning and no
  // request.
  RunOnce(base::Context(), db(), Cfg(collector.url()));
  EXPECT_TRUE(collector.requests().empty());
  auto warned = log_->Find("heartbeat: build payload failed (non-fatal)");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, base::LogLevel::kWarn);
  // Queries settings_store directly, past the view, to show the stored value is unchanged.
  auto row = db()->QueryRow(base::Context(), "SELECT value FROM settings_store WHERE key = 'telemetry.install_id'");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), "kept-id");

  // An empty stored value is as good as none: a new identifier replaces it.
  ASSERT_TRUE(db()->ExecScript(base::Context(),
                               "DROP VIEW settings; ALTER TABLE settings_store RENAME TO settings;"
                               "UPDATE settings SET value = '' WHERE key = 'telemetry.install_id';")
                  .ok());
  // With the table restored and the value set to '', InstallID treats the empty value like a
  // missing key and stores a new 36-character identifier.
  auto fresh = InstallID(base::Context(), db());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(Stored(settings::kTelemetryInstallID), *fresh);
}

}  // namespace
}  // namespace orvel::heartbeat
