// The pool under concurrent use: its limits, writers taking turns, waiters
// that give up, the writers held back (for a checkpoint) while others come
// and go, and the writers' line beside another program that holds SQLite's
// write lock: one busy timeout for each writer from when it came, a caller
// who has gone, and a stop.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/storage/sqlite/conn.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/handle.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::kCtx;
using Clock = std::chrono::steady_clock;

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

// A stop ends the wait of a writer that has the writers' turn but waits
// for a connection (every one is held by a reader), as it ends the wait of
// the writer in line behind it: neither writes, and the stop is not held up
// until a connection comes back.
TEST(PoolTest, AWriterWaitingForAConnectionGivesUpAtAStop) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.max_open_conns = 1;
  cfg.busy_timeout = std::chrono::seconds(120);  // only the stop ends these waits
  auto db = testing::OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  ASSERT_TRUE(h.ExecScript(kCtx, "CREATE TABLE w (x TEXT)").ok());
  auto held = h.Query(kCtx, "SELECT x FROM w");
  ASSERT_TRUE(held.ok());

  std::atomic<int> ended{0};
  base::Error with_turn, in_line;
  auto write = [&](base::Error* got) {
    return [&h, &ended, got] {
      auto r = h.Exec(kCtx, "INSERT INTO w (x) VALUES ('stopped')");
      *got = r.ok() ? base::Error() : r.error();
      ++ended;
    };
  };
  std::jthread first(write(&with_turn));
  AwaitWaiters(*db, 1);
  std::jthread second(write(&in_line));
  while (h.Stats().writers_waiting < 1) std::this_thread::yield();

  h.StopWriters();
  const auto stopped = Clock::now();
  while (ended.load() < 2 && Clock::now() - stopped < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto took = Clock::now() - stopped;
  held->Close();  // lets a writer that the stop did not end go on
  first.join();
  second.join();
  EXPECT_LT(took, std::chrono::seconds(5)) << "a writer waited for a connection past the stop";
  for (const auto& [name, got] : {std::pair{"with the turn", with_turn}, std::pair{"in line", in_line}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(got.Is(ErrStopped())) << got.message();
  }
  EXPECT_TRUE(testing::TextColumn(h.Query(kCtx, "SELECT x FROM w")).empty()) << "nothing was written";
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

// The CPU time the calling thread has used so far.
base::Duration ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A writer in line whose share of the time another program's lock may hold
// it up is spent, or all but spent, fails "database is locked" at once
// rather than wake again and again until its deadline; one with more of it
// left waits asleep, leaving the pool to the readers meanwhile. The writer
// with the turn here holds it without meeting any lock, so the share left
// is not used up while the writer waits.
TEST(PoolTest, AWriterInLineWithItsShareOfTheLockSpentNeitherSpinsNorHoldsThePool) {
  testing::TempDir dir;
  internal::Pool pool(Handle::Options{.path = testing::DBFile(dir)});
  using Access = internal::Pool::Access;
  constexpr Clock::duration kWait = 1500ms;
  struct Case {
    const char* name;
    base::Duration left;
    bool waits;
  };
  for (const Case& c : {Case{"1 ns left", 1ns, false}, Case{"a few microseconds left", 5us, false},
                        Case{"more than a moment left", 50ms, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool.HoldWriters(kCtx).ok());
    base::Error got;
    base::Duration cpu{0};
    Clock::duration took{};
    std::atomic<bool> done{false};
    std::jthread writer([&] {
      const base::Duration cpu_before = ThreadCpuTime();
      const auto began = Clock::now();
      auto lease = pool.Acquire(kCtx, Access::kWriteInParts, began + kWait, c.left);
      took = Clock::now() - began;
      cpu = ThreadCpuTime() - cpu_before;
      if (!lease.ok()) got = lease.error();
      done = true;
    });
    Clock::duration slowest_read{};
    if (c.waits) {
      AwaitWritersInLine(pool, 1);
      while (!done) {
        const auto began = Clock::now();
        auto reader = pool.Acquire(kCtx);
        EXPECT_TRUE(reader.ok()) << reader.error().message();
        slowest_read = std::max(slowest_read, Clock::now() - began);
        std::this_thread::sleep_for(1ms);
      }
    }
    writer.join();
    pool.ReleaseWriters();
    EXPECT_TRUE(got.Is(ErrLocked())) << got.message();
    if (c.waits) {
      EXPECT_GE(took, kWait - 5ms) << "gave up before its deadline";
      EXPECT_LT(slowest_read, 250ms) << "a reader waited for the pool while the writer was in line";
    } else {
      EXPECT_LT(took, kWait / 2) << "waited for a share already spent";
    }
    // A few milliseconds a second at most (a sanitizer's build on a busy
    // machine included); a writer that spins uses its whole wait.
    EXPECT_LT(cpu, 60ms) << "the writer in line used the CPU while it waited";
  }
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

// A database with a short busy timeout, and the stock sqlite3 shell holding
// its write lock (BEGIN IMMEDIATE) until told to let it go.
class LockedByAnotherProgramTest : public ::testing::Test {
 protected:
  void Open(base::Duration busy_timeout) {
    Config cfg = DefaultConfig();
    cfg.busy_timeout = busy_timeout;
    db_ = testing::OpenDB(dir_, cfg);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(h().ExecScript(kCtx, "CREATE TABLE w (x TEXT)").ok());
    shell_.emplace(testing::DBFile(dir_), dir_.File("shell.out"));
    ASSERT_TRUE(shell_->started());
    ASSERT_TRUE(shell_->HoldWriteLock()) << shell_->Printed();
  }
  void LetGo() {
    shell_->Send("COMMIT;");
    EXPECT_EQ(shell_->End(), 0) << shell_->Printed();
  }
  Handle& h() { return db_->Pool(); }
  std::vector<std::string> Rows() { return testing::TextColumn(h().Query(kCtx, "SELECT x FROM w ORDER BY x")); }

  // One write of each kind the handle has, inserting `x`.
  static std::vector<std::pair<std::string, std::function<base::Status(Handle&, const base::Context&)>>> Writes(
      const std::string& x) {
    auto status_of = [](const auto& result) { return result.ok() ? base::OkStatus() : base::Status(result.error()); };
    return {
        {"transaction",
         [=](Handle& h, const base::Context& ctx) {
           return h.WithTx(ctx, [&](Tx& tx) -> base::Status {
             if (auto r = tx.Exec("INSERT INTO w (x) VALUES (?)", x + " transaction"); !r.ok()) return r.error();
             return base::OkStatus();
           });
         }},
        {"statement",
         [=](Handle& h, const base::Context& ctx) {
           return status_of(h.Exec(ctx, "INSERT INTO w (x) VALUES (?)", x + " statement"));
         }},
        {"statement returning a row",
         [=](Handle& h, const base::Context& ctx) {
           return status_of(h.QueryRow(ctx, "INSERT INTO w (x) VALUES (?) RETURNING x", x + " returning"));
         }},
        {"cursor over a statement's rows",
         [=](Handle& h, const base::Context& ctx) {
           auto rows = h.Query(ctx, "INSERT INTO w (x) VALUES (?) RETURNING x", x + " cursor");
           if (!rows.ok()) return base::Status(rows.error());
           while (rows->Next()) {
           }
           return rows->Err().ok() ? base::OkStatus() : base::Status(rows->Err());
         }},
        {"script",
         [=](Handle& h, const base::Context& ctx) {
           return h.ExecScript(ctx, "INSERT INTO w (x) VALUES ('" + x + " script')");
         }},
    };
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  std::optional<testing::SQLiteShell> shell_;
};

// Eight writers of every kind arriving together while another program
// holds the write lock: the one at the head meets the lock, those behind
// it wait in line, and each is answered "database is locked" one busy
// timeout after it came, not one busy timeout after the writer before it
// (eight of them in turn would take eight). Once the lock is let go a
// write goes through at once.
TEST_F(LockedByAnotherProgramTest, EveryWriterInLineIsAnsweredOneBusyTimeoutAfterItCame) {
  constexpr base::Duration kBusy = 2s;
  Open(kBusy);
  auto writes = Writes("in line");
  for (auto& more : Writes("more")) {
    if (writes.size() < 8) writes.push_back(std::move(more));
  }
  ASSERT_EQ(writes.size(), 8u);
  std::vector<base::Status> results(writes.size());
  std::vector<Clock::duration> took(writes.size());
  {
    std::latch start(static_cast<ptrdiff_t>(writes.size()));
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < writes.size(); ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        const auto began = Clock::now();
        results[i] = writes[i].second(h(), kCtx);
        took[i] = Clock::now() - began;
      });
    }
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].first + " #" + std::to_string(i));
    ASSERT_FALSE(results[i].ok());
    EXPECT_TRUE(results[i].error().Is(ErrLocked())) << results[i].error().message();
    EXPECT_EQ(results[i].error().message(), "database is locked");
    // A writer that joins the line while the one at the lock sleeps between
    // its tries counts that whole sleep, up to 25 ms, as time held up.
    EXPECT_GE(took[i], kBusy - 30ms) << "answered before its busy timeout";
    EXPECT_LT(took[i], 2 * kBusy) << "waited a busy timeout for those ahead of it too";
  }
  EXPECT_EQ(h().Stats().writers_waiting, 0);

  LetGo();
  const auto began = Clock::now();
  ASSERT_TRUE(h().Exec(kCtx, "INSERT INTO w (x) VALUES ('after')").ok());
  EXPECT_LT(Clock::now() - began, kBusy) << "the lock let go is taken at once";
  EXPECT_EQ(Rows(), std::vector<std::string>{"after"});
}

// A writer whose caller has gone (cancelled, or past its deadline) leaves
// at once, whether it waits at another program's lock or in line behind
// it, and writes nothing, also once the lock is let go; the writer behind
// them goes on.
TEST_F(LockedByAnotherProgramTest, AWriterWhoseCallerHasGoneWritesNothing) {
  Open(120s);  // only the callers end these waits
  const auto gone = Writes("gone");
  const base::Context at_lock = base::Context::WithCancel(kCtx);
  const base::Context in_line = base::Context::WithCancel(kCtx);
  base::Status at_lock_result, in_line_result, late_result, kept;
  Clock::time_point cancelled, at_lock_ended, in_line_ended;
  {
    std::jthread first([&] {
      at_lock_result = gone[0].second(h(), at_lock);
      at_lock_ended = Clock::now();
    });
    while (h().Stats().in_use < 1) std::this_thread::yield();
    std::jthread second([&] {
      in_line_result = gone[1].second(h(), in_line);
      in_line_ended = Clock::now();
    });
    while (h().Stats().writers_waiting < 1) std::this_thread::yield();
    std::jthread third([&] { kept = Writes("kept")[1].second(h(), kCtx); });
    while (h().Stats().writers_waiting < 2) std::this_thread::yield();
    std::jthread fourth([&] { late_result = gone[2].second(h(), base::Context::WithTimeout(kCtx, 2s)); });

    cancelled = Clock::now();
    at_lock.Cancel();
    in_line.Cancel();
    first.join();
    second.join();
    fourth.join();
    LetGo();
  }
  for (const auto& [name, result, want] :
       {std::tuple{"cancelled at the lock", at_lock_result, base::Canceled()},
        std::tuple{"cancelled in line", in_line_result, base::Canceled()},
        std::tuple{"past its deadline in line", late_result, base::DeadlineExceeded()}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(want)) << result.error().message();
  }
  EXPECT_LT(at_lock_ended - cancelled, 10s) << "left the lock only later";
  EXPECT_LT(in_line_ended - cancelled, 10s) << "left the line only later";
  EXPECT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(Rows(), std::vector<std::string>{"kept statement"}) << "only the writer whose caller stayed";
}

// A transaction whose caller has gone by its commit is rolled back: its
// caller was told it failed.
TEST_F(LockedByAnotherProgramTest, ATransactionWhoseCallerHasGoneByItsCommitIsRolledBack) {
  Open(120s);
  LetGo();
  const base::Context ctx = base::Context::WithCancel(kCtx);
  auto tx = h().Begin(ctx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO w (x) VALUES ('late')").ok());
  ctx.Cancel();
  base::Status st = tx->Commit();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::Canceled())) << st.error().message();
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(h().Exec(kCtx, "INSERT INTO w (x) VALUES ('next')").ok()) << "the turn was given on";
}

// Work that waits for its turn several times (a batch written in parts,
// each part begun with the same WriterWaits) is held up by another
// program's lock one busy timeout in all, however often the lock comes and
// goes: after a first part that waited at the lock until it was let go, the
// next part, meeting it again (at the lock itself, or in line behind a
// writer waiting there), waits only what is left, not a whole busy timeout
// of its own. The writer ahead of it waits its own busy timeout.
TEST_F(LockedByAnotherProgramTest, ThePartsOfOneWorkAreHeldUpOneBusyTimeoutInAll) {
  constexpr base::Duration kBusy = 4s;
  constexpr base::Duration kHeld = 2s;
  Open(kBusy);
  for (const bool behind_another : {false, true}) {
    SCOPED_TRACE(behind_another ? "the next part in line behind a writer at the lock" : "the next part at the lock");
    // Each shell prints into a file of its own, which holds nothing before.
    const std::string round = behind_another ? "-behind" : "-alone";
    if (behind_another) {
      shell_.emplace(testing::DBFile(dir_), dir_.File("shell-first" + round + ".out"));
      ASSERT_TRUE(shell_->HoldWriteLock()) << shell_->Printed();
    }
    WriterWaits waits;
    {
      std::jthread let_go([&] {
        std::this_thread::sleep_for(kHeld);
        LetGo();
      });
      auto first = h().Begin(kCtx, Handle::TxTurn::kInParts, waits);
      ASSERT_TRUE(first.ok()) << first.error().message();
      ASSERT_TRUE(first->Exec("INSERT INTO w (x) VALUES ('first part')").ok());
      ASSERT_TRUE(first->Commit().ok());
    }
    EXPECT_GE(waits.held_up(), kHeld - 100ms);
    EXPECT_LT(waits.held_up(), kBusy) << "the first part was held up its whole busy timeout";

    shell_.emplace(testing::DBFile(dir_), dir_.File("shell-again" + round + ".out"));
    ASSERT_TRUE(shell_->HoldWriteLock()) << shell_->Printed();
    base::Status ahead;
    Clock::duration ahead_took{};
    std::jthread writer_ahead;
    if (behind_another) {
      writer_ahead = std::jthread([&] {
        const auto began = Clock::now();
        ahead = Writes("ahead")[1].second(h(), kCtx);
        ahead_took = Clock::now() - began;
      });
      while (h().Stats().in_use < 1) std::this_thread::yield();
    }
    const auto began = Clock::now();
    auto next = h().Begin(kCtx, Handle::TxTurn::kInParts, waits);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(next.error().Is(ErrLocked())) << next.error().message();
    EXPECT_LT(took, kBusy - kHeld / 2) << "the next part waited a whole busy timeout of its own";
    EXPECT_GE(waits.held_up(), kBusy - 5ms) << "answered before the work's busy timeout";
    EXPECT_LT(waits.held_up(), kBusy + 1s);
    if (behind_another) {
      writer_ahead.join();
      EXPECT_TRUE(ahead.error().Is(ErrLocked())) << ahead.error().message();
      EXPECT_GE(ahead_took, kBusy - 5ms) << "the writer ahead has a busy timeout of its own";
    }
    LetGo();
    EXPECT_EQ(Rows(), std::vector<std::string>(behind_another ? 2 : 1, "first part")) << "the parts written stay";
  }
}

// Stopping the writers while one waits at another program's lock and
// others wait in line behind it (a restart of the log among them): all fail
// at once with the stop's error, as does every later write; reads go on.
TEST_F(LockedByAnotherProgramTest, StopEndsTheLineAtOnce) {
  Open(120s);
  auto writes = Writes("stopped");
  writes.emplace_back("restart of the log", [](Handle& h, const base::Context& ctx) {
    auto done = h.Checkpoint(ctx, CheckpointMode::kRestart, 1s);
    return done.ok() ? base::OkStatus() : base::Status(done.error());
  });
  std::vector<base::Status> results(writes.size());
  std::vector<Clock::time_point> ended(writes.size());
  Clock::time_point stopped;
  {
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < writes.size(); ++i) {
      writers.emplace_back([&, i] {
        results[i] = writes[i].second(h(), kCtx);
        ended[i] = Clock::now();
      });
      while (h().Stats().in_use < 1 || h().Stats().writers_waiting < static_cast<int>(i)) std::this_thread::yield();
    }
    stopped = Clock::now();
    h().StopWriters();
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].first);
    ASSERT_FALSE(results[i].ok());
    EXPECT_TRUE(results[i].error().Is(ErrStopped())) << results[i].error().message();
    EXPECT_LT(ended[i] - stopped, 5s) << "left only later";
  }
  auto late = h().Exec(kCtx, "INSERT INTO w (x) VALUES ('late')");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "sqlite: writes are stopped; the database is closing");
  LetGo();
  EXPECT_TRUE(Rows().empty()) << "reads go on, and nothing was written";
  EXPECT_TRUE(h().Exec(kCtx, "INSERT INTO w (x) VALUES ('later')").error().Is(ErrStopped()));
}

}  // namespace
}  // namespace orvel::sqlite
