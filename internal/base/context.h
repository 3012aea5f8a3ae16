// Cancellation and deadlines for background tasks, waits and streams.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels
// every context derived from it. Deadlines are read when asked (Done, Err,
// the waits), so no timer thread is needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::base {

// The steady-clock time `d` from now, held at the clock's end when `d`
// reaches past it (a time-out configured in centuries means none).
std::chrono::steady_clock::time_point DeadlineAfter(Duration d);

// The error of a cancelled context ("context canceled").
const Error& Canceled();
// The error of a context whose deadline passed ("context deadline exceeded").
const Error& DeadlineExceeded();

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that is never done.
  Context();

  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  // As above; once this deadline has passed, Err() is `cause` instead of
  // DeadlineExceeded(), here and in the contexts derived from this one that
  // keep its deadline (a bound whose end means more than "too late": a
  // request's wait for a write lock, whose end is "database is locked").
  static Context WithDeadline(const Context& parent, TimePoint deadline, Error cause);
  static Context WithTimeout(const Context& parent, Duration timeout);

  // Cancels this context and everything derived from it. No effect on the
  // background context or a context that is already done.
  void Cancel() const;

  bool Done() const { return !Err().ok(); }
  // Empty while the context is live; Canceled() or DeadlineExceeded() (or
  // the deadline's own cause) after.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once when it already
  // is). Deadlines do not run callbacks: waiters bound their waits by
  // Deadline() themselves. Returns a handle for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Unregisters a callback. When it returns, the callback is not running
  // and will not run, so it may refer to objects that die right after.
  // Must not be called while holding a lock that the callback takes.
  void RemoveCallback(uint64_t handle) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

enum class WaitResult { kReady, kDone, kTimedOut };

// Waits on `cv`, whose mutex `lock` holds, until `ready()` returns true, the
// context is done (cancelled or past its deadline), or `until` passes.
// `ready` is called under the lock until it returns true once, and may act
// then (take the item or slot it waited for); whoever changes what it looks
// at notifies `cv`. Returns with the lock held.
template <typename Pred>
WaitResult WaitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx, Pred ready,
                  std::optional<Context::TimePoint> until = std::nullopt) {
  if (auto dl = ctx.Deadline(); dl && (!until || *dl < *until)) until = dl;
  std::mutex* mu = lock.mutex();
  for (;;) {
    if (ready()) return WaitResult::kReady;
    if (ctx.Done()) return WaitResult::kDone;
    if (until && std::chrono::steady_clock::now() >= *until) return WaitResult::kTimedOut;
    // The callback takes the mutex, and OnCancel may run it at once.
    lock.unlock();
    const uint64_t handle = ctx.OnCancel([mu, &cv] {
      { std::lock_guard wake(*mu); }
      cv.notify_all();
    });
    lock.lock();
    bool got = false;
    while (!(got = ready()) && !ctx.Done()) {
      if (!until) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, *until) == std::cv_status::timeout) {
        break;
      }
    }
    // Unregister without the lock: a running callback may be waiting for it.
    lock.unlock();
    ctx.RemoveCallback(handle);
    lock.lock();
    if (got) return WaitResult::kReady;
  }
}

}  // namespace orvel::base
