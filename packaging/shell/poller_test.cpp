#include "packaging/shell/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers from a script, then with the last answer for good; a check may
// also take its time (until cancelled).
class ScriptedCheck final : public HealthCheck {
 public:
  explicit ScriptedCheck(std::deque<bool> answers, std::chrono::milliseconds takes = 0ms)
      : answers_(std::move(answers)), takes_(takes) {}
  bool Check(const base::Context& ctx) override {
    if (ctx.WaitFor(takes_)) return false;
    std::lock_guard lock(mu_);
    ++checks_;
    bool answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::mutex mu_;
  std::deque<bool> answers_;
  std::chrono::milliseconds takes_;
  int checks_ = 0;
};

// Records the events as "start:up", "poll:down", ... with their times.
class Recorder final : public PollerEvents {
 public:
  void StartPhaseEnded(bool healthy) override { Add(std::string("start:") + (healthy ? "up" : "down")); }
  void Polled(bool healthy) override { Add(std::string("poll:") + (healthy ? "up" : "down")); }

  // Waits until `n` events have come; returns them.
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  Clock::time_point At(size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Clock::time_point> times_;
};

using Events = std::vector<std::string>;

TEST(HealthPoller, ADaemonAlreadyUpEndsTheStartPhaseAtTheFirstCheck) {
  ScriptedCheck check({true});
  Recorder events;
  auto started = Clock::now();
  auto poller = HealthPoller::Start(check, events, {.start_wait = 10s, .start_retry = 1s, .interval = 200ms});
  ASSERT_TRUE(poller.ok());
  EXPECT_EQ(events.Await(3), (Events{"start:up", "poll:up", "poll:up"}));
  EXPECT_LT(events.At(0) - started, 500ms);
  // The first poll follows the start phase at once, the next one an interval later.
  EXPECT_LT(events.At(1) - events.At(0), 100ms);
  EXPECT_GE(events.At(2) - events.At(1), 200ms);
}

TEST(HealthPoller, TheStartPhaseEndsWithTheFirstHealthyAnswer) {
  ScriptedCheck check({false, false, false, true});
  Recorder events;
  auto poller = HealthPoller::Start(check, events, {.start_wait = 10s, .start_retry = 50ms, .interval = 10s});
  ASSERT_TRUE(poller.ok());
  EXPECT_EQ(events.Await(2), (Events{"start:up", "poll:up"}));
  EXPECT_EQ(check.checks(), 5);
}

TEST(HealthPoller, ADaemonThatNeverAnswersEndsTheStartPhaseAtTheDeadline) {
  ScriptedCheck check({false});
  Recorder events;
  auto started = Clock::now();
  auto poller = HealthPoller::Start(check, events, {.start_wait = 600ms, .start_retry = 100ms, .interval = 10s});
  ASSERT_TRUE(poller.ok());
  EXPECT_EQ(events.Await(2), (Events{"start:down", "poll:down"}));
  EXPECT_GE(events.At(0) - started, 600ms);
  EXPECT_LT(events.At(0) - started, 900ms);
  // A check at start and one per retry until the deadline, then the first poll.
  EXPECT_GE(check.checks(), 6);
  EXPECT_LE(check.checks(), 8);
}

TEST(HealthPoller, TheDeadlineIsComparedOnlyAfterACheckHasFinished) {
  // Every check takes longer than the whole start wait: the phase still
  // waits for the first one, and ends with it.
  ScriptedCheck check({false}, 400ms);
  Recorder events;
  auto started = Clock::now();
  auto poller = HealthPoller::Start(check, events, {.start_wait = 100ms, .start_retry = 10ms, .interval = 10s});
  ASSERT_TRUE(poller.ok());
  EXPECT_EQ(events.Await(1), (Events{"start:down"}));
  EXPECT_GE(events.At(0) - started, 400ms);
  EXPECT_LT(events.At(0) - started, 700ms);
}

TEST(HealthPoller, EndsPromptlyWhileACheckOrAWaitIsUnderWay) {
  for (auto takes : {0ms, 5000ms}) {
    SCOPED_TRACE(takes.count());
    ScriptedCheck check({true}, takes);
    Recorder events;
    auto start = Clock::now();
    {
      auto poller = HealthPoller::Start(check, events, {.start_wait = 10s, .start_retry = 10s, .interval = 10s});
      ASSERT_TRUE(poller.ok());
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

}  // namespace
}  // namespace orvel::shell
