/*
 * Implements Context as a shared State that holds the cancellation error, an inherited deadline
 * and its cause, and the registered callbacks, all under one mutex. A child registers a callback
 * on its parent that cancels it; the callback holds only a weak pointer, and the child's State
 * removes it when destroyed. Deadlines are never timed: Err reads the clock when asked, and
 * WaitFor limits its sleep to the deadline. CancelWith takes the callbacks out under the lock and
 * runs them outside it, and `running` lets RemoveCallback wait until they have finished.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::base {

const Error& Canceled() {
  // A single Error object is shared by every cancelled context.
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, by Cancel
  std::optional<TimePoint> deadline;
  Error deadline_err;  // Err() once the deadline has passed; empty: DeadlineExceeded()
  // Keeps the parent's state alive as long as this one, so the destructor can reach the parent's
  // map.
  std::shared_ptr<State> parent;
  uint64_t parent_handle = 0;
  uint64_t next_handle = 1;
  // Handles start at 1, so 0 never names a callback; the map runs callbacks in handle order.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Set while CancelWith runs the callbacks it took; RemoveCallback waits
  // for it, so a removed callback never runs after the removal returns.
  bool running = false;
  std::thread::id runner;

  ~State() {
    // The parent runs its callbacks without holding its mutex, so this destructor can also run
    // from inside one of them without deadlocking.
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_handle);
    }
  }

  void CancelWith(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      // Only the first cancellation takes effect; later calls return here, so each callback runs
      // once.
      if (!err.ok()) return;
      err = e;
      // Running the callbacks outside the lock lets them call OnCancel or RemoveCallback on this
      // same context.
      run.swap(callbacks);
      running = !run.empty();
      runner = std::this_thread::get_id();
    }
    // Wakes waiters in WaitFor and Wait as soon as the error is set, before any callback runs.
    cv.notify_all();
    for (auto& [h, fn] : run) fn();
    if (!run.empty()) {
      {
        std::lock_guard lock(mu);
        running = false;
      }
      cv.notify_all();
    }
  }
};

Context::Context() = default;

Context Context::WithCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  if (parent.state_) {
    st->parent = parent.state_;
    st->deadline = parent.state_->deadline;
    // Copying the deadline together with its cause keeps a child from outliving its parent's
    // deadline, and gives it the same error when that deadline passes.
    st->deadline_err = parent.state_->deadline_err;
    std::weak_ptr<State> weak = st;
    // If the parent is already cancelled, OnCancel runs the callback at once and returns 0, so the
    // child starts out cancelled. Erasing handle 0 later does nothing.
    st->parent_handle = parent.OnCancel([weak] {
      if (auto s = weak.lock()) s->CancelWith(Canceled());
    });
  }
  return Context(st);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  return WithDeadline(parent, deadline, Error());
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline, Error cause) {
  Context c = WithCancel(parent);
  // Only a sooner deadline replaces the inherited one; a later deadline keeps the parent's time
  // and cause.
  if (!c.state_->deadline || deadline < *c.state_->deadline) {
    c.state_->deadline = deadline;
    c.state_->deadline_err = std::move(cause);
  }
  return c;
}

std::chrono::steady_clock::time_point DeadlineAfter(Duration d) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // The check avoids overflow: when `d` reaches past the clock's end, the result is held at the
  // maximum time point.
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, DeadlineAfter(timeout));
}

void Context::Cancel() const {
  if (state_) state_->CancelWith(Canceled());
}

Error Context::Err() const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    // A cancellation is reported even when the deadline has also passed.
    if (!state_->err.ok()) return state_->err;
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return state_->deadline_err.ok() ? DeadlineExceeded() : state_->deadline_err;
  }
  return {};
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(Duration d) const {
  auto until = DeadlineAfter(d);
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // Nothing can notify this local condition variable, and the predicate is always false, so the
    // call only sleeps until `until`.
    cv.wait_until(lock, until, [] { return false; });
    return false;
  }
  // Without this bound, a wait could sleep past the deadline, since nothing notifies the condition
  // variable when a deadline passes.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return !state_->err.ok(); });
  lock.unlock();
  // Done() reads the clock again, so a wait that ended at the deadline reports true.
  return Done();
}

void Context::Wait() const {
  // For a context with no state, WaitFor always returns false, so this loop never ends.
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err.ok()) {
      uint64_t h = state_->next_handle++;
      state_->callbacks.emplace(h, std::move(fn));
      return h;
    }
  }
  // `fn` runs outside the lock, because it may lock this state or take other locks.
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t handle) const {
  if (!state_ || handle == 0) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(handle);
  // A cancellation may be running the callback right now: wait until it is
  // over (unless this is that cancellation's own thread).
  state_->cv.wait(lock, [&] { return !state_->running || state_->runner == std::this_thread::get_id(); });
}

}  // namespace orvel::base
