/*
 * Eight threads share one client whose pool holds three connections, each thread setting, getting
 * and publishing 50 times. The main thread counts the published messages on a single subscription.
 * The test checks that no operation fails, that all 400 messages arrive, that the pool never opens
 * more than three connections, and that closing the subscription ends a Receive blocked in another
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/storage/redis/client.h"
#include "internal/testservers/servers.h"

namespace orvel::redis {
namespace {

using base::Context;
using std::chrono::seconds;

TEST(RedisConcurrencyTest, ManyThreadsShareASmallPool) {
  auto server = testservers::RedisServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  ClientConfig config;
  config.url = (*server)->url();
  config.pool_size = 3;
  auto client = NewClient(Context::WithTimeout(Context(), seconds(10)), config);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Context ctx = Context::WithTimeout(Context(), seconds(60));

  auto sub = (*client)->Subscribe(ctx, "orvel:fanout");
  ASSERT_TRUE(sub.ok());
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "orvel:" + std::to_string(t);
        std::string value = std::to_string(i);
        if (!(*client)->SetJSON(ctx, key, value, seconds(60)).ok()) ++failures;
        auto got = (*client)->GetJSON(ctx, key);
        if (!got.ok() || got->value_or("") != value) ++failures;
        if (!(*client)->Publish(ctx, "orvel:fanout", value).ok()) ++failures;
      }
    });
  }
  int received = 0;
  while (received < kThreads * kRounds && (*sub)->Receive(ctx)) ++received;
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received, kThreads * kRounds);
  EXPECT_LE((*client)->Raw().stats().open, 3);

  // Closing while another thread waits for a message ends that wait.
  std::thread waiter([&] { EXPECT_FALSE((*sub)->Receive(ctx).has_value()); });
  (*sub)->Close();
  waiter.join();
  ASSERT_TRUE((*client)->Close().ok());
}

}  // namespace
}  // namespace orvel::redis
