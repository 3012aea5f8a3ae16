/*
 * Starts the poller's thread and runs its two phases over one cancellable context; cancelling it,
 * as the destructor does, ends a check or a wait, and Run then returns without another event.
 */
#include "packaging/shell/poller.h"

#include <string>
#include <system_error>

namespace orvel::shell {

base::Result<std::unique_ptr<HealthPoller>> HealthPoller::Start(HealthCheck& check, PollerEvents& events,
                                                                PollerTiming timing) {
  std::unique_ptr<HealthPoller> poller(new HealthPoller(check, events, timing));
  try {
    // The thread gets a raw pointer; the returned unique_ptr owns the poller, and its destructor
    // joins the thread before the object goes.
    poller->thread_ = std::thread([p = poller.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("health poller: start its thread: ") + e.what());
  }
  return poller;
}

HealthPoller::~HealthPoller() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void HealthPoller::Run() {
  const auto deadline = std::chrono::steady_clock::now() + timing_.start_wait;
  bool healthy = false;
  for (;;) {
    healthy = check_.Check(ctx_);
    // Tested after every check, so a check cut short by cancellation reports no event.
    if (ctx_.Done()) return;
    if (healthy || std::chrono::steady_clock::now() >= deadline) break;
    if (ctx_.WaitFor(timing_.start_retry)) return;
  }
  events_.StartPhaseEnded(healthy);
  for (;;) {
    healthy = check_.Check(ctx_);
    if (ctx_.Done()) return;
    events_.Polled(healthy);
    if (ctx_.WaitFor(timing_.interval)) return;
  }
}

}  // namespace orvel::shell
