/*
 * Drives the batch processor from several threads against a fake exporter. The exporter records
 * each batch size and the total span count in a Shared block, which the test keeps through a
 * shared_ptr after the processor has taken ownership of the exporter. One test checks that full
 * batches leave early and that Shutdown flushes the rest. The other holds the exporter to fill the
 * queue and checks that a shutdown deadline cancels the stuck export.
 */
#include "internal/telemetry/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvel::telemetry {
namespace {

using namespace std::chrono_literals;

// Counts what it is given; can be held until released.
class FakeExporter final : public SpanExporter {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> batches;
    size_t spans = 0;
    bool hold = false;
  };
  explicit FakeExporter(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  base::Status Export(const base::Context& ctx, const std::vector<SpanData>& spans) override {
    std::unique_lock lock(s_->mu);
    // While hold is set, the export waits until the processor's context ends and then returns that
    // context's error, which the processor logs as a failed export.
    if (base::WaitOn(lock, s_->cv, ctx, [&] { return !s_->hold; }) != base::WaitResult::kReady) return ctx.Err();
    s_->batches.push_back(spans.size());
    s_->spans += spans.size();
    // Wakes the test, which waits on the same condition variable for the span count to grow.
    s_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

SpanData Ended(int i) {
  SpanData d;
  d.name = "span-" + std::to_string(i);
  return d;
}

TEST(BatchSpanProcessorTest, ConcurrentSpansAreExportedInBatchesAndFlushedAtShutdown) {
  auto shared = std::make_shared<FakeExporter::Shared>();
  // With a one-hour delay, nothing leaves before Shutdown unless a batch of 100 fills up.
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(shared),
                               {.max_queue_size = 4096, .max_export_batch_size = 100, .schedule_delay = 1h});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&processor, t] {
      for (int i = 0; i < 250; ++i) processor.OnEnd(Ended(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  {
    // Full batches leave without waiting for the (one hour) delay.
    std::unique_lock lock(shared->mu);
    // 4 threads × 250 = 1000 spans; waiting for only 900 leaves room for a last partial batch that
    // only Shutdown flushes.
    ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->spans >= 900; }));
  }
  processor.Shutdown(base::Context());
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->spans, 1000u);
  for (size_t n : shared->batches) EXPECT_LE(n, 100u);
  EXPECT_EQ(processor.dropped(), 0u);
  processor.OnEnd(Ended(-1));
  EXPECT_EQ(processor.dropped(), 1u) << "after shutdown spans are dropped";
}

TEST(BatchSpanProcessorTest, AFullQueueDropsAndAStuckExportEndsAtTheShutdownDeadline) {
  auto shared = std::make_shared<FakeExporter::Shared>();
  shared->hold = true;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(shared),
                               {.max_queue_size = 10, .max_export_batch_size = 5, .schedule_delay = 1h});
  for (int i = 0; i < 5; ++i) processor.OnEnd(Ended(i));  // one batch, now held in Export
  {
    std::unique_lock lock(shared->mu);
    // Gives the worker time to take the first five spans into the held Export; there is no
    // predicate, so this is a bounded pause.
    shared->cv.wait_for(lock, 100ms);
  }
  for (int i = 5; i < 40; ++i) processor.OnEnd(Ended(i));
  // Spans 5 to 39 are 35 more; 10 fit in the queue, so 25 are dropped. If the first batch had not
  // left the queue yet, 30 are dropped.
  EXPECT_GE(processor.dropped(), 25u) << "the queue holds 10 besides the batch in flight";

  const auto start = std::chrono::steady_clock::now();
  processor.Shutdown(base::Context::WithTimeout(base::Context(), 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->spans, 0u) << "nothing got through the held exporter";
  // 25 dropped while the queue was full, plus the 10 still queued when abort_ was cancelled, gives
  // 35.
  EXPECT_EQ(processor.dropped(), 35u) << "what was queued at the deadline counts as dropped; the batch in flight "
                                         "failed (and was logged)";
}

}  // namespace
}  // namespace orvel::telemetry
