/*
 * Exercises cancellation travelling down to children but not up to parents, callbacks running
 * exactly once, inherited deadlines and their causes, waits ended by another thread, the three
 * outcomes of WaitOn, and RemoveCallback not returning while its callback runs. It also drives
 * BoundedQueue through filling, timing out, cancelling, closing and draining, and through
 * concurrent producers and consumers.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/queue.h"

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context parent = Context::WithCancel(root);
  Context child = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  std::atomic<int> fired{0};
  child.OnCancel([&] { ++fired; });
  parent.Cancel();
  // The child is already cancelled here, because parent.Cancel runs the child's callback on this
  // thread before it returns.
  EXPECT_TRUE(child.Err().Is(Canceled()));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(root.Done());
  parent.Cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  int late = 0;
  child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback on a cancelled context runs at once";
}

TEST(ContextTest, DeadlineIsInheritedAndReported) {
  Context ctx = Context::WithTimeout(Context(), 20ms);
  Context child = Context::WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child has no deadline of its own; the 20 ms it inherited is what ends the wait.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
  Context later = Context::WithTimeout(ctx, 1h);
  // One hour is later than the parent's 20 ms, so WithDeadline keeps the inherited time.
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline()) << "a child cannot outlive its parent's deadline";
}

// A deadline given a cause of its own reports that cause once it passes,
// in the contexts derived from it too; a sooner deadline of a child
// reports its own; a cancellation stays a cancellation.
TEST(ContextTest, ADeadlineReportsItsOwnCause) {
  const Error locked = Error::New("database is locked");
  const auto now = std::chrono::steady_clock::now();
  Context bound = Context::WithDeadline(Context(), now + 20ms, locked);
  Context child = Context::WithCancel(bound);
  Context later = Context::WithTimeout(bound, 1h);
  // The sooner deadline carries an empty cause, so it reports DeadlineExceeded rather than
  // `locked`.
  Context sooner = Context::WithDeadline(bound, now + 10ms);
  Context cancelled = Context::WithCancel(bound);
  cancelled.Cancel();
  // `bound` shares the same deadline time point, so after these waits its deadline has passed too.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(later.WaitFor(5s));
  for (const Context* ctx : {&bound, &child, &later}) EXPECT_TRUE(ctx->Err().Is(locked)) << ctx->Err().message();
  EXPECT_TRUE(sooner.Err().Is(DeadlineExceeded())) << sooner.Err().message();
  // The cancellation happened before the deadline, and Err checks the cancellation error first.
  EXPECT_TRUE(cancelled.Err().Is(Canceled())) << cancelled.Err().message();
}

TEST(ContextTest, WaitEndsOnCancelFromAnotherThread) {
  Context ctx = Context::WithCancel(Context());
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
}

TEST(ContextTest, WaitOnEndsByReadinessCancelOrTimeout) {
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::unique_lock lock(mu);
  auto ready = [&] { return flag; };

  // The background context never ends, so only the 10 ms bound can end this wait.
  EXPECT_EQ(WaitOn(lock, cv, Context(), ready, std::chrono::steady_clock::now() + 10ms), WaitResult::kTimedOut);
  // After the wait times out at the deadline, WaitOn loops and finds the context done, so it
  // reports kDone, not kTimedOut.
  EXPECT_EQ(WaitOn(lock, cv, Context::WithTimeout(Context(), 10ms), ready), WaitResult::kDone);

  Context cancel = Context::WithCancel(Context());
  {
    std::jthread t([&] {
      std::this_thread::sleep_for(10ms);
      cancel.Cancel();
    });
    EXPECT_EQ(WaitOn(lock, cv, cancel, ready), WaitResult::kDone);
    EXPECT_TRUE(lock.owns_lock());
  }
  {
    std::jthread t([&] {
      std::this_thread::sleep_for(10ms);
      // Setting the flag under `mu` keeps the change from slipping between WaitOn's ready() check
      // and its wait.
      std::lock_guard l(mu);
      flag = true;
      cv.notify_all();
    });
    EXPECT_EQ(WaitOn(lock, cv, Context::WithCancel(Context()), ready), WaitResult::kReady);
  }
}

TEST(ContextTest, RemovedCallbackIsNeverRunningAfterRemoval) {
  // Repeats the race, because the cancelling thread may reach the callback before or after
  // RemoveCallback does.
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::WithCancel(Context());
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* target = alive.get();
    uint64_t handle = ctx.OnCancel([target] {
      std::this_thread::sleep_for(1ms);
      target->fetch_add(1);
    });
    std::jthread canceller([&] { ctx.Cancel(); });
    ctx.RemoveCallback(handle);
    alive.reset();  // a callback still running now would touch freed memory
  }
}

TEST(BoundedQueueTest, PushPopCloseAndCancel) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3)) << "full";
  Context ctx = Context::WithTimeout(Context(), 20ms);
  // Push on a full queue blocks until the 20 ms deadline and then returns that deadline's error.
  EXPECT_TRUE(q.Push(ctx, 3).error().Is(DeadlineExceeded()));
  EXPECT_EQ(*q.Pop(Context()), 1);

  Context cancel = Context::WithCancel(Context());
  BoundedQueue<int> empty(1);
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel.Cancel();
  });
  // Pop on an empty queue returns nothing once the context is cancelled.
  EXPECT_FALSE(empty.Pop(cancel).has_value());

  q.Close();
  EXPECT_TRUE(q.Push(Context(), 9).error().Is(QueueClosed()));
  // After Close, Push fails with QueueClosed, but the item already queued can still be popped.
  EXPECT_EQ(*q.Pop(Context()), 2) << "a closed queue drains";
  EXPECT_FALSE(q.Pop(Context()).has_value());
}

TEST(BoundedQueueTest, ProducersAndConsumersMeet) {
  BoundedQueue<int> q(4);
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = q.Pop(Context())) sum += *v;
      });
    }
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(q.Push(Context(), i).ok());
      });
    }
    // Destroying the jthreads joins the producers, so all 3000 pushes are done before Close.
    producers.clear();
    q.Close();
  }
  // Each of the three producers pushes 1 + 2 + ... + 1000 = 500500.
  EXPECT_EQ(sum.load(), 3L * 500500);
}

}  // namespace
}  // namespace orvel::base
