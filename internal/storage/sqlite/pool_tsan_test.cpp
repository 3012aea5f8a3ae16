// The pool under concurrent use: its limits, writers taking turns, waiters
// that give up, and the writers held back (for a checkpoint) while others
// come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/storage/sqlite/conn.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/handle.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using testing::kCtx;

// Waits (yielding) until the pool has counted `n` callers that had to wait.
void AwaitWaiters(const DB& db, int64_t n) {
  while (db.Stats().wait_count < n) std::this_thread::yield();
}

TEST(PoolTest, SixteenUsersShareAtMostEightConnections) {
  testing::TempDir dir;
  auto db = testing::OpenDB(dir);
  ASSERT_NE(db, nullptr);
  constexpr int kUsers = 16;
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::latch release(1);
  auto hold = [&] {
    auto rows = db->Pool().Query(kCtx, "SELECT 1");
    if (!rows.ok()) {
      ++failures;
      return;
    }
    const int now = ++holding;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    release.wait();
    --holding;
  };
  {
    std::vector<std::jthread> users;
    for (int i = 0; i < kUsers; ++i) users.emplace_back(hold);
    // Eight hold a connection; the other eight wait in line.
    AwaitWaiters(*db, kUsers - 8);
    while (holding.load() < 8) std::this_thread::yield();
    PoolStats s = db->Stats();
    EXPECT_EQ(s.open_connections, 8);
    EXPECT_EQ(s.in_use, 8);
    release.count_down();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most.load(), 8);
  PoolStats s = db->Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.open_connections, 2);
  EXPECT_EQ(s.wait_count, kUsers - 8);
}

TEST(PoolTest, ConcurrentWritersAllSucceed) {
  testing::TempDir dir;
  auto db = testing::OpenDB(dir);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Pool().ExecScript(kCtx, "CREATE TABLE w (writer INTEGER, n INTEGER, total INTEGER)").ok());
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kRounds; ++n) {
          // A read then a write in one transaction: with the write lock taken
          // up front the read cannot go stale.
          base::Status st = db->Pool().WithTx(kCtx, [&](Tx& tx) -> base::Status {
            auto total = tx.QueryRow("SELECT count(*) FROM w");
            if (!total.ok()) return total.error();
            auto r = tx.Exec("INSERT INTO w (writer, n, total) VALUES (?, ?, ?)", w, n, total->Int64(0));
            return r.ok() ? base::OkStatus() : base::Status(r.error());
          });
          if (!st.ok()) {
            ADD_FAILURE() << st.error().message();
            ++failures;
          }
          auto single = db->Pool().Exec(kCtx, "INSERT INTO w (writer, n, total) VALUES (?, ?, NULL)", w, -1 - n);
          if (!single.ok()) {
            ADD_FAILURE() << single.error().message();
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto row = db->Pool().QueryRow(kCtx, "SELECT count(*), count(DISTINCT total), min(total), max(total) FROM w");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int64(0), 2 * kWriters * kRounds);
  // Every transaction saw the rows before it, each count once.
  EXPECT_EQ(row->Int64(1), kWriters * kRounds);
  EXPECT_EQ(row->Int64(2), 0);
}

TEST(PoolTest, AWaiterGivesUpWhenItsContextIsCancelled) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.max_open_conns = 1;
  auto db = testing::OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  auto held = db->Pool().Query(kCtx, "SELECT 1");
  ASSERT_TRUE(held.ok());

  base::Context ctx = base::Context::WithCancel(kCtx);
  base::Error got;
  std::jthread waiter([&] {
    auto r = db->Pool().Exec(ctx, "SELECT 1");
    got = r.ok() ? base::Error() : r.error();
  });
  AwaitWaiters(*db, 1);
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(got.Is(base::Canceled())) << got.message();

  // The connection is still the holder's, and goes to the next in line.
  base::Error second;
  std::jthread next([&] {
    auto r = db->Pool().QueryRow(kCtx, "SELECT 2");
    second = r.ok() ? base::Error() : r.error();
  });
  AwaitWaiters(*db, 2);
  held->Close();
  next.join();
  EXPECT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(db->Stats().open_connections, 1);
}

TEST(PoolTest, AWaiterGivesUpAtItsDeadlineAndAtClose) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.max_open_conns = 1;
  auto db = testing::OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  auto held = db->Pool().Query(kCtx, "SELECT 1");
  ASSERT_TRUE(held.ok());

  auto late = db->Pool().Exec(base::Context::WithTimeout(kCtx, std::chrono::milliseconds(20)), "SELECT 1");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::DeadlineExceeded())) << late.error().message();

  base::Error got;
  std::jthread waiter([&] {
    auto r = db->Pool().Exec(kCtx, "SELECT 1");
    got = r.ok() ? base::Error() : r.error();
  });
  AwaitWaiters(*db, 2);
  ASSERT_TRUE(db->Close().ok());
  waiter.join();
  EXPECT_TRUE(got.Is(ErrClosed())) << got.message();
  held->Close();
  EXPECT_EQ(db->Stats().open_connections, 0);
}

// Waits (yielding) until `n` writers are in line for their turn.
void AwaitWritersInLine(const internal::Pool& pool, int n) {
  while (pool.Stats().writers_waiting < n) std::this_thread::yield();
}

// Writers go one at a time, in the order they came, and a hold of the
// writers (a checkpoint's) takes its turn the same way; readers go on
// meanwhile. A writer that gives up at its deadline leaves the line to the
// next one.
TEST(PoolTest, WritersAndTheirHoldGoInTurnWhileReadersGoOn) {
  testing::TempDir dir;
  internal::Pool pool(Handle::Options{.path = testing::DBFile(dir)});
  using Access = internal::Pool::Access;
  auto writing = pool.Acquire(kCtx, Access::kWrite);
  ASSERT_TRUE(writing.ok()) << writing.error().message();

  std::atomic<bool> held{false};
  std::jthread holder([&] {
    EXPECT_TRUE(pool.HoldWriters(kCtx).ok());
    held = true;
  });
  AwaitWritersInLine(pool, 1);
  std::mutex mu;
  std::vector<int> order;
  auto write = [&](int id) {
    auto lease = pool.Acquire(kCtx, Access::kWrite);
    EXPECT_TRUE(lease.ok()) << lease.error().message();
    std::lock_guard lock(mu);
    order.push_back(id);
  };
  std::jthread first([&] { write(1); });
  AwaitWritersInLine(pool, 2);
  auto late = pool.Acquire(base::Context::WithTimeout(kCtx, std::chrono::milliseconds(50)), Access::kWrite);
  EXPECT_FALSE(late.ok()) << "a writer in line gives up at its deadline";
  std::jthread second([&] { write(2); });
  AwaitWritersInLine(pool, 3);

  auto reader = pool.Acquire(kCtx);
  EXPECT_TRUE(reader.ok()) << "readers go on while a writer writes and others wait";
  EXPECT_FALSE(held) << "the hold waits for the writer under way";
  writing->Reset();
  holder.join();
  EXPECT_TRUE(held);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "later writers wait while the writers are held";
  }
  pool.ReleaseWriters();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.Stats().writers_waiting, 0);
  auto free = pool.Acquire(kCtx, Access::kWrite);
  EXPECT_TRUE(free.ok()) << free.error().message();
}

// Readers, writers in transactions and a checkpoint restarting the log over
// and over: every read and write succeeds (they wait on the pool, never on
// SQLite's locks past its time-out), every commit is kept, and the log is
// started over again and again.
TEST(PoolTest, ReadersAndWritersGoOnWhileTheLogIsRestartedOverAndOver) {
  testing::TempDir dir;
  auto db = testing::OpenDB(dir);
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  ASSERT_TRUE(h.ExecScript(kCtx, "CREATE TABLE w (id INTEGER PRIMARY KEY, writer INTEGER, body BLOB)").ok());
  constexpr int kWriters = 3, kReaders = 4, kCommits = 60;
  std::atomic<int> failures{0}, writers_left{kWriters};
  std::atomic<int64_t> reads{0}, restarts{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int n = 0; n < kCommits; ++n) {
          base::Status st = h.WithTx(kCtx, [&](Tx& tx) -> base::Status {
            for (int row = 0; row < 8; ++row) {
              auto r = tx.Exec("INSERT INTO w (writer, body) VALUES (?, randomblob(2048))", w);
              if (!r.ok()) return r.error();
            }
            return base::OkStatus();
          });
          if (!st.ok()) {
            ADD_FAILURE() << st.error().message();
            ++failures;
          }
        }
        --writers_left;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        while (writers_left > 0) {
          auto rows = h.Query(kCtx, "SELECT writer, count(*) FROM w GROUP BY writer");
          if (!rows.ok()) {
            ADD_FAILURE() << rows.error().message();
            ++failures;
            continue;
          }
          while (rows->Next()) {
          }
          if (!rows->Err().ok()) {
            ADD_FAILURE() << rows->Err().message();
            ++failures;
          }
          ++reads;
        }
      });
    }
    threads.emplace_back([&] {
      while (writers_left > 0) {
        auto done = h.Checkpoint(kCtx, CheckpointMode::kRestart, std::chrono::seconds(1));
        if (!done.ok()) {
          ADD_FAILURE() << done.error().message();
          ++failures;
        } else if (done->complete) {
          ++restarts;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(restarts.load(), 1);
  auto row = h.QueryRow(kCtx, "SELECT count(*) FROM w");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int64(0), kWriters * kCommits * 8);
  EXPECT_EQ(h.Stats().in_use, 0);
}

}  // namespace
}  // namespace orvel::sqlite
