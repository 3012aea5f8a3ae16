// Cancellation and deadlines for background tasks, waits and streams.
//
// A Context is a cheap handle to shared state. Cancelling a context cancels
// every context derived from it. Deadlines are read when asked (Done, Err,
// the waits), so no timer thread is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::base {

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
  static Context WithTimeout(const Context& parent, Duration timeout);

  // Cancels this context and everything derived from it. No effect on the
  // background context or a context that is already done.
  void Cancel() const;

  bool Done() const { return !Err().ok(); }
  // Empty while the context is live; Canceled() or DeadlineExceeded() after.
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
  void RemoveCallback(uint64_t handle) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvel::base
