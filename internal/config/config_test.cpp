/*
 * Checks the ORVEL_ENV mode table for Environment and IsProduction through a fake lookup. Also
 * checks that a ControlPlaneConfig given only listen addresses and origins leaves TLS, the
 * authenticator, rule reloading, Redis failover and the database unset.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvel::config {
namespace {

// Answers only ORVEL_ENV, with `value`. Every other name is unset, and the nullopt case exercises
// the fallback to "dev".
EnvLookup OrvelEnv(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name != "ORVEL_ENV") return std::nullopt;
    return value;
  };
}

TEST(EnvironmentTest, ModeTable) {
  struct Case {
    std::optional<std::string> value;
    std::string_view want;
  };
  const Case cases[] = {
      {"prod", "production"},
      {"production", "production"},
      {" Production ", "production"},
      {"PRODUCTION", "production"},
      {"\t PROD \n", "production"},
      {"\xC2\xA0prod\xC2\xA0", "production"},  // non-breaking spaces are white space too
      {"staging", "dev"},
      {"prd", "dev"},
      {"production-eu", "dev"},
      {"productions", "dev"},
      {"pro d", "dev"},
      {"dev", "dev"},
      {"", "dev"},
      {"   ", "dev"},
      {std::nullopt, "dev"},
  };
  // Each case checks both functions, so IsProduction must agree with Environment() ==
  // "production". A failure prints the value quoted, or "unset".
  for (const auto& c : cases) {
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    EXPECT_EQ(Environment(OrvelEnv(c.value)), c.want) << shown;
    EXPECT_EQ(IsProduction(OrvelEnv(c.value)), c.want == "production") << shown;
  }
}

TEST(ControlPlaneConfigTest, OnlyAddressesAndOriginsLeaveEverythingElseOff) {
  // Designated initializers follow declaration order. Every field left out keeps its default,
  // which the checks below expect to be off or empty, with zero durations.
  const ControlPlaneConfig cfg{
      .grpc_listen_addr = "127.0.0.1:9090",
      .http_listen_addr = "127.0.0.1:3000",
      .auth = {.allowed_origins = {"http://localhost:5173", "http://127.0.0.1:5173"}},
  };
  for (const TLSConfig* tls : {&cfg.tls, &cfg.tls_grpc, &cfg.tls_rest}) {
    EXPECT_FALSE(tls->enabled);
    EXPECT_TRUE(tls->cert_file.empty());
    EXPECT_TRUE(tls->mtls_mode.empty());
  }
  EXPECT_TRUE(cfg.auth.jwks_url.empty());
  EXPECT_TRUE(cfg.auth.agent_shared_secret.empty());
  EXPECT_TRUE(cfg.auth.service_secrets.empty());
  EXPECT_EQ(cfg.auth.jwks_refresh_interval.count(), 0);
  EXPECT_EQ(cfg.rules.reload_interval.count(), 0);
  EXPECT_FALSE(cfg.redis.sentinel.enabled);
  EXPECT_TRUE(cfg.database.url.empty());
  EXPECT_EQ(cfg.auth.allowed_origins.size(), 2u);
}

}  // namespace
}  // namespace orvel::config
