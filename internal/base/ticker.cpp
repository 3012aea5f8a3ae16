/*
 * Computes the schedule of a periodic task and runs it on the calling thread, waiting on the
 * context until each tick.
 */
#include "internal/base/ticker.h"

#include <chrono>

namespace orvel::base {

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now, Duration period) {
  if (now < due + period) return due + period;
  // Integer division floors to the last whole period at or before now: due 100ms, now 350ms,
  // period 100ms gives 300ms.
  return due + ((now - due) / period) * period;
}

void RunEvery(const Context& ctx, Duration period, const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  auto due = Clock::now() + period;
  while (!ctx.WaitFor(due - Clock::now())) {
    fn();
    due = NextTick(due, Clock::now(), period);
  }
}

}  // namespace orvel::base
