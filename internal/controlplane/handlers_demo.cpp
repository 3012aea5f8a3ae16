// The demo endpoints over the scenario runner, and the development login.
// Top-level routes: no authenticator, rate limit, quota, CSRF, role or
// tenant check. The demo routes answer only while the record holds a runner
// and demo mode is on, read afresh for every request.
#include <chrono>
#include <ctime>
#include <map>
#include <string>

#include "internal/config/config.h"
#include "internal/controlplane/body.h"
#include "internal/controlplane/helpers.h"
#include "internal/controlplane/router.h"
#include "internal/controlplane/server.h"
#include "internal/demo/scenario.h"

namespace orvel::controlplane {
namespace {

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A run's start in the host's local zone; the zero time stays UTC.
StoredTime LocalTime(const base::Time& t) {
  if (t.IsZero()) return {};
  const std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return {t, 0};
  return {t, static_cast<int>(local.tm_gmtoff)};
}

}  // namespace

void Server::HandleDemoListScenarios(Request&, Response& res) {
  const std::shared_ptr<demo::Runner> runner = demo_runner_;
  if (!runner || !DemoEnabled()) return WriteJSONError(res, 404, "demo surface not enabled");
  std::map<std::string, demo::ScenarioStatus, std::less<>> status;
  for (demo::ScenarioStatus& s : runner->Status()) status.emplace(s.id, std::move(s));
  base::Json list = base::Json::array();
  for (const demo::Scenario& s : demo::ScenarioCatalog()) {
    demo::ScenarioStatus st{.id = s.id, .state = std::string(demo::kStateIdle)};
    if (auto it = status.find(s.id); it != status.end()) st = it->second;
    list.push_back({{"id", s.id},
                    {"title", s.title},
                    {"subtitle", s.subtitle},
                    {"body", s.body},
                    {"duration_ms", Millis(s.duration)},
                    {"lands_on", s.lands_on},
                    {"state", st.state},
                    {"started_at", LocalTime(st.started_at).Format()},
                    {"elapsed_ms", st.elapsed_ms}});
  }
  WriteJSON(res, 200, base::Json{{"scenarios", std::move(list)}, {"demo_tenant", demo::kDemoTenantID}});
}

void Server::HandleDemoStart(Request& req, Response& res) {
  const std::shared_ptr<demo::Runner> runner = demo_runner_;
  if (!runner || !DemoEnabled()) return WriteJSONError(res, 404, "demo surface not enabled");
  // The run does not depend on the request and outlives it.
  auto started = runner->Start(base::Context(), URLParam(req, "id"));
  if (!started.ok()) return WriteJSONError(res, 400, started.error().message());
  WriteJSON(res, 200,
            base::Json{{"id", started->id},
                       {"title", started->title},
                       {"duration_ms", Millis(started->duration)},
                       {"lands_on", started->lands_on},
                       {"demo_tenant", demo::kDemoTenantID}});
}

void Server::HandleDemoStop(Request& req, Response& res) {
  const std::shared_ptr<demo::Runner> runner = demo_runner_;
  if (!runner || !DemoEnabled()) return WriteJSONError(res, 404, "demo surface not enabled");
  const std::string id(URLParam(req, "id"));
  const bool stopped = runner->Stop(id);
  WriteJSON(res, 200, base::Json{{"id", id}, {"stopped", stopped}});
}

void Server::HandleDemoReset(Request& req, Response& res) {
  const std::shared_ptr<demo::Runner> runner = demo_runner_;
  if (!runner || !DemoEnabled()) return WriteJSONError(res, 404, "demo surface not enabled");
  if (auto st = runner->Reset(WriteContext(req)); !st.ok()) return WriteJSONError(res, 500, st.error().message());
  WriteJSON(res, 200, base::Json{{"reset", true}});
}

void Server::HandleDevLogin(Request& req, Response& res) {
  if (config::IsProduction(env_)) return WriteJSONError(res, 404, "not found");
  auto body = DecodeObjectBody(req);
  std::string email, password;  // the password is read and not used
  if (!body.ok() || !base::ReadMember(*body, "email", email).ok() ||
      !base::ReadMember(*body, "password", password).ok()) {
    return WriteJSONError(res, 400, "invalid JSON body");
  }
  if (email.empty()) return WriteJSONError(res, 400, "email is required");
  // A placeholder that no endpoint checks: it grants nothing the local
  // identity does not already have.
  const std::string token = "placeholder-token." + email + "." + std::to_string(clock_->Now().UnixSeconds());
  RecordAudit(req, "", "auth.dev_login", "user", events::JsonMap(std::map<std::string, base::Json>{{"email", email}}),
              "");
  WriteJSON(res, 200, base::Json{{"token", token}});
}

}  // namespace orvel::controlplane
