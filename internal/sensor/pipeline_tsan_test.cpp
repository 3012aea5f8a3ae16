// The whole pipeline at once: producers feeding the source, the agent sync
// re-registering, a reader of the enriched events and a metrics scraper,
// while the processing loop handles every event.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/sensor/pipeline.h"
#include "internal/sensor/pipeline_test_util.h"
#include "internal/telemetry/prometheus.h"

namespace orvel::sensor {
namespace {

// Four producers push 1200 events into a 64-slot source while other threads re-register agents,
// drain the enriched queue and scrape metrics. The test then checks that each event produced
// exactly one audit record.
TEST(PipelineConcurrencyTest, EveryFedEventIsHandledWhileOthersRegisterReadAndScrape) {
  telemetry::PrometheusMeterProvider meters{telemetry::Resource{}};
  auto metrics = RegisterSensorMetrics(meters, "tarnix/pellaris/sensor");
  ASSERT_TRUE(metrics.ok());
  testing::CapturingRecorder recorder;
  auto source = std::make_unique<testing::TestSource>(64);
  testing::TestSource& feed = *source;
  // The enriched queue gets 32 slots, fewer than the source's 64 and far fewer than the 1200
  // events fed.
  TracingPipeline pipeline({.baseline = {.learning_window = base::Duration::zero()},
                            .tenant_id = "t",
                            .agent_id = "a",
                            .recorder = &recorder,
                            .metrics = *metrics,
                            .enriched_capacity = 32},
                           {.source = std::move(source)});

  const base::Context ctx = base::Context::WithCancel(base::Context());
  // Seeded with an error, so the final check fails if Start never returns and assigns it.
  base::Status result = base::Error::New("not returned");
  std::thread run([&] { result = pipeline.Start(ctx, false); });

  std::atomic<bool> stop{false};
  std::thread sync([&] {
    for (int i = 0; !stop; ++i) {
      // i % 4 cycles through the same four agent names and tools, so the same agents are
      // registered again and again for as long as processing runs.
      pipeline.RegisterAgent("agent-" + std::to_string(i % 4), "n", {"tool" + std::to_string(i % 4)}, "");
    }
  });
  std::atomic<int> read{0};
  // This loop ends when Pop yields nothing, which the test expects once ctx is cancelled.
  std::thread reader([&] {
    while (auto e = pipeline.EnrichedEvents().Pop(ctx)) ++read;
  });
  std::thread scraper([&] {
    while (!stop) (void)meters.Expose();
  });

  constexpr int kProducers = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        Event e;
        e.kind = i % 3 == 0 ? "process_exec" : (i % 3 == 1 ? "tcp_connect" : "process_exit");
        // Pids never collide across producers: producer p uses 1000+300p through 1299+300p. Each
        // parent pid is the pid just before it, which for i = 0 is the previous producer's last
        // pid.
        e.pid = static_cast<uint32_t>(1000 + p * kEach + i);
        e.ppid = static_cast<uint32_t>(1000 + p * kEach + i - 1);
        e.comm = "tool" + std::to_string(i % 4);
        e.dst_addr = testing::Address("10.1." + std::to_string(p) + "." + std::to_string(i % 250));
        e.dst_port = static_cast<uint16_t>(1 + i % 7);
        feed.Feed(e);
      }
    });
  }
  for (auto& t : producers) t.join();
  feed.Close();  // the loop drains what is queued, then ends
  run.join();
  // Stopped only after run has joined, so sync and scraper overlap the entire processing loop.
  stop = true;
  sync.join();
  // Cancelled only after Start has returned, so the ok result reflects draining the closed source,
  // not a cancellation.
  ctx.Cancel();
  reader.join();
  scraper.join();

  EXPECT_TRUE(result.ok());
  EXPECT_EQ(recorder.audits().size(), static_cast<size_t>(kProducers * kEach));
  // Only an upper bound is checked for events read from the enriched queue.
  EXPECT_LE(read.load(), kProducers * kEach);
}

}  // namespace
}  // namespace orvel::sensor
