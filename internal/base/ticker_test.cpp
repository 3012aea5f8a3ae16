/*
 * Checks NextTick against fixed times on a steady clock counted from zero. Also checks that
 * RunEvery returns without a run when its context ends before or at the first tick.
 */
#include "internal/base/ticker.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(NextTickTest, MissedTicksCollapseIntoOneRunAtOnce) {
  const SteadyClock::time_point t0{};
  const auto p = 100ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds due, now, want;
  };
  const Case cases[] = {
      {"short run: the next period", 100ms, 130ms, 200ms},
      {"ends just before the next tick", 100ms, 199ms, 200ms},
      {"ends on the next tick: it runs at once", 100ms, 200ms, 200ms},
      {"two ticks missed: the later one at once", 100ms, 350ms, 300ms},
      {"many missed: only the last", 100ms, 1050ms, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextTick(t0 + c.due, t0 + c.now, p), t0 + c.want);
  }
}

TEST(RunEveryTest, EndsWhenTheContextIsDoneAndNotBefore) {
  const Context ctx = Context::WithTimeout(Context(), 30ms);
  int runs = 0;
  // A 30 ms timeout against a one-hour period ends the context long before the first tick, so
  // there is no run.
  RunEvery(ctx, 1h, [&] { ++runs; });
  EXPECT_EQ(runs, 0);

  const Context cancelled = Context::WithCancel(Context());
  cancelled.Cancel();
  // An already cancelled context with a zero period, taken as 1 ms, must also return without a
  // run.
  RunEvery(cancelled, 0ns, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace orvel::base
