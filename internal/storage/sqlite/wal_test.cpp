// The write-ahead log under readers that never leave it alone, under
// another program's open transaction, and once the writes stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "internal/storage/sqlite/checkpointer.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::OpenDB;
using testing::TempDir;

using testing::kCtx;
constexpr int64_t kMiB = int64_t{1} << 20;

// A cursor that holds its snapshot: it has read one row of several.
Rows OpenReader(Handle& h) {
  auto rows = h.Query(kCtx, "SELECT id FROM w");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_TRUE(rows->Next()) << rows->Err().message();
  return std::move(*rows);
}

void CreateTable(Handle& h) {
  ASSERT_TRUE(h.ExecScript(kCtx,
                           "CREATE TABLE w (id INTEGER PRIMARY KEY, body BLOB); "
                           "INSERT INTO w (body) VALUES (x'00'), (x'01');")
                  .ok());
}

// Commits a transaction of `rows` rows of `row_bytes` each; fails the test
// when it fails.
void CommitRows(Handle& h, int rows, int row_bytes) {
  base::Status st = h.WithTx(kCtx, [&](Tx& tx) -> base::Status {
    for (int row = 0; row < rows; ++row) {
      if (auto r = tx.Exec("INSERT INTO w (body) VALUES (randomblob(?))", row_bytes); !r.ok()) return r.error();
    }
    return base::OkStatus();
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
}

void Commit16K(Handle& h) { CommitRows(h, 16, 1024); }

int64_t Count(Handle& h) {
  auto count = h.QueryRow(kCtx, "SELECT count(*) FROM w");
  EXPECT_TRUE(count.ok()) << count.error().message();
  return count.ok() ? count->Int64(0) : -1;
}

// Whether the log file is at most `bytes` within `limit`.
bool LogAtMostWithin(Handle& h, int64_t bytes, base::Duration limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (h.WalBytes() <= bytes) return true;
    std::this_thread::sleep_for(10ms);
  }
  return h.WalBytes() <= bytes;
}

// What LargestLogUnderOverlappingReaders saw: the largest size of the log
// file after a commit, and the commits it made.
struct LogUnderReaders {
  int64_t largest = 0;
  int commits = 0;
};

// Commits transactions of 16 KiB while, one after another, readers hold
// snapshots, each opened before the one before it closes, so that some
// reader uses the log at every moment from before the first commit on:
// `commits` of them, or fewer once the log file has reached `until_log`
// (0: never).
LogUnderReaders LargestLogUnderOverlappingReaders(Handle& h, int commits, int64_t until_log = 0) {
  std::atomic<bool> stop{false};
  std::latch reading(1);
  std::jthread readers([&] {
    Rows held = OpenReader(h);
    reading.count_down();
    while (!stop) {
      Rows next = OpenReader(h);
      std::this_thread::sleep_for(2ms);
      held = std::move(next);
    }
  });
  reading.wait();
  LogUnderReaders run;
  while (run.commits < commits && (until_log == 0 || run.largest < until_log)) {
    Commit16K(h);
    ++run.commits;
    run.largest = std::max(run.largest, h.WalBytes());
  }
  stop = true;
  return run;
}

// A busy timeout long enough that the writers' wait for a late restart
// (at most half of it) is the one a test asks for, however late.
Config LongBusyTimeout() {
  Config cfg = DefaultConfig();
  cfg.busy_timeout = 120s;
  return cfg;
}

// A fresh file holding the table `w` with two rows.
class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(db_, nullptr);
    CreateTable(handle());
  }
  Handle& handle() { return db_->Pool(); }

  TempDir dir_;
  std::unique_ptr<DB> db_ = OpenDB(dir_);
};

class CheckpointerTest : public WalTest {};

// SQLite alone seldom finds the moment to start the log over; the
// checkpointer makes it, and every commit is kept.
TEST_F(WalTest, ReadersThatNeverLeaveTheLogAloneDoNotGrowItPastItsBound) {
  constexpr int kCommits = 1200;  // some 40 MiB of log frames
  for (const bool checkpointer : {false, true}) {
    SCOPED_TRACE(checkpointer ? "with the checkpointer" : "SQLite's own checkpoints");
    TempDir dir;
    auto db = OpenDB(dir, LongBusyTimeout());
    ASSERT_NE(db, nullptr);
    CreateTable(db->Pool());
    std::optional<Checkpointer> bound;
    LogUnderReaders run;
    if (checkpointer) {
      bound.emplace(db->Pool(), Checkpointer::Options{.restart_bytes = 1 * kMiB,
                                                      .slow_writers_bytes = 2 * kMiB,
                                                      .longest_writer_wait = std::chrono::seconds(60),
                                                      .wait = 200ms,
                                                      .retry = 10ms});
      run = LargestLogUnderOverlappingReaders(db->Pool(), kCommits);
      // However late the restarts come, the writers wait for them at
      // 2 MiB: the log is never longer than that and one commit.
      EXPECT_LT(run.largest, 2 * kMiB + 64 * 1024);
    } else {
      // SQLite starts the log over only once all of it was copied into the
      // file and every reader began after that (such a reader reads the
      // file alone). Overlapping readers seldom leave such a moment, but a
      // loaded machine's scheduling may now and then (and the next commit
      // cuts the file back to 4 MiB): the writes go on until the log has
      // passed ten times the checkpointer's bound, in four times the
      // commits at most.
      run = LargestLogUnderOverlappingReaders(db->Pool(), 4 * kCommits, 20 * kMiB);
      EXPECT_GE(run.largest, 20 * kMiB) << "in " << run.commits << " commits";
    }
    bound.reset();
    EXPECT_EQ(Count(db->Pool()), 2 + 16 * run.commits) << "every commit kept";
  }
}

// Past the length at which each commit's writer copies the log (SQLite's
// automatic checkpoint, run once the next writer has its turn), the
// checkpointer still starts the log over: it is never longer than the
// writers' bound and the one commit that reached it. (Mostly it is started
// over at its own bound, half that, and the writers never wait; a loaded
// machine may hold a restart up until they do.)
TEST_F(WalTest, TheLogIsStartedOverAtItsBoundWhileWritersCopyItAfterTheirCommits) {
  TempDir dir;
  auto db = OpenDB(dir, LongBusyTimeout());
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  CreateTable(h);
  constexpr int64_t kSlowWriters = 16 * kMiB;
  Checkpointer checkpointer(h, {.restart_bytes = 8 * kMiB,
                                .slow_writers_bytes = kSlowWriters,
                                .longest_writer_wait = std::chrono::seconds(60),
                                .wait = 200ms,
                                .retry = 10ms});
  constexpr int kCommits = 3000;  // some 60 MiB of log frames
  EXPECT_LT(LargestLogUnderOverlappingReaders(h, kCommits).largest, kSlowWriters + 64 * 1024);
  checkpointer.Stop();
  EXPECT_EQ(Count(h), 2 + 16 * kCommits) << "every commit kept";
}

// The stock sqlite3 shell holding a read transaction on the file while
// hundreds of MiB are written: the log cannot be started over meanwhile and
// grows, but no write through the handle fails, transactions and statements
// that return a row alike, and none waits long, however long the log: the
// writers are slowed once as it passes its bound, and a checkpoint never
// holds the write lock to copy it. Once the shell ends, the long log is
// copied while the writes go on, started over and cut back, and emptied
// when they stop.
TEST_F(WalTest, AnotherProgramsReaderHoldsALongLogButFailsNoWrite) {
  Handle& h = handle();
  ASSERT_TRUE(
      h.ExecScript(kCtx, "CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO c VALUES (1, 0);").ok());
  Checkpointer checkpointer(
      h, {.restart_bytes = 16 * kMiB, .slow_writers_bytes = 32 * kMiB, .longest_writer_wait = 1s, .quiet = 1s});

  // The shell reads in a transaction it leaves open until told to end.
  testing::SQLiteShell shell(testing::DBFile(dir_), dir_.File("shell.out"));
  ASSERT_TRUE(shell.started());
  shell.Send("BEGIN; SELECT count(*) FROM w;");
  ASSERT_TRUE(shell.Prints("2\n", 30s)) << shell.Printed();

  std::atomic<int64_t> longest_nanos{0};
  auto timed = [&](const auto& write) {
    const auto started = std::chrono::steady_clock::now();
    write();
    const int64_t took = std::chrono::nanoseconds(std::chrono::steady_clock::now() - started).count();
    for (int64_t seen = longest_nanos.load(); took > seen && !longest_nanos.compare_exchange_weak(seen, took);) {
    }
  };
  // Statements that write and return a row, beside the transactions, until
  // the end.
  std::atomic<bool> stop{false};
  int64_t counted = 0;
  std::jthread counter([&] {
    while (!stop) {
      timed([&] {
        auto n = h.QueryRow(kCtx, "UPDATE c SET n = n + 1 WHERE id = 1 RETURNING n");
        EXPECT_TRUE(n.ok()) << n.error().message();
        if (n.ok()) counted = n->Int64(0);
      });
    }
  });

  int rows = 0;
  while (h.WalBytes() < 256 * kMiB) {
    timed([&] { CommitRows(h, 4, 256 * 1024); });
    rows += 4;
  }
  shell.Send("COMMIT;");
  ASSERT_EQ(shell.End(), 0) << shell.Printed();
  // The log is copied and started over, and a commit after that cuts the
  // file back to the journal size limit, while the writes go on.
  bool cut_back = false;
  for (const auto until = std::chrono::steady_clock::now() + 60s; !cut_back && std::chrono::steady_clock::now() < until;
       rows += 16) {
    timed([&] { Commit16K(h); });
    cut_back = h.WalBytes() <= 4 * kMiB;
  }
  EXPECT_TRUE(cut_back) << h.WalBytes();
  stop = true;
  counter.join();
  EXPECT_TRUE(LogAtMostWithin(h, 0, 30s)) << "not emptied once the writes stopped: " << h.WalBytes();
  EXPECT_EQ(Count(h), 2 + rows);
  auto n = h.QueryRow(kCtx, "SELECT n FROM c");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->Int64(0), counted);
  // Slowed once for 1 s at the bound, else each waits its turn behind
  // another write, or a checkpoint's short hold.
  EXPECT_LT(std::chrono::nanoseconds(longest_nanos.load()), 5s) << "the busy time-out";
}

// After a commit the writer copies the log into the file, as SQLite's own
// automatic checkpoint does, but once the next writer has its turn: a long
// log that a reader held is copied beside the writes that come meanwhile,
// not ahead of them.
TEST_F(WalTest, ALongLogCopiedAfterACommitHoldsUpNoOtherWrite) {
  Handle& h = handle();
  std::optional<Rows> reader = OpenReader(h);
  while (h.WalBytes() < 128 * kMiB) CommitRows(h, 4, 256 * 1024);
  reader.reset();

  const std::string file = testing::DBFile(dir_);
  ASSERT_LT(std::filesystem::file_size(file), 4 * kMiB) << "the reader held every page in the log";
  std::atomic<bool> first_done{false};
  std::jthread first([&] {
    auto r = h.Exec(kCtx, "INSERT INTO w (body) VALUES (x'02')");
    EXPECT_TRUE(r.ok()) << r.error().message();
    first_done = true;
  });
  // Committed: its writer now copies the 128 MiB that nobody needs any more
  // into the file, which grows as it goes.
  while (std::filesystem::file_size(file) < 4 * kMiB) std::this_thread::sleep_for(1ms);
  auto second = h.Exec(kCtx, "INSERT INTO w (body) VALUES (x'03')");
  EXPECT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(first_done) << "the second write waited for the first one's copy of the log";
  first.join();
  auto copied = h.Checkpoint(kCtx, CheckpointMode::kPassive, base::Duration(0));
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(copied->checkpointed_frames, copied->log_frames);
}

// With the log far past its bound and not started over (a reader holds it
// here), a write waits for the restart, but no longer than the longest wait
// from when the log reached the bound; the writes after it go on.
TEST_F(WalTest, WritersWaitForTheRestartOfALogPastItsBoundButNotForever) {
  Handle& h = handle();
  auto commit_past = [&](int64_t bytes) {
    while (h.WalBytes() < bytes) Commit16K(h);
  };

  // Nobody starts the log over: one wait of the longest, then no more.
  h.SlowWritersPast(1 * kMiB, std::chrono::milliseconds(500));
  std::optional<Rows> reader = OpenReader(h);
  commit_past(1 * kMiB);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) Commit16K(h);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));

  // Started over meanwhile: the waiting writer goes on at once.
  // Emptied, so that the file's size tells the log's length again.
  reader.reset();
  auto restarted = h.Checkpoint(kCtx, CheckpointMode::kTruncate, std::chrono::seconds(10));
  ASSERT_TRUE(restarted.ok() && restarted->complete);
  h.SlowWritersPast(1 * kMiB, std::chrono::seconds(120));
  reader = OpenReader(h);
  commit_past(1 * kMiB);
  std::atomic<bool> wrote{false};
  const auto waiting_since = std::chrono::steady_clock::now();
  std::jthread writer([&] {
    Commit16K(h);
    wrote = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(wrote) << "the writer waits for the restart";
  reader.reset();
  restarted = h.Checkpoint(kCtx, CheckpointMode::kRestart, std::chrono::seconds(10));
  ASSERT_TRUE(restarted.ok() && restarted->complete);
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_LT(std::chrono::steady_clock::now() - waiting_since, std::chrono::seconds(60)) << "woken by the restart";

  h.SlowWritersPast(0, base::Duration(0));
  EXPECT_GT(Count(h), 2);
}

// A write that comes while the log is far past its bound, beside another
// program's write lock: its slow-down counts within its busy timeout, so it
// is answered "database is locked" one busy timeout after it came, not
// after the slow-down and a busy timeout more. Without the lock, a write
// slowed from the moment it came goes through: the slow-down takes half
// the busy timeout at most, whatever longest wait was asked for.
TEST(WalBesideALockTest, TheSlowDownForALongLogCountsWithinTheBusyTimeout) {
  constexpr base::Duration kBusy = 4s;
  TempDir dir;
  Config cfg = DefaultConfig();
  cfg.busy_timeout = kBusy;
  auto db = OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  CreateTable(h);
  while (h.WalBytes() < 1 * kMiB) Commit16K(h);
  testing::SQLiteShell shell(testing::DBFile(dir), dir.File("shell.out"));
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();

  // The log reaches the bound now (for the writers' slow-down).
  h.SlowWritersPast(1 * kMiB, 60s);
  auto began = std::chrono::steady_clock::now();
  auto locked = h.Exec(kCtx, "INSERT INTO w (body) VALUES (x'02')");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(locked.ok());
  EXPECT_TRUE(locked.error().Is(ErrLocked())) << locked.error().message();
  EXPECT_GE(took, kBusy - 5ms) << "answered before its busy timeout";
  EXPECT_LT(took, kBusy + kBusy / 2) << "slowed first, then waited a whole busy timeout at the lock";

  shell.Send("COMMIT;");
  ASSERT_EQ(shell.End(), 0) << shell.Printed();
  h.SlowWritersPast(1 * kMiB, 60s);
  began = std::chrono::steady_clock::now();
  auto wrote = h.Exec(kCtx, "INSERT INTO w (body) VALUES (x'03')");
  took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(wrote.ok()) << wrote.error().message();
  EXPECT_GE(took, kBusy / 2 - 5ms) << "not slowed";
  h.SlowWritersPast(0, base::Duration(0));
}

// A restart takes the writers' turn, then a connection, in the order every
// writer takes them. With a single connection, a restart that held it while
// it waited for the turn, and a writer that had the turn and waited for the
// connection, would wait for each other until their deadlines.
TEST(WalPoolTest, ARestartAndAWriterInLineTogetherBothGoOnWithOneConnection) {
  TempDir dir;
  Config cfg = DefaultConfig();
  cfg.max_open_conns = 1;
  auto db = OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  CreateTable(h);

  // A transaction has the turn and the connection; the restart waits for the
  // connection, then a second writer for the turn.
  auto tx = h.Begin(kCtx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO w (body) VALUES (x'02')").ok());
  const base::Context ctx = base::Context::WithTimeout(kCtx, 10s);
  std::optional<base::Result<CheckpointResult>> restarted;
  std::jthread restart([&] { restarted = h.Checkpoint(ctx, CheckpointMode::kRestart, 1s); });
  while (h.Stats().wait_count < 1) std::this_thread::yield();
  base::Status wrote;
  std::jthread writer([&] {
    auto r = h.Exec(ctx, "INSERT INTO w (body) VALUES (x'03')");
    if (!r.ok()) wrote = r.error();
  });
  while (h.Stats().writers_waiting < 1) std::this_thread::yield();
  ASSERT_TRUE(tx->Commit().ok());
  writer.join();
  restart.join();
  EXPECT_TRUE(wrote.ok()) << wrote.error().message();
  ASSERT_TRUE(restarted->ok()) << restarted->error().message();
  EXPECT_TRUE((*restarted)->complete);
  EXPECT_EQ(Count(h), 4);
}

// A log left by a program that ended without emptying it (killed, say) is
// emptied once the store has been quiet, before anything is written.
TEST_F(CheckpointerTest, EmptiesALogLeftBehindWithoutAWriteOfItsOwn) {
  for (int i = 0; i < 20; ++i) Commit16K(handle());
  // Copied aside with the log, as a kill would leave it.
  std::filesystem::copy_file(testing::DBFile(dir_), dir_.File("left.db"));
  std::filesystem::copy_file(testing::DBFile(dir_) + "-wal", dir_.File("left.db-wal"));
  Config cfg = DefaultConfig();
  cfg.path = dir_.File("left.db");
  auto db = NewDB(kCtx, cfg);
  ASSERT_TRUE(db.ok()) << db.error().message();
  Handle& h = (*db)->Pool();
  ASSERT_GT(h.WalBytes(), 0);
  Checkpointer checkpointer(h, {.interval = 20ms, .quiet = 100ms});
  EXPECT_TRUE(LogAtMostWithin(h, 0, 10s)) << h.WalBytes();
  EXPECT_EQ(Count(h), 2 + 16 * 20);
}

TEST_F(CheckpointerTest, EmptiesTheLogOnceTheWritesStopAndNoReaderHoldsIt) {
  Handle& h = handle();
  auto write = [&] {
    for (int i = 0; i < 20; ++i) Commit16K(h);
  };
  write();
  // A reader of a snapshot the file does not hold yet keeps the log.
  std::optional<Rows> reader = OpenReader(h);
  ASSERT_GT(h.WalBytes(), 0);

  Checkpointer checkpointer(h, {.wait = 10ms, .interval = 20ms, .quiet = 100ms});
  EXPECT_FALSE(LogAtMostWithin(h, 0, 500ms)) << "the reader's snapshot is in the log";
  reader.reset();
  EXPECT_TRUE(LogAtMostWithin(h, 0, 10s));

  // Written again and quiet again: emptied again.
  write();
  EXPECT_GT(h.WalBytes(), 0);
  EXPECT_TRUE(LogAtMostWithin(h, 0, 10s));

  // Likewise after a single statement that writes and returns a row.
  auto inserted = h.QueryRow(kCtx, "INSERT INTO w (body) VALUES (randomblob(1024)) RETURNING id");
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();
  EXPECT_GT(h.WalBytes(), 0);
  EXPECT_TRUE(LogAtMostWithin(h, 0, 10s)) << "a write through QueryRow went unseen";
  checkpointer.Stop();
  EXPECT_EQ(Count(h), 2 + 16 * 40 + 1);
}

}  // namespace
}  // namespace orvel::sqlite
