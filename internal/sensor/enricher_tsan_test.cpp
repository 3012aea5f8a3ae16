// The tracker and baseline are shared between the pipeline's processing
// task (enrichment) and the agent core's sync task (registrations), and read
// by the metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/sensor/enricher.h"

namespace orvel::sensor {
namespace {

TEST(EnricherConcurrencyTest, RegistrationsAndReadsDuringEnrichment) {
  // The bounds are small: 2000 processes and 20 registered ids exceed both tracker limits while
  // the other threads read.
  Tracker tracker({.max_processes = 500, .max_agents = 16});
  Baseline baseline({.learning_window = std::chrono::seconds(0), .max_agents = 8, .max_remembered = 64});
  Enricher enricher(tracker, baseline);
  std::atomic<bool> done{false};

  std::thread sync([&] {
    for (int round = 0; !done.load(); ++round) {
      for (int i = 0; i < 20; ++i) {
        // The name changes each round, so the same 20 ids are registered again with new names for
        // as long as enrichment runs.
        tracker.RegisterAgent("agent-" + std::to_string(i), "name-" + std::to_string(round),
                              {"server-" + std::to_string(i)}, "server-" + std::to_string(i));
      }
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      (void)tracker.ActiveCount();
      (void)tracker.LookupAgent(1234);
      (void)tracker.Lookup(1001);
      (void)tracker.Agents();
      (void)baseline.Stats();
      std::this_thread::yield();
    }
  });

  size_t attributed = 0;
  for (uint32_t i = 0; i < 2000; ++i) {
    const uint32_t pid = 1000 + i;
    EnrichedEvent e = enricher.Enrich(
        Event{.kind = "process_exec", .pid = pid, .ppid = pid - 1, .comm = "server-" + std::to_string(i % 25)});
    attributed += e.is_agent_proc ? 1 : 0;
    enricher.Enrich(Event{.kind = "tcp_connect",
                          .pid = pid,
                          .comm = "x",
                          .dst_addr = *IPAddr::Parse("10.0.0." + std::to_string(i % 200)),
                          .dst_port = 443});
    // Every third step sends the exit of the previous pid, mixing exits in with the new processes.
    if (i % 3 == 0) enricher.Enrich(Event{.kind = "process_exit", .pid = pid - 1});
  }
  done = true;
  sync.join();
  reader.join();

  EXPECT_GT(attributed, 0u);
  EXPECT_LE(tracker.Size(), 500u);
  EXPECT_LE(baseline.Stats().agents, 8u);
  // Exactly 16 of the 20 ids are held, so the tracker sits at its max_agents bound.
  EXPECT_EQ(tracker.Agents().size(), 16u);
}

}  // namespace
}  // namespace orvel::sensor
