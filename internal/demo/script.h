// The scenario scripts: each writes the demo tenant's rows straight into the
// SQLite database, pausing between steps, so that the console sees an AI
// coding agent at work. The rows go in by plain INSERT statements, outside
// the recorder, the call graph, the session manager and the approvals
// workflow.
//
// Every script first writes the baseline (the demo tenant, agent and MCP
// server, each left alone when present), then opens a session of its own.
// Pauses go through a Sleeper, so tests play a 45 s script in milliseconds:
//
//   demo::ScriptEnv env{&db->Pool(), &clock, &sleeper};
//   base::Status st = demo::Emit(ctx, env, "good");
//
// A pause cut short by the context ends the script with the context's error;
// so does the next statement, which runs with the same context. The first
// failing statement ends the script with its writer's error. Rows written
// before stay.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::demo {

// Fixed identities of the demo tenant, written by the baseline.
inline constexpr std::string_view kDemoAgentID = "aaaaaaaa-dddd-dddd-dddd-aaaaaaaaaaaa";
inline constexpr std::string_view kDemoServerID = "bbbbbbbb-dddd-dddd-dddd-bbbbbbbbbbbb";
inline constexpr std::string_view kDemoHostID = "demo-host-0001";
inline constexpr std::string_view kDemoHostName = "demo-macbook.local";

// Waits between the steps of a script.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits for `pause` or until `ctx` is done, whichever comes first. Returns
  // the context's error when the wait was cut short (Canceled() after a stop,
  // DeadlineExceeded() when the run overran), success otherwise.
  virtual base::Status Sleep(const base::Context& ctx, base::Duration pause) = 0;
};

// Real pauses (stateless, shared).
Sleeper& RealSleeper();

// What a script runs on. Every pointer must stay valid while it runs.
struct ScriptEnv {
  sqlite::Handle* db = nullptr;
  const base::Clock* clock = nullptr;  // the times written (UTC, to the second)
  Sleeper* sleeper = nullptr;
};

// Runs the script of scenario `id`; "demo: no emitter for %q" when it has
// none.
base::Status Emit(const base::Context& ctx, const ScriptEnv& env, std::string_view id);

}  // namespace orvel::demo
