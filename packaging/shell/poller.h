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
//   auto poller = shell::HealthPoller::Start(check, events);  // the thread runs
//   ...                                                       // destroying it cancels and joins
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/result.h"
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
  // Starts the thread; an error when it cannot be started. `check` and
  // `events` must outlive the poller.
  static base::Result<std::unique_ptr<HealthPoller>> Start(HealthCheck& check, PollerEvents& events,
                                                           PollerTiming timing = {});
  // Cancels the thread (a check in flight ends soon) and joins it; no event
  // is called after it returns.
  ~HealthPoller();

  HealthPoller(const HealthPoller&) = delete;
  HealthPoller& operator=(const HealthPoller&) = delete;

 private:
  HealthPoller(HealthCheck& check, PollerEvents& events, PollerTiming timing)
      : check_(check), events_(events), timing_(timing), ctx_(base::Context::WithCancel(base::Context())) {}
  void Run();

  HealthCheck& check_;
  PollerEvents& events_;
  const PollerTiming timing_;
  base::Context ctx_;
  std::thread thread_;
};

}  // namespace orvel::shell
