// The demo scenario runner: starts, stops, resets and reports the runs of
// the scripted scenarios (script.h), one background run per scenario.
//
//   auto runner = demo::NewRunner(&db->Pool());
//   auto started = runner->Start(ctx, "approved");   // the catalogue record
//   runner->Stop("approved");                        // true while it ran
//   runner->Reset(ctx);                              // all idle, demo tenant emptied
//
// A run outlives the request that started it: its context derives from no
// caller and ends at the scenario's duration plus 5 s. Stop and Reset only
// end that context; the script notices at its next pause or statement.
// Reset waits for the runs it ended before it wipes, so no demo row lands
// after the wipe. Shutdown (and the destructor) cancels every run and waits
// for it, so the runner must go before the database handle it writes to.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/demo/scenario.h"
#include "internal/demo/script.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::demo {

// Run states.
inline constexpr std::string_view kStateIdle = "idle";  // no run since start-up or the last reset
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";  // the script ended by itself, well or not
inline constexpr std::string_view kStateStopped = "stopped";      // stopped or reset while running

struct ScenarioStatus {
  ScenarioID id;
  std::string state;
  base::Time started_at;   // zero when idle
  int64_t elapsed_ms = 0;  // from the start to now; 0 when idle

  // {"id","state","started_at","elapsed_ms"}.
  void WriteJson(base::JsonWriter& w) const;
};

struct RunnerOptions {
  const base::Clock* clock = nullptr;  // start times, elapsed times and the rows' times; null: the real clock
  Sleeper* sleeper = nullptr;          // the scripts' pauses; null: real pauses
  base::Logger logger;
};

class Runner {
 public:
  Runner(sqlite::Handle* pool, RunnerOptions options);
  // Shutdown().
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the scenario's run and returns its catalogue record; when it is
  // already running, returns the record and starts nothing. Errors:
  // "demo: unknown scenario %q", "demo: runner has no SQLite pool",
  // "demo: runner is shut down".
  base::Result<Scenario> Start(const base::Context& ctx, std::string_view id);

  // Ends the scenario's run; true when it was running. Rows written stay.
  bool Stop(std::string_view id);

  // Ends every running run, returns every scenario to idle, waits for the
  // ended runs, then wipes the demo tenant (WipeTenantData's error).
  base::Status Reset(const base::Context& ctx);

  // One record per catalogue scenario, in catalogue order.
  std::vector<ScenarioStatus> Status() const;

  // Cancels every run and waits for it; later starts fail. Idempotent.
  void Shutdown();

 private:
  struct Run;
  void RunTask(Run* run);
  // Ends the running runs and moves every run out, for the caller to join
  // once the mutex is released.
  std::vector<std::unique_ptr<Run>> TakeRunsLocked();

  sqlite::Handle* const pool_;
  const base::Clock* const clock_;
  Sleeper* const sleeper_;
  const base::Logger logger_;

  mutable std::mutex mu_;
  std::map<ScenarioID, std::unique_ptr<Run>, std::less<>> active_;  // the latest run of each scenario
  std::vector<std::unique_ptr<Run>> retired_;                       // earlier runs whose task may still be ending
  bool shut_down_ = false;
};

// A runner over the handle (which may be null: every start then fails).
std::unique_ptr<Runner> NewRunner(sqlite::Handle* pool, RunnerOptions options = {});

// Deletes every row of `tenant` from audit_events, approvals, detections,
// calls, agent_processes, sessions, mcp_servers and agents, together with
// the rows of any tenant that refer to the tenant's sessions or calls
// (call-graph edges included), in one transaction: all or nothing. The
// tenant's own row, the call-graph nodes and settings stay. Without a handle
// it does nothing; when no row names the tenant it only looks (no write
// lock, no transaction). Errors: "demo: wipe %s: %w" (the failing table),
// "demo: wipe: %w" (the transaction).
base::Status WipeTenantData(const base::Context& ctx, sqlite::Handle* db, std::string_view tenant,
                            const base::Logger& logger = {});

}  // namespace orvel::demo
