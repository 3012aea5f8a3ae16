/*
 * Tests order and the backlog bound by holding the thread inside a first task, and, in a child
 * process where new threads are forbidden, that a failed thread start comes back as an error and
 * the destructor returns.
 */
#include "internal/base/worker.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <future>
#include <vector>

#include "internal/base/test_util.h"

namespace orvel::base {
namespace {

TEST(WorkerTest, RunsTasksInOrderWithABoundedBacklog) {
  Worker worker(2);
  std::promise<void> started, release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<int> ran;
  ASSERT_TRUE(worker
                  .Post([&started, gate] {
                    started.set_value();
                    gate.wait();
                  })
                  .ok());
  started.get_future().wait();  // the first task holds the thread; two more fit
  Status st;
  int posted = 0;
  while ((st = worker.Post([&ran, n = posted] { ran.push_back(n); })).ok()) ++posted;
  EXPECT_EQ(st.error().message(), "worker: backlog full");
  // The capacity of 2 counts only waiting tasks; the first task, already running, is not among
  // them.
  EXPECT_EQ(posted, 2);
  release.set_value();
  worker.Close();
  EXPECT_EQ(ran.size(), static_cast<size_t>(posted)) << "queued tasks run before Close returns";
  for (int i = 0; i < posted; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(worker.Post([] {}).error().message(), "worker: closed");
}

TEST(WorkerTest, AThreadThatCannotStartIsAnErrorValue) {
  EXPECT_EXIT(
      {
        if (!testing::ForbidNewThreads()) ::_exit(2);
        {
          Worker worker(4);
          Status st = worker.Post([] {});
          if (st.ok() || st.error().message().rfind("worker: start thread: ", 0) != 0) ::_exit(3);
        }  // and the destructor does not wait for a thread that never started
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel::base
