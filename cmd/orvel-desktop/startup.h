// The start-up steps of the daemon that stand on their own: the default
// tenant, demo mode, the rules engine and the control plane's configuration.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/policy/rules/engine.h"
#include "internal/policy/rules/store.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::desktop {

inline constexpr std::string_view kVersion = "0.1.9-desktop";
inline constexpr std::string_view kDefaultTenantID = "00000000-0000-0000-0000-000000000001";

// Inserts the default tenant (name and slug "default") when it is missing.
// Errors: "query tenants: %w", "insert default tenant: %w".
base::Status SeedDefaultTenant(const base::Context& ctx, sqlite::Handle& db, const base::Logger& log);

// Demo mode as the daemon reads it: the stored setting demo.enabled, or the
// environment's ORVEL_DEMO_MODE when it is exactly "1".
struct DemoMode {
  bool persisted = false;
  bool env_forced = false;
  bool enabled() const { return persisted || env_forced; }
};
DemoMode ReadDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env);

// Demo mode at start: when it is off, the demo tenant's rows go (a failed
// wipe is a warning, and the start goes on).
void SettleDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env, const base::Logger& log);

// The rules engine over the database's rules and the YAML packs named by
// ORVEL_RULES_YAML_PATHS (split at every comma, nothing trimmed). Its error
// is the engine's own ("rules: ...").
base::Result<std::unique_ptr<rules::Engine>> BuildRulesEngine(const base::Context& ctx,
                                                              std::shared_ptr<rules::Store> store,
                                                              const base::EnvLookup& env, const base::Logger& log);

// The control plane's configuration: the two listen addresses and the
// daemon's five allowed browser origins (controlplane::DesktopAllowedOrigins);
// everything else stays empty.
config::ControlPlaneConfig DesktopControlPlaneConfig(std::string_view http_addr, std::string_view grpc_addr);

}  // namespace orvel::desktop
