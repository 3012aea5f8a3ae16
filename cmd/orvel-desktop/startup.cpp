#include "cmd/orvel-desktop/startup.h"

#include "internal/controlplane/server.h"
#include "internal/demo/runner.h"
#include "internal/demo/scenario.h"
#include "internal/desktopsettings/settings.h"

namespace orvel::desktop {

base::Status SeedDefaultTenant(const base::Context& ctx, sqlite::Handle& db, const base::Logger& log) {
  auto row = db.QueryRow(ctx, "SELECT id FROM tenants WHERE id = ?", kDefaultTenantID);
  if (row.ok()) {
    log.Debug("orvel-desktop: default tenant already present", {{"id", kDefaultTenantID}});
    return {};
  }
  if (!row.error().Is(sqlite::ErrNoRows())) return base::Error::Wrap(row.error(), "query tenants");
  auto res = db.Exec(ctx, "INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, ?, ?)", kDefaultTenantID,
                     "default", "default");
  if (!res.ok()) return base::Error::Wrap(res.error(), "insert default tenant");
  log.Info("orvel-desktop: seeded default tenant", {{"id", kDefaultTenantID}});
  return {};
}

DemoMode ReadDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env) {
  DemoMode mode;
  mode.persisted = desktopsettings::GetBool(ctx, &db, desktopsettings::kDemoEnabled, false);
  mode.env_forced = env("ORVEL_DEMO_MODE") == "1";
  return mode;
}

void SettleDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env, const base::Logger& log) {
  if (ReadDemoMode(ctx, db, env).enabled()) return;
  if (auto st = demo::WipeTenantData(ctx, &db, demo::kDemoTenantID, log); !st.ok()) {
    log.Warn("orvel-desktop: demo-tenant wipe failed; stale rows may persist", {{"error", st.error()}});
  }
}

base::Result<std::unique_ptr<rules::Engine>> BuildRulesEngine(const base::Context& ctx,
                                                              std::shared_ptr<rules::Store> store,
                                                              const base::EnvLookup& env, const base::Logger& log) {
  std::vector<std::string> paths = rules::SplitYamlPaths(env("ORVEL_RULES_YAML_PATHS").value_or(""));
  return rules::NewEngineWithStore(ctx, std::move(paths), std::move(store), {.logger = log, .env = env});
}

config::ControlPlaneConfig DesktopControlPlaneConfig(std::string_view http_addr, std::string_view grpc_addr) {
  config::ControlPlaneConfig cfg;
  cfg.grpc_listen_addr = grpc_addr;
  cfg.http_listen_addr = http_addr;
  cfg.auth.allowed_origins = controlplane::DesktopAllowedOrigins();
  return cfg;
}

}  // namespace orvel::desktop
