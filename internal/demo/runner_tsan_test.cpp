// Starts, stops, resets and status reads racing the runs' own completion.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/demo/runner.h"
#include "internal/demo/test_util.h"

namespace orvel::demo {
namespace {

using testing::FakeSleeper;
using testing::TestDB;

TEST(RunnerConcurrencyTest, StopAndResetRaceRunsCompleting) {
  TestDB db;
  base::ManualClock clock;
  FakeSleeper sleeper(&clock);  // scripts finish in a moment, so stops and resets meet runs ending
  RunnerOptions options;
  options.clock = &clock;
  options.sleeper = &sleeper;
  auto runner = NewRunner(&db.h(), options);
  const base::Context ctx;
  const std::vector<std::string> ids = {"good", "injected", "shadow", "faked", "approved"};
  constexpr int kRounds = 60;

  std::atomic<bool> bad_state{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (const std::string& id : ids) {
        auto r = runner->Start(ctx, id);
        if (!r.ok() || r->id != id) bad_state = true;
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 5; ++i) runner->Stop(ids[i % ids.size()]);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 6; ++i) {
      // A wipe may fail while a run writes the same rows; the runner stays sound.
      (void)runner->Reset(ctx);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 5; ++i) {
      const auto status = runner->Status();
      if (status.size() != ids.size()) bad_state = true;
      for (size_t k = 0; k < status.size(); ++k) {
        const std::string& s = status[k].state;
        if (status[k].id != ids[k] ||
            (s != kStateIdle && s != kStateRunning && s != kStateCompleted && s != kStateStopped)) {
          bad_state = true;
        }
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad_state);

  auto st = runner->Reset(ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (const ScenarioStatus& s : runner->Status()) EXPECT_EQ(s.state, kStateIdle);
  for (std::string_view table : testing::DemoTables()) EXPECT_EQ(db.Count(table, kDemoTenantID), 0) << table;

  // Runs still going at shutdown are ended and waited for.
  for (const std::string& id : ids) ASSERT_TRUE(runner->Start(ctx, id).ok());
  runner.reset();
  ASSERT_TRUE(db.db().Close().ok());
}

}  // namespace
}  // namespace orvel::demo
