// The daemon health poller: one background thread that waits for the daemon
// at start, then checks it at a fixed interval for the life of the shell.
//
//   start phase: check, and every `start_retry` after a check that finished
//                unhealthy before `start_wait` had passed, check again;
//                then StartPhaseEnded(the last answer), once;
//   poll loop:   check at once, Polled(answer), wait `interval`, repeat.
//
// The deadline is compared only after a check has finished, so a start
// phase whose checks all time out lasts up to `start_wait` plus one check.
//
//   shell::HealthPoller poller(check, events);   // starts the thread
//   ...                                          // ~HealthPoller cancels and joins
#pragma once

#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "packaging/shell/health.h"

namespace orvel::shell {

struct PollerTiming {
  std::chrono::milliseconds start_wait{15000};
  std::chrono::milliseconds start_retry{250};
  std::chrono::milliseconds interval{5000};
};

// What the poller tells. Called on the poller's thread, one call at a time.
class PollerEvents {
 public:
  virtual ~PollerEvents() = default;
  // The start phase is over: the daemon answered (`healthy`), or the wait
  // ran out. Called once, before the first Polled.
  virtual void StartPhaseEnded(bool healthy) = 0;
  // A check of the poll loop answered.
  virtual void Polled(bool healthy) = 0;
};

class HealthPoller {
 public:
  // Starts the thread. `check` and `events` must outlive the poller.
  HealthPoller(HealthCheck& check, PollerEvents& events, PollerTiming timing = {});
  // Cancels the thread (a check in flight ends soon) and joins it; no event
  // is called after it returns.
  ~HealthPoller();

  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

 private:
  void Run();

  HealthCheck& check_;
  PollerEvents& events_;
  const PollerTiming timing_;
  base::Context ctx_;
  std::thread thread_;  // last: starts after everything it uses
};

}  // namespace orvel::shell
