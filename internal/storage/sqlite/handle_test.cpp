/*
 * Exercises the pooled handle against a real database file in a temporary folder: the settings
 * each connection carries, how the pool keeps, closes and recycles connections, how each argument
 * type binds, and how refused statements, SQLite's errors and missing rows are reported. It also
 * covers Row and Rows reads, commit, rollback and dropped transactions, writers taking their turn
 * in the order they came, contexts that are done before the call, and a closed handle. Most tests
 * use HandleTest, which gives each test a fresh database with three small tables; a few open their
 * own with a chosen Config.
 */
#include "internal/storage/sqlite/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using testing::OpenDB;
using testing::TempDir;

using testing::kCtx;

// Counts the process's open descriptors by listing /proc/self/fd; the listing holds one descriptor
// of its own on every call alike, so a count before and one after still compare.
size_t OpenFileDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Table v has one untyped column for binding tests; child.parent_id references parent.id so
// foreign key failures can be provoked.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenDB(dir_);
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(h().ExecScript(kCtx,
                               "CREATE TABLE v (x);"
                               "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                               "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id TEXT REFERENCES parent (id));")
                    .ok());
  }

  Handle& h() { return db_->Pool(); }

  // The table name is joined into the text because an identifier cannot be a bound parameter; -1
  // after a failed expectation lets the test go on.
  int64_t Count(std::string_view table) {
    auto row = h().QueryRow(kCtx, "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() ? row->Int64(0) : -1;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST(NewDBTest, ZeroConfigTakesDefaultsAndEveryConnectionCarriesTheSettings) {
  TempDir dir;
  // With every number zero the handle takes its defaults, here 8 open connections at most.
  Config cfg;  // all numbers zero
  auto db = OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Stats().max_open_connections, 8);
  ASSERT_TRUE(db->Pool().ExecScript(kCtx, "CREATE TABLE t (x)").ok());
  // The -wal and -shm files beside the database after the first write show WAL mode is on.
  EXPECT_TRUE(std::filesystem::exists(dir.File("test.db-wal")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("test.db-shm")));

  // Hold several cursors at once, so each reads its own connection.
  std::vector<Rows> held;
  // Each Rows keeps its connection until closed, so the four cursors read four different
  // connections and each must show the settings.
  for (int i = 0; i < 4; ++i) {
    auto rows = db->Pool().Query(kCtx,
                                 "SELECT j.journal_mode, s.synchronous, f.foreign_keys, b.timeout, t.temp_store, "
                                 "l.journal_size_limit FROM pragma_journal_mode() j, pragma_synchronous() s, "
                                 "pragma_foreign_keys() f, pragma_busy_timeout() b, pragma_temp_store() t, "
                                 "pragma_journal_size_limit() l");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_TRUE(rows->Next()) << rows->Err().message();
    EXPECT_EQ(rows->Text(0), "wal");
    // synchronous 1 is NORMAL, temp_store 2 is MEMORY, and 4 << 20 is the 4 MiB journal size
    // limit.
    EXPECT_EQ(rows->Int64(1), 1);  // NORMAL
    EXPECT_EQ(rows->Int64(2), 1);
    EXPECT_EQ(rows->Int64(3), 5000);
    EXPECT_EQ(rows->Int64(4), 2);  // MEMORY
    EXPECT_EQ(rows->Int64(5), 4 << 20);
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(db->Stats().in_use, 4);
  // Clearing gives the four connections back; with the default idle limit of two, two are kept and
  // two closed, which max_idle_closed counts.
  held.clear();
  // Two idle connections are kept, the others closed.
  PoolStats s = db->Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.open_connections, 2);
  EXPECT_EQ(s.max_idle_closed, 2);
}

TEST(NewDBTest, MissingFolderFailsAtPingAndKeepsNothingOpen) {
  TempDir dir;
  // Counted before opening, so the failed open can be shown to leave no descriptor behind.
  const size_t fds = OpenFileDescriptors();
  Config cfg = DefaultConfig();
  cfg.path = dir.File("no-such-folder/orvel.db");
  auto db = NewDB(kCtx, cfg);
  ASSERT_FALSE(db.ok());
  // NewDB pings the file; the open fails because SQLite does not create the missing folder, and
  // the error carries the ping prefix.
  EXPECT_EQ(db.error().message(), "sqlite: ping: unable to open database file");
  EXPECT_EQ(OpenFileDescriptors(), fds);
  EXPECT_FALSE(std::filesystem::exists(dir.File("no-such-folder")));
}

TEST(NewDBTest, ConnectionsAreRecycledAfterTheirLifetime) {
  TempDir dir;
  base::ManualClock clock;
  Config cfg;
  // Lifetimes are measured on this manual clock; 29 minutes keeps the connection, 30 reaches the
  // default lifetime.
  cfg.clock = &clock;  // lifetime 0: the default 30 minutes
  auto db = OpenDB(dir, cfg);
  ASSERT_NE(db, nullptr);
  // A connection-local marker tells whether the same connection comes back.
  ASSERT_TRUE(db->Pool().ExecScript(kCtx, "CREATE TEMP TABLE marker (x)").ok());
  auto has_marker = [&] {
    auto row = db->Pool().QueryRow(kCtx, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'");
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() && row->Int64(0) == 1;
  };
  clock.Advance(std::chrono::minutes(29));
  EXPECT_TRUE(has_marker());
  EXPECT_EQ(db->Stats().max_lifetime_closed, 0);
  // 29 + 1 = 30 minutes: the connection is closed at its next return or take, and a fresh one
  // without the marker serves the query, leaving one open.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(has_marker());
  EXPECT_EQ(db->Stats().max_lifetime_closed, 1);
  EXPECT_EQ(db->Stats().open_connections, 1);
}

TEST_F(HandleTest, BindsEveryValueType) {
  // Text shaped like SQL; bound as a value it is stored as text and table v survives, which the
  // final count checks.
  const std::string text = "x'); DROP TABLE v; --";
  // Built with an explicit length because the bytes start with a zero byte.
  const std::string blob("\0\1\2", 3);
  struct Case {
    const char* name;
    Arg arg;
    const char* want_type;
    std::string want_text;
  };
  const std::optional<std::string> some_text = "kept";
  const std::optional<int64_t> no_int;
  // An empty string_view still binds empty text, not NULL, while a null const char* binds NULL;
  // uint32 max binds as an integer because unsigned types narrower than 64 bits are accepted.
  const Case cases[] = {
      {"std::string", Arg(text), "text", text},
      {"string_view", Arg(std::string_view("view")), "text", "view"},
      {"empty string_view stays text", Arg(std::string_view()), "text", ""},
      {"const char*", Arg("literal"), "text", "literal"},
      {"null const char*", Arg(static_cast<const char*>(nullptr)), "null", ""},
      {"int", Arg(42), "integer", "42"},
      {"int64 min", Arg(std::numeric_limits<int64_t>::min()), "integer", "-9223372036854775808"},
      {"int64 max", Arg(std::numeric_limits<int64_t>::max()), "integer", "9223372036854775807"},
      {"uint32 max", Arg(std::numeric_limits<uint32_t>::max()), "integer", "4294967295"},
      {"bool", Arg(true), "integer", "1"},
      {"double", Arg(1.5), "real", "1.5"},
      {"nullptr", Arg(nullptr), "null", ""},
      {"nullopt", Arg(std::nullopt), "null", ""},
      {"optional with value", Arg(some_text), "text", "kept"},
      {"empty optional", Arg(no_int), "null", ""},
      {"blob", Arg(Blob{blob}), "blob", blob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so the SELECT sees only this case's row.
    ASSERT_TRUE(h().Exec(kCtx, "DELETE FROM v").ok());
    // ExecArgs takes the ready Arg directly, without the variadic wrapper.
    const std::array<Arg, 1> args{c.arg};
    auto res = h().ExecArgs(kCtx, "INSERT INTO v (x) VALUES (?)", args);
    ASSERT_TRUE(res.ok()) << res.error().message();
    auto row = h().QueryRow(kCtx, "SELECT typeof(x), x FROM v");
    ASSERT_TRUE(row.ok()) << row.error().message();
    EXPECT_EQ(row->Text(0), c.want_type);
    EXPECT_EQ(row->Text(1), c.want_text);
    EXPECT_EQ(row->IsNull(1), std::string_view(c.want_type) == "null");
  }
  EXPECT_EQ(Count("v"), 1);  // the injection-shaped text stayed a value
}

TEST_F(HandleTest, MismatchedArgumentsAndStatementsAreRefused) {
  // One argument for two placeholders is refused before the statement runs.
  auto few = h().Exec(kCtx, "INSERT INTO v (x) VALUES (?), (?)", 1);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().message(), "sqlite: expected 2 arguments, got 1");

  // Two statements in one Exec are refused whole: the count of 0 shows the first INSERT did not
  // run either.
  auto two = h().Exec(kCtx, "INSERT INTO v (x) VALUES (1); DELETE FROM v");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "sqlite: more than one statement (use ExecScript)");
  EXPECT_EQ(Count("v"), 0);
  // Trailing blanks, semicolons and comments are not a second statement.
  EXPECT_TRUE(h().Exec(kCtx, "INSERT INTO v (x) VALUES (1); -- one\n /* done */ ;").ok());

  auto bad = h().Exec(kCtx, "SELEC 1");
  ASSERT_FALSE(bad.ok());
  // SQLite's own message, with no prefix added.
  EXPECT_EQ(bad.error().message(), "near \"SELEC\": syntax error");

  EXPECT_TRUE(h().ExecScript(kCtx, "INSERT INTO v (x) VALUES (2); INSERT INTO v (x) VALUES (3);").ok());
  EXPECT_EQ(Count("v"), 3);
}

TEST_F(HandleTest, ExecReportsChangesAndLastInsertId) {
  // id is INTEGER PRIMARY KEY, so it is the rowid: the first insert gets 1, the next two get 2 and
  // 3, and id >= 2 then changes 2 rows.
  auto first = h().Exec(kCtx, "INSERT INTO child (parent_id) VALUES (NULL)");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->rows_affected, 1);
  EXPECT_EQ(first->last_insert_id, 1);
  ASSERT_TRUE(h().Exec(kCtx, "INSERT INTO child (parent_id) VALUES (NULL), (NULL)").ok());
  auto upd = h().Exec(kCtx, "UPDATE child SET parent_id = NULL WHERE id >= ?", 2);
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->rows_affected, 2);
}

TEST_F(HandleTest, ForeignKeysAreEnforced) {
  auto res = h().Exec(kCtx, "INSERT INTO child (parent_id) VALUES (?)", "missing");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(HandleTest, QueryRowReadsOneRowOrReportsNoRows) {
  // Reads convert as SQLite does: Int64 of 2.5 gives 2, Text of 1 gives "1", the text '12' reads
  // as 12, and NULL reads as empty text.
  auto row = h().QueryRow(kCtx, "SELECT 1, 2.5, 'x', NULL, x'0001', '12'");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->ColumnCount(), 6);
  EXPECT_EQ(row->Int64(0), 1);
  EXPECT_EQ(row->Text(0), "1");
  EXPECT_TRUE(row->Bool(0));
  EXPECT_EQ(row->Double(1), 2.5);
  EXPECT_EQ(row->Int64(1), 2);
  EXPECT_EQ(row->Text(2), "x");
  EXPECT_TRUE(row->IsNull(3));
  EXPECT_EQ(row->OptText(3), std::nullopt);
  EXPECT_EQ(row->OptInt64(3), std::nullopt);
  EXPECT_EQ(row->Text(3), "");
  EXPECT_EQ(row->Blob(4), std::string("\0\1", 2));
  EXPECT_EQ(row->Int64(5), 12);
  EXPECT_EQ(row->OptText(2), "x");

  auto none = h().QueryRow(kCtx, "SELECT x FROM v WHERE x = ?", 7);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoRows()));
  // Is compares error identity, not text: a new error with the same message is not ErrNoRows.
  EXPECT_FALSE(base::Error::New("sqlite: no rows in result set").Is(ErrNoRows()));
}

TEST_F(HandleTest, QueryRowWithReturningCommitsTheWrite) {
  // An INSERT ... RETURNING through QueryRow writes and commits; the Begin after it would wait or
  // fail if the statement were left open holding the write lock.
  auto row = h().QueryRow(kCtx, "INSERT INTO parent (id) VALUES (?) RETURNING id", "p1");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0), "p1");
  // Another writer is not blocked by a statement left open.
  auto tx = h().Begin(kCtx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO child (parent_id) VALUES (?)", "p1").ok());
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Count("child"), 1);
}

// Writers take the write lock in the order they came, whatever the
// machine's pace. SQLite alone hands its lock to whoever asks at the moment
// it is free, and a waiting writer asks only every 100 ms or so: a writer
// that commits and at once begins again (a busy daemon's next batch) passes
// it again and again, until it gives up after the busy time-out with
// "database is locked". Here one writer holds the lock 0.4 s at a time,
// back to back, for longer than that time-out; each kind of write that
// comes meanwhile gets its turn after the transaction under way.
TEST_F(HandleTest, WritersTakeTheWriteLockInTurn) {
  // 14 rounds of 0.4 s run 5.6 s, past the 5 s busy timeout, so a writer that had to wait behind
  // all of them would fail.
  constexpr int kRounds = 14;  // 5.6 s of back-to-back transactions
  std::atomic<int> round{-1};
  // Each round records its number as soon as it holds the transaction, then keeps it 0.4 s before
  // writing.
  std::jthread busy([&] {
    for (int n = 0; n < kRounds; ++n) {
      base::Status st = h().WithTx(kCtx, [&](Tx& tx) -> base::Status {
        round = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (auto r = tx.Exec("INSERT INTO v (x) VALUES ('busy')"); !r.ok()) return r.error();
        return base::OkStatus();
      });
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
  });
  while (round.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Turns a Result into a Status so each kind of write fits one list.
  auto status_of = [](const auto& result) { return result.ok() ? base::OkStatus() : base::Status(result.error()); };
  const std::pair<const char*, std::function<base::Status()>> writes[] = {
      {"transaction",
       [&] {
         return h().WithTx(kCtx, [](Tx& tx) -> base::Status {
           if (auto r = tx.Exec("INSERT INTO v (x) VALUES ('transaction')"); !r.ok()) return r.error();
           return base::OkStatus();
         });
       }},
      {"statement", [&] { return status_of(h().Exec(kCtx, "INSERT INTO v (x) VALUES ('statement')")); }},
      {"statement returning a row",
       [&] { return status_of(h().QueryRow(kCtx, "INSERT INTO parent (id) VALUES ('returning') RETURNING id")); }},
      {"cursor over a statement's rows",
       [&] {
         // A Query whose statement writes waits its turn like any writer; the row is read to the
         // end so the statement finishes.
         auto rows = h().Query(kCtx, "INSERT INTO parent (id) VALUES ('cursor') RETURNING id");
         if (!rows.ok()) return base::Status(rows.error());
         while (rows->Next()) {
         }
         return rows->Err().ok() ? base::OkStatus() : base::Status(rows->Err());
       }},
      {"script", [&] { return h().ExecScript(kCtx, "INSERT INTO v (x) VALUES ('script'); DELETE FROM v WHERE 0"); }},
  };
  std::vector<base::Status> results(std::size(writes));
  std::vector<int> done_in_round(std::size(writes), -1);
  {
    std::vector<std::jthread> writers;
    for (size_t i = 0; i < std::size(writes); ++i) {
      writers.emplace_back([&, i] {
        results[i] = writes[i].second();
        // The round under way when this write finished; it must come before the last round,
        // showing it did not wait behind every busy transaction.
        done_in_round[i] = round.load();
      });
    }
  }
  busy.join();
  for (size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(writes[i].first);
    EXPECT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_LT(done_in_round[i], kRounds - 1) << "waited for every transaction of the busy writer";
  }
  // 14 busy rows plus the transaction, statement and script rows make 17; parent gets 'returning'
  // and 'cursor'.
  EXPECT_EQ(Count("v"), kRounds + 3);
  EXPECT_EQ(Count("parent"), 2);
}

// A write through the handle on the thread of an open transaction would
// wait for that transaction's end: it fails at once; reads go on.
TEST_F(HandleTest, AWriteThroughTheHandleInsideATransactionFailsAtOnce) {
  auto tx = h().Begin(kCtx);
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO v (x) VALUES ('in the transaction')").ok());
  // The same refusal is expected for Exec, a writing QueryRow and Begin.
  const std::string refused =
      "sqlite: this thread's own write is under way (inside a transaction, write through the Tx)";
  auto exec = h().Exec(kCtx, "INSERT INTO v (x) VALUES ('beside it')");
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().message(), refused);
  auto row = h().QueryRow(kCtx, "INSERT INTO parent (id) VALUES ('beside it') RETURNING id");
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().message(), refused);
  EXPECT_EQ(h().Begin(kCtx).error().message(), refused);
  // Count reads on another connection, which does not see the uncommitted row; reads go on while
  // the transaction is open.
  EXPECT_EQ(Count("v"), 0) << "the transaction's row is not read before its commit";
  ASSERT_TRUE(tx->Commit().ok());
  EXPECT_EQ(Count("v"), 1);
  EXPECT_TRUE(h().Exec(kCtx, "INSERT INTO v (x) VALUES ('after it')").ok());
}

TEST_F(HandleTest, QueryIteratesRowsAndKeepsItsOwnCopyOfTheArguments) {
  ASSERT_TRUE(h().ExecScript(kCtx, "INSERT INTO v (x) VALUES ('a'), ('b'), ('c')").ok());
  // Both arguments are temporaries gone once Query returns; column 1 still reading the 40 z's
  // shows the cursor kept its own copy.
  auto rows = h().Query(kCtx, "SELECT x, ? FROM v WHERE x > ? ORDER BY x", std::string(40, 'z'), std::string("a"));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> got;
  while (rows->Next()) {
    EXPECT_EQ(rows->TextView(1), std::string(40, 'z'));
    got.push_back(rows->Text(0));
  }
  EXPECT_TRUE(rows->Err().ok()) << rows->Err().message();
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c"}));
  // Next after the end stays false.
  EXPECT_FALSE(rows->Next());
  rows->Close();
  // Close gives the connection back to the pool.
  EXPECT_EQ(h().Stats().in_use, 0);
}

TEST_F(HandleTest, RowsReportAFailureDuringIteration) {
  ASSERT_TRUE(h().ExecScript(kCtx, "INSERT INTO v (x) VALUES (0), (1)").ok());
  // The second row overflows.
  auto rows = h().Query(kCtx, "SELECT abs(-9223372036854775807 - x) FROM v");
  ASSERT_TRUE(rows.ok());
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(rows->Err().message(), "integer overflow");
  // A cursor ended by an error gives its connection back without Close.
  EXPECT_EQ(h().Stats().in_use, 0);
}

TEST_F(HandleTest, TheSameStatementCanRunNestedOnOneConnection) {
  ASSERT_TRUE(h().ExecScript(kCtx, "INSERT INTO v (x) VALUES (1), (2)").ok());
  auto tx = h().Begin(kCtx);
  ASSERT_TRUE(tx.ok());
  const char* sql = "SELECT x FROM v ORDER BY x";
  std::vector<int64_t> pairs;
  {
    // The outer cursor keeps stepping while the inner one runs the same text on the same
    // connection.
    auto outer = tx->Query(sql);
    ASSERT_TRUE(outer.ok());
    while (outer->Next()) {
      auto inner = tx->Query(sql);
      ASSERT_TRUE(inner.ok()) << inner.error().message();
      while (inner->Next()) pairs.push_back(outer->Int64(0) * 10 + inner->Int64(0));
    }
  }
  EXPECT_EQ(pairs, (std::vector<int64_t>{11, 12, 21, 22}));
  EXPECT_TRUE(tx->Commit().ok());
}

TEST_F(HandleTest, TransactionsCommitOrRollBack) {
  {
    auto tx = h().Begin(kCtx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO v (x) VALUES (?)", 1).ok());
    ASSERT_TRUE(tx->Commit().ok());
    // A committed Tx refuses any further statement.
    auto late = tx->Exec("INSERT INTO v (x) VALUES (?)", 2);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "sqlite: transaction has already been committed or rolled back");
  }
  {
    auto tx = h().Begin(kCtx);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO v (x) VALUES (?)", 3).ok());
    ASSERT_TRUE(tx->Rollback().ok());
  }
  {
    auto tx = h().Begin(kCtx);  // dropped open: rolled back
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO v (x) VALUES (?)", 4).ok());
  }
  // Only 1 remains: 3 was rolled back, and 4 went with the transaction dropped open.
  EXPECT_EQ(Count("v"), 1);

  const base::Error failure = base::Error::New("step failed");
  // The callback's error comes back unchanged and row 5 is rolled back; the final read shows 1 and
  // 6 only.
  base::Status st = h().WithTx(kCtx, [&](Tx& tx) -> base::Status {
    if (auto r = tx.Exec("INSERT INTO v (x) VALUES (?)", 5); !r.ok()) return r.error();
    return failure;
  });
  EXPECT_TRUE(st.error().Is(failure));
  st = h().WithTx(kCtx, [&](Tx& tx) -> base::Status {
    auto r = tx.Exec("INSERT INTO v (x) VALUES (?)", 6);
    return r.ok() ? base::OkStatus() : base::Status(r.error());
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  auto rows = h().Query(kCtx, "SELECT x FROM v ORDER BY x");
  ASSERT_TRUE(rows.ok());
  std::vector<int64_t> got;
  while (rows->Next()) got.push_back(rows->Int64(0));
  EXPECT_EQ(got, (std::vector<int64_t>{1, 6}));
}

TEST_F(HandleTest, AConnectionLeftInATransactionIsRolledBackWhenReturned) {
  // The script leaves a transaction open on its connection; the count on another connection sees
  // nothing of it.
  ASSERT_TRUE(h().ExecScript(kCtx, "BEGIN; INSERT INTO v (x) VALUES (1);").ok());
  EXPECT_EQ(Count("v"), 0);
  auto tx = h().Begin(kCtx);  // would fail if a transaction were still open
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_TRUE(tx->Commit().ok());
}

TEST_F(HandleTest, CancelledOrExpiredContextsGetNoConnection) {
  // Cancelled before the call: no connection is taken and nothing is written.
  base::Context cancelled = base::Context::WithCancel(kCtx);
  cancelled.Cancel();
  auto a = h().Exec(cancelled, "INSERT INTO v (x) VALUES (1)");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(base::Canceled()));
  // A zero timeout is past its deadline at once.
  base::Context expired = base::Context::WithTimeout(kCtx, base::Duration(0));
  auto b = h().Query(expired, "SELECT 1");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(base::DeadlineExceeded()));
  EXPECT_EQ(Count("v"), 0);
}

TEST_F(HandleTest, ClosedHandleRefusesWorkAndClosesConnectionsAsTheyReturn) {
  // Taken before Close, this cursor holds its connection through it.
  auto rows = h().Query(kCtx, "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(db_->Close().ok());
  // A second Close succeeds as well.
  EXPECT_TRUE(db_->Close().ok());
  auto res = h().Exec(kCtx, "INSERT INTO v (x) VALUES (1)");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrClosed()));
  EXPECT_TRUE(db_->Ping(kCtx).error().Is(ErrClosed()));
  // The cursor taken before still reads to its end.
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);
  // The cursor's connection was closed when it came back at the end, so none stay open.
  EXPECT_EQ(db_->Stats().open_connections, 0);
}

}  // namespace
}  // namespace orvel::sqlite
