#include "internal/demo/runner.h"

#include <system_error>

#include <chrono>
#include <utility>

#include "internal/base/text.h"

namespace orvel::demo {

// One run of a scenario. Its task refers to it until the task ends, so it is
// destroyed (which joins the task) only outside the runner's mutex.
struct Runner::Run {
  Run(base::Context c, base::Time start, Scenario s) : ctx(std::move(c)), started_at(start), scenario(std::move(s)) {}
  ~Run() {
    if (task.joinable()) task.join();
  }

  base::Context ctx;  // cancelled to end the run
  base::Time started_at;
  Scenario scenario;
  std::string_view state = kStateRunning;  // guarded by the runner's mutex
  std::atomic<bool> ended{false};          // the task's last act; joining is then immediate
  std::thread task;
};

void ScenarioStatus::WriteJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("state", state);
  w.Field("started_at", started_at.FormatRFC3339Nano());
  w.Field("elapsed_ms", elapsed_ms);
  w.EndObject();
}

Runner::Runner(sqlite::Handle* pool, RunnerOptions options)
    : pool_(pool),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      sleeper_(options.sleeper != nullptr ? options.sleeper : &RealSleeper()),
      logger_(std::move(options.logger)) {}

Runner::~Runner() { Shutdown(); }

std::unique_ptr<Runner> NewRunner(sqlite::Handle* pool, RunnerOptions options) {
  return std::make_unique<Runner>(pool, std::move(options));
}

base::Result<Scenario> Runner::Start(const base::Context& /*ctx*/, std::string_view id) {
  const Scenario* scenario = Lookup(id);
  if (scenario == nullptr) return base::Error::New("demo: unknown scenario " + base::Quote(id));
  if (pool_ == nullptr) return base::Error::New("demo: runner has no SQLite pool");

  std::vector<std::unique_ptr<Run>> finished;  // joined once the lock is released
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return base::Error::New("demo: runner is shut down");
    auto it = active_.find(id);
    if (it != active_.end() && it->second->state == kStateRunning) return it->second->scenario;

    for (auto& run : retired_) {
      if (run->ended.load(std::memory_order_acquire)) finished.push_back(std::move(run));
    }
    std::erase(retired_, nullptr);
    if (it != active_.end()) {
      // A stopped run may still be finishing its current statement.
      auto& to = it->second->ended.load(std::memory_order_acquire) ? finished : retired_;
      to.push_back(std::move(it->second));
    }

    // The run outlives the request that started it.
    auto run =
        std::make_unique<Run>(base::Context::WithTimeout(base::Context(), scenario->duration + std::chrono::seconds(5)),
                              clock_->Now(), *scenario);
    Run* r = run.get();
    try {
      r->task = std::thread([this, r] { RunTask(r); });
    } catch (const std::system_error& e) {
      // Nothing runs: the scenario reads idle, and no run is left to join.
      active_.erase(scenario->id);
      return base::Error::New("demo: start " + scenario->id + ": " + e.what());
    }
    active_.insert_or_assign(scenario->id, std::move(run));
  }
  logger_.Info("demo: scenario started", {{"id", scenario->id}, {"duration", scenario->duration}});
  return *scenario;
}

void Runner::RunTask(Run* run) {
  const ScriptEnv env{pool_, clock_, sleeper_};
  const base::Status st = Emit(run->ctx, env, run->scenario.id);
  if (!st.ok() && !st.error().Is(base::Canceled())) {
    logger_.Warn("demo: emitter failed", {{"scenario", run->scenario.id}, {"error", st.error()}});
  }
  {
    std::lock_guard lock(mu_);
    if (run->state == kStateRunning) run->state = kStateCompleted;
  }
  run->ctx.Cancel();
  run->ended.store(true, std::memory_order_release);
}

bool Runner::Stop(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end() || it->second->state != kStateRunning) return false;
    it->second->ctx.Cancel();
    it->second->state = kStateStopped;
  }
  logger_.Info("demo: scenario stopped", {{"id", std::string(id)}});
  return true;
}

std::vector<std::unique_ptr<Runner::Run>> Runner::TakeRunsLocked() {
  std::vector<std::unique_ptr<Run>> runs = std::move(retired_);
  retired_.clear();
  for (auto& [id, run] : active_) {
    if (run->state == kStateRunning) {
      run->ctx.Cancel();
      run->state = kStateStopped;
    }
    runs.push_back(std::move(run));
  }
  active_.clear();
  return runs;
}

base::Status Runner::Reset(const base::Context& ctx) {
  std::vector<std::unique_ptr<Run>> ended;
  {
    std::lock_guard lock(mu_);
    ended = TakeRunsLocked();
  }
  // Wait for every task, so that no statement already begun lands after the wipe.
  ended.clear();
  if (pool_ == nullptr) return base::OkStatus();
  return WipeTenantData(ctx, pool_, kDemoTenantID, logger_);
}

void Runner::Shutdown() {
  std::vector<std::unique_ptr<Run>> ended;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    ended = TakeRunsLocked();
  }
  ended.clear();
}

std::vector<ScenarioStatus> Runner::Status() const {
  const auto catalog = ScenarioCatalog();
  std::vector<ScenarioStatus> out;
  out.reserve(catalog.size());
  std::lock_guard lock(mu_);
  const base::Time now = clock_->Now();
  for (const Scenario& s : catalog) {
    auto it = active_.find(s.id);
    if (it == active_.end()) {
      out.push_back({s.id, std::string(kStateIdle), base::Time(), 0});
      continue;
    }
    const Run& run = *it->second;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(run.started_at));
    out.push_back({s.id, std::string(run.state), run.started_at, elapsed.count()});
  }
  return out;
}

base::Status WipeTenantData(const base::Context& ctx, sqlite::Handle* db, std::string_view tenant,
                            const base::Logger& logger) {
  if (db == nullptr) return base::OkStatus();
    // Rows that refer to others go first. Rows of any tenant that need the
    // tenant's sessions, calls or agents go too (a session cannot be without
    // its agent); rows that merely name one of its agents or MCP servers let
    // go of it. Otherwise a foreign key would keep the tenant's rows.
#define ORVEL_DEMO_SESSIONS \
  "(SELECT id FROM sessions WHERE tenant_id = ?1 OR agent_id IN (SELECT id FROM agents WHERE tenant_id = ?1))"
#define ORVEL_DEMO_CALLS "(SELECT id FROM calls WHERE tenant_id = ?1 OR session_id IN " ORVEL_DEMO_SESSIONS ")"
#define ORVEL_DEMO_AGENTS "(SELECT id FROM agents WHERE tenant_id = ?1)"
#define ORVEL_DEMO_SERVERS "(SELECT id FROM mcp_servers WHERE tenant_id = ?1)"
  struct Step {
    std::string_view table;
    std::string_view sql;  // ?1: the tenant
  };
  static constexpr Step kSteps[] = {
      {"graph_edges",
       "DELETE FROM graph_edges WHERE session_id IN " ORVEL_DEMO_SESSIONS " OR call_id IN " ORVEL_DEMO_CALLS},
      {"audit_events", "DELETE FROM audit_events WHERE tenant_id = ?1"},
      {"approvals", "DELETE FROM approvals WHERE tenant_id = ?1 OR session_id IN " ORVEL_DEMO_SESSIONS
                    " OR call_id IN " ORVEL_DEMO_CALLS},
      {"approvals", "UPDATE approvals SET agent_id = NULL WHERE agent_id IN " ORVEL_DEMO_AGENTS},
      {"approvals", "UPDATE approvals SET server_id = NULL WHERE server_id IN " ORVEL_DEMO_SERVERS},
      {"detections", "DELETE FROM detections WHERE tenant_id = ?1 OR session_id IN " ORVEL_DEMO_SESSIONS
                     " OR call_id IN " ORVEL_DEMO_CALLS},
      {"detections", "UPDATE detections SET server_id = NULL WHERE server_id IN " ORVEL_DEMO_SERVERS},
      {"calls", "DELETE FROM calls WHERE id IN " ORVEL_DEMO_CALLS},
      {"calls", "UPDATE calls SET server_id = NULL WHERE server_id IN " ORVEL_DEMO_SERVERS},
      {"agent_processes", "DELETE FROM agent_processes WHERE tenant_id = ?1"},
      {"sessions", "DELETE FROM sessions WHERE id IN " ORVEL_DEMO_SESSIONS},
      {"mcp_servers", "DELETE FROM mcp_servers WHERE tenant_id = ?1"},
      {"agents", "DELETE FROM agents WHERE tenant_id = ?1"},
  };
#undef ORVEL_DEMO_SESSIONS
#undef ORVEL_DEMO_CALLS
#undef ORVEL_DEMO_AGENTS
#undef ORVEL_DEMO_SERVERS
  // Every row the steps reach hangs off a row that names the tenant; when
  // there is none (the usual start with demo mode off), the wipe ends after
  // one look at each tenant index, without taking the write lock or walking
  // the call graph.
  static constexpr std::string_view kAnyRow =
      "SELECT EXISTS (SELECT 1 FROM agents WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM sessions WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM calls WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM detections WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM approvals WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM audit_events WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM agent_processes WHERE tenant_id = ?1) "
      "OR EXISTS (SELECT 1 FROM mcp_servers WHERE tenant_id = ?1)";
  auto any = db->QueryRow(ctx, kAnyRow, tenant);
  if (!any.ok()) return base::Error::Wrap(any.error(), "demo: wipe");
  if (!any->Bool(0)) return base::OkStatus();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return base::Error::Wrap(tx.error(), "demo: wipe");
  for (const Step& step : kSteps) {
    // A failure rolls the whole wipe back (the transaction ends unused).
    if (auto r = tx->Exec(step.sql, tenant); !r.ok()) {
      return base::Error::Wrap(r.error(), "demo: wipe " + std::string(step.table));
    }
  }
  if (base::Status st = tx->Commit(); !st.ok()) return base::Error::Wrap(st.error(), "demo: wipe");
  logger.Info("demo: tenant data wiped", {{"tenant", tenant}});
  return base::OkStatus();
}

}  // namespace orvel::demo
