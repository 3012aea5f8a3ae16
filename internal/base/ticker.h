// A periodic task on the calling thread.
//
//   std::jthread task([&] { base::RunEvery(ctx, std::chrono::seconds(30), [&] { Rescan(); }); });
//
// The first run comes one period after the call. A run never overlaps the
// next: ticks that fall due while a run is still going collapse into one run,
// which starts as soon as the current one ends; after it the schedule goes on
// at the next whole period counted from the start.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/text.h"

namespace orvel::base {

// Runs `fn` every `period` (a period of 0 or less counts as 1 ms) until
// `ctx` is done; returns then. `fn` is never called after ctx is done.
void RunEvery(const Context& ctx, Duration period, const std::function<void()>& fn);

// The schedule of RunEvery: after the run of the tick `due` ended at `now`,
// the time of the next run. Without a missed tick that is due + period;
// otherwise the last tick that fell due during the run (at or before now, so
// it runs at once), the ones before it dropped.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now, Duration period);

}  // namespace orvel::base
