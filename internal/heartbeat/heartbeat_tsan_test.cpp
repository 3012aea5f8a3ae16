/*
 * Runs a Worker with a 50 ms interval against a Collector, checking that it sends at start and on
 * later ticks and that stopping it ends all sends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/heartbeat/heartbeat.h"
#include "internal/heartbeat/test_util.h"

namespace orvel::heartbeat {
namespace {

using testing::Collector;
using testing::HeartbeatTest;

TEST_F(HeartbeatTest, WorkerSendsAtStartAndOnEveryTickUntilStopped) {
  Collector collector;
  Put(desktopsettings::kTelemetryEnabled, "1");
  base::Context ctx = base::Context::WithCancel(base::Context());
  Config cfg = Cfg(collector.url());
  cfg.interval = std::chrono::milliseconds(50);
  auto worker = StartWorker(ctx, db(), cfg);
  // Polls every 10 ms for at most 6000 rounds, about 60 s, until three requests arrive: the start
  // plus at least two ticks.
  for (int i = 0; i < 6000 && collector.requests().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ctx.Cancel();
  worker.reset();  // joined
  const size_t sent = collector.requests().size();
  EXPECT_GE(sent, 3u);
  // 150 ms is three intervals, so a thread still running would have sent again.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(collector.requests().size(), sent) << "nothing after the stop";
  EXPECT_EQ(FillDefaults({}).interval, std::chrono::hours(24));
}

}  // namespace
}  // namespace orvel::heartbeat
