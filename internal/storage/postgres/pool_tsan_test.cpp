/*
 * Runs six threads of QueryRow against a real PostgreSQL server through a two-connection pool
 * while the health check keeps closing and reopening idle connections, then checks the pool's
 * counters before and after Close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/storage/postgres/db.h"
#include "internal/testservers/servers.h"

namespace orvel::postgres {
namespace {

using base::Context;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PostgresConcurrencyTest, ThreadsShareASmallPoolWhileTheHealthCheckRuns) {
  auto server = testservers::PostgresServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  Config config;
  config.url = (*server)->url();
  config.max_conns = 2;
  config.min_conns = 1;
  config.max_conn_idle_time = milliseconds(5);  // the check closes and reopens all the time
  config.health_check_period = milliseconds(5);
  auto db = NewDB(Context::WithTimeout(Context(), seconds(20)), config);
  ASSERT_TRUE(db.ok()) << db.error().message();
  Context ctx = Context::WithTimeout(Context(), seconds(60));

  constexpr int kThreads = 6;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each call's value is unique, so a reply handed to the wrong caller fails: t=2, i=3 sends
        // 203 and expects 204.
        auto row = (*db)->Pool().QueryRow(ctx, "SELECT $1::int + 1", std::vector<Value>{std::to_string(t * 100 + i)});
        if (!row.ok() || (*row)[0] != std::to_string(t * 100 + i + 1)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  PoolStats stats = (*db)->Stats();
  EXPECT_LE(stats.total_conns, 2);
  // Every lease was handed back once the workers joined.
  EXPECT_EQ(stats.acquired_conns, 0);
  (*db)->Close();
  // With no lease out, Close leaves no open, idle or dialing connection.
  EXPECT_EQ((*db)->Stats().total_conns, 0);
}

}  // namespace
}  // namespace orvel::postgres
