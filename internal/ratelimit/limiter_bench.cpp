// The limiter's cost per request, and its memory with many distinct keys,
// short and long.
#include <benchmark/benchmark.h>

#include "internal/ratelimit/limiter.h"

namespace orvel::ratelimit {
namespace {

void BM_AllowOneKey(benchmark::State& state) {
  auto limiter = NewInMemoryLimiter({1 << 30, std::chrono::seconds(60)});
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Allow(base::Context(), "ip:127.0.0.1"));
}
BENCHMARK(BM_AllowOneKey)->Threads(1)->Threads(4);

// A flood of distinct client addresses: buckets held stay those of the
// current window.
void BM_AllowDistinctKeys(benchmark::State& state) {
  base::ManualClock clock;
  auto limiter = NewInMemoryLimiter({240, std::chrono::seconds(60)}, &clock);
  int64_t n = 0;
  for (auto _ : state) {
    if (++n % 100000 == 0) clock.Advance(std::chrono::seconds(60));
    benchmark::DoNotOptimize(limiter->Allow(base::Context(), "ip:" + std::to_string(n)));
  }
  state.counters["buckets_held"] = static_cast<double>(limiter->buckets());
}
BENCHMARK(BM_AllowDistinctKeys);

// Distinct keys of 60 KB each (a long forwarded address from a trusted
// proxy): each is kept as a 65-byte digest, at most max_keys of them.
void BM_AllowLongDistinctKeys(benchmark::State& state) {
  base::ManualClock clock;
  auto limiter = NewInMemoryLimiter({240, std::chrono::seconds(60)}, &clock);
  std::string key = "ip:" + std::string(60 * 1024, 'a');
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(++n);
    key.replace(3, id.size(), id);
    benchmark::DoNotOptimize(limiter->Allow(base::Context(), key));
  }
  state.counters["buckets_held"] = static_cast<double>(limiter->buckets());
  state.counters["key_bytes_held"] = static_cast<double>(limiter->key_bytes());
}
BENCHMARK(BM_AllowLongDistinctKeys)->Iterations(20000);

}  // namespace
}  // namespace orvel::ratelimit

BENCHMARK_MAIN();
