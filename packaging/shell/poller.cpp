#include "packaging/shell/poller.h"

namespace orvel::shell {

HealthPoller::HealthPoller(HealthCheck& check, PollerEvents& events, PollerTiming timing)
    : check_(check),
      events_(events),
      timing_(timing),
      ctx_(base::Context::WithCancel(base::Context())),
      thread_([this] { Run(); }) {}

HealthPoller::~HealthPoller() {
  ctx_.Cancel();
  thread_.join();
}

void HealthPoller::Run() {
  const auto deadline = std::chrono::steady_clock::now() + timing_.start_wait;
  bool healthy = false;
  for (;;) {
    healthy = check_.Check(ctx_);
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
