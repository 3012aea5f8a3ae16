/*
 * Runs measurements, repeated instrument creation and scrapes at the same time, meant for a thread
 * sanitizer build, then checks that no update was lost. Four writers share two meters: "even" for
 * t 0 and 2, "odd" for t 1 and 3. Each writer asks for its instruments anew on every pass and gets
 * the same ones back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/telemetry/prometheus.h"

namespace orvel::telemetry {
namespace {

// Instruments are made, used and scraped from several threads at once.
TEST(PrometheusConcurrencyTest, MeasurementsAndScrapesRunTogether) {
  PrometheusMeterProvider provider({});
  std::atomic<int64_t> tracked{0};
  auto gauge = provider.GetMeter("m")->CreateInt64ObservableGauge("tracked", {},
                                                                  [&](Int64Observer& o) { o.Observe(tracked.load()); });
  ASSERT_TRUE(gauge.ok());
  std::atomic<bool> stop{false};
  std::thread scraper([&] {
    while (!stop.load()) EXPECT_FALSE(provider.Expose().empty());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&provider, &tracked, t] {
      auto meter = provider.GetMeter(t % 2 == 0 ? "even" : "odd");
      for (int i = 0; i < 200; ++i) {
        auto counter = meter->CreateInt64Counter("events");
        auto histogram = meter->CreateFloat64Histogram("latency", {.unit = "ms"});
        ASSERT_TRUE(counter.ok() && histogram.ok());
        (*counter)->Add(1, {{"kind", i % 3 == 0 ? "exec" : "connect"}});
        (*histogram)->Record(i);
        tracked.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  scraper.join();
  const std::string text = provider.Expose();
  // i % 3 == 0 holds for 67 values of i in 0..199 (0, 3, ..., 198), and two threads use "even", so
  // the count is 134.
  EXPECT_NE(text.find(R"(events_total{kind="exec",otel_scope_name="even",otel_scope_version=""} 134)"),
            std::string::npos)
      << text;
  // 4 threads × 200 increments = 800, which the callback reports at this last Expose.
  EXPECT_NE(text.find("tracked{otel_scope_name=\"m\",otel_scope_version=\"\"} 800"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvel::telemetry
