// The process-wide logger.
//
// Components take a Logger when they are built; the agent's components take
// this one. It starts as plain text lines (TextSink) on standard error at
// info level; the agent's telemetry replaces it once at start-up with its JSON
// or text lines. A component that logs after start-up reads it at that time,
// so a component built before the replacement keeps the logger it took.
//
//   base::DefaultLogger().Info("inventory: rescan done", {{"servers", n}});
#pragma once

#include "internal/base/log.h"

namespace orvel::base {

// A copy of the current process-wide logger; safe from any thread.
Logger DefaultLogger();

// Replaces the process-wide logger for every later DefaultLogger().
void SetDefaultLogger(Logger logger);

// A logger that writes each record through the process-wide logger as it is
// when the record is written (its format and level), not as it was when this
// one was made: for code that takes its logger before the agent's telemetry
// replaces the process-wide one and logs after (a service handler).
Logger FollowingDefaultLogger();

}  // namespace orvel::base
