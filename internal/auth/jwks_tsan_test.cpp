/*
 * Eight threads run fifty lookups each, half for a known kid and half for an unknown one, against
 * a manual clock that never moves, and all must share one fetch.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/auth/jwks.h"
#include "internal/auth/test_util.h"

namespace orvel::auth {
namespace {

TEST(JWKSConcurrencyTest, ManyLookupsAtOnceShareOneFetch) {
  testing::TestKey key("P-256");
  testing::KeySetServer server;
  server.SetKeys({key.Jwk("k")});
  base::ManualClock clock;
  JWKSCache cache(server.url(), std::chrono::minutes(5), {.clock = &clock});
  std::latch go(8);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int j = 0; j < 50; ++j) {
        if (cache.GetKey(j % 2 == 0 ? "k" : "unknown-" + std::to_string(i)).ok()) found++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Only the even-numbered lookups, those of "k", succeed: 8 threads × 25.
  EXPECT_EQ(found.load(), 8 * 25);
  EXPECT_EQ(server.hits(), 1);
  EXPECT_EQ(cache.fetches(), 1);
}

}  // namespace
}  // namespace orvel::auth
