// A file the handle cannot use: damaged pages found by a statement or by the
// quick check, a file SQLite can only read, and writes that find no room.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::sqlite {
namespace {

using testing::kCtx;

// A file with two tables: `big` over many pages, `small` on one.
std::string MakeFile(const testing::TempDir& dir) {
  auto db = testing::OpenDB(dir);
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return "";
  auto st = db->Pool().ExecScript(kCtx,
                                  "CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT);"
                                  "CREATE TABLE small (id INTEGER PRIMARY KEY, body TEXT);"
                                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                                  "INSERT INTO big (body) SELECT printf('%.200c', 'x') FROM n;"
                                  "INSERT INTO small (body) VALUES ('one');");
  EXPECT_TRUE(st.ok()) << st.error().message();
  return testing::DBFile(dir);
}

// The handle's damage callback, recorded.
struct Calls {
  std::mutex mu;
  std::vector<std::string> causes;
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return causes;
  }
};

std::unique_ptr<DB> OpenWatched(const testing::TempDir& dir, Calls& calls) {
  Config cfg = DefaultConfig();
  cfg.on_damaged = [&calls](const base::Error& cause) {
    std::lock_guard lock(calls.mu);
    calls.causes.push_back(cause.message());
  };
  return testing::OpenDB(dir, std::move(cfg));
}

std::string Bytes(const std::string& path) {
  auto bytes = base::ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

TEST(DamagedFileTest, AMalformedPageStopsEveryWriteAndTheFileStaysAsItWas) {
  testing::TempDir dir;
  const std::string path = MakeFile(dir);
  auto page = testing::DamageLeafPage(path, "big");
  ASSERT_TRUE(page.ok()) << page.error().message();
  const std::string damaged = Bytes(path);

  Calls calls;
  auto db = OpenWatched(dir, calls);
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  EXPECT_TRUE(h.Damage().ok());
  // A transaction under way when the damage shows: its commit is refused.
  auto open_tx = h.Begin(kCtx);
  ASSERT_TRUE(open_tx.ok()) << open_tx.error().message();
  ASSERT_TRUE(open_tx->Exec("INSERT INTO small (body) VALUES ('in the transaction')").ok());

  auto read = h.QueryRow(kCtx, "SELECT sum(length(body)) FROM big");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "database disk image is malformed");
  EXPECT_EQ(h.Damage().message(), "database disk image is malformed");
  auto again = h.Query(kCtx, "SELECT body FROM big");
  ASSERT_TRUE(again.ok());
  while (again->Next()) {
  }
  EXPECT_EQ(again->Err().message(), "database disk image is malformed");
  EXPECT_EQ(calls.Get(), std::vector<std::string>{"database disk image is malformed"}) << "once, with SQLite's text";

  EXPECT_EQ(open_tx->Commit().error().message(), ErrDamaged().message());
  const std::string kDamaged = "sqlite: the database file is damaged; nothing more is written to it";
  EXPECT_EQ(ErrDamaged().message(), kDamaged);
  struct Write {
    const char* what;
    base::Error err;
  } writes[] = {
      {"insert", h.Exec(kCtx, "INSERT INTO small (body) VALUES ('two')").error()},
      {"update", h.Exec(kCtx, "UPDATE small SET body = 'changed'").error()},
      {"delete", h.Exec(kCtx, "DELETE FROM small").error()},
      {"insert returning", h.QueryRow(kCtx, "INSERT INTO small (body) VALUES ('three') RETURNING id").error()},
      {"insert as a query", h.Query(kCtx, "INSERT INTO small (body) VALUES ('four') RETURNING id").error()},
      {"create", h.Exec(kCtx, "CREATE TABLE more (x)").error()},
      {"script", h.ExecScript(kCtx, "SELECT 1").error()},
      {"begin", h.Begin(kCtx).error()},
      {"checkpoint", h.Checkpoint(kCtx, CheckpointMode::kTruncate, std::chrono::seconds(0)).error()},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(w.err.message(), kDamaged);
  }
  // What the file still gives is read.
  auto small = h.QueryRow(kCtx, "SELECT group_concat(body) FROM small");
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->Text(0), "one");

  ASSERT_TRUE(db->Close().ok());
  db.reset();
  EXPECT_TRUE(Bytes(path) == damaged) << "the file is as the damage left it";
  EXPECT_EQ(calls.Get().size(), 1u);
}

TEST(DamagedFileTest, TheQuickCheckFindsWhatNoStatementReadYet) {
  enum Damage { kNone, kMalformedPage, kOrphanPage };
  struct Case {
    const char* name;
    Damage damage;
    bool cancel;
    std::string want;  // QuickCheck's error; empty: none
  } cases[] = {
      {"a whole file", kNone, false, ""},
      // SQLite fails the check itself ("database disk image is malformed").
      {"a malformed page", kMalformedPage, false, "quick_check: "},
      // SQLite answers with a finding ("Page 7 is never used").
      {"a page no table holds", kOrphanPage, false, "quick_check: *** in database main ***\nPage "},
      {"a cancelled check", kMalformedPage, true, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = MakeFile(dir);
    if (c.damage == kMalformedPage) {
      ASSERT_TRUE(testing::DamageLeafPage(path, "big").ok());
    }
    if (c.damage == kOrphanPage) {
      // One more page at the end, counted in the header's page count (which
      // SQLite trusts while the header's change counter matches its copy).
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      char header[100];
      file.read(header, sizeof header);
      const uint32_t page_size = (uint8_t(header[16]) << 8 | uint8_t(header[17])) == 1
                                     ? 65536
                                     : (uint8_t(header[16]) << 8 | uint8_t(header[17]));
      uint32_t pages = 0;
      for (int i = 28; i < 32; ++i) pages = pages << 8 | uint8_t(header[i]);
      ++pages;
      for (int i = 31; i >= 28; --i, pages >>= 8) header[i] = char(pages & 0xff);
      for (int i = 0; i < 4; ++i) header[92 + i] = header[24 + i];
      file.seekp(0);
      file.write(header, sizeof header);
      file.seekp(0, std::ios::end);
      const std::string page(page_size, '\0');
      file.write(page.data(), page.size());
      ASSERT_TRUE(file.flush());
    }
    const std::string before = Bytes(path);
    Calls calls;
    auto db = OpenWatched(dir, calls);
    ASSERT_NE(db, nullptr);
    const base::Context ctx = base::Context::WithCancel(kCtx);
    if (c.cancel) ctx.Cancel();
    base::Status st = db->Pool().QuickCheck(ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      EXPECT_TRUE(db->Pool().Damage().ok());
      EXPECT_TRUE(calls.Get().empty());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    if (c.cancel) {
      EXPECT_TRUE(db->Pool().Damage().ok()) << "a check that did not run found nothing";
      continue;
    }
    EXPECT_GT(st.error().message().size(), c.want.size()) << "SQLite's finding follows";
    EXPECT_TRUE(st.error().message().ends_with(db->Pool().Damage().message())) << db->Pool().Damage().message();
    EXPECT_EQ(calls.Get(), std::vector<std::string>{db->Pool().Damage().message()});
    EXPECT_EQ(db->Pool().Exec(kCtx, "INSERT INTO small (body) VALUES ('two')").error().message(),
              ErrDamaged().message());
    db.reset();
    EXPECT_TRUE(Bytes(path) == before);
  }
}

TEST(DamagedFileTest, AFileThatIsNoDatabaseIsDamagedFromTheFirstConnection) {
  testing::TempDir dir;
  std::ofstream(testing::DBFile(dir), std::ios::binary) << std::string(8192, 'x');
  Calls calls;
  Config cfg = DefaultConfig();
  cfg.path = testing::DBFile(dir);
  cfg.on_damaged = [&calls](const base::Error& cause) {
    std::lock_guard lock(calls.mu);
    calls.causes.push_back(cause.message());
  };
  auto db = NewDB(kCtx, cfg);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "sqlite: ping: file is not a database");
  EXPECT_EQ(calls.Get(), std::vector<std::string>{"file is not a database"});
  EXPECT_EQ(Bytes(testing::DBFile(dir)), std::string(8192, 'x'));
}

TEST(CheckWritableTest, AFileSQLiteCanOnlyReadIsRefused) {
  struct Case {
    const char* name;
    bool read_only_format;  // the header's write version above what SQLite writes
    bool held;              // another connection holds the write lock meanwhile
    std::string want;       // empty: writable
  } cases[] = {
      {"an ordinary file", false, false, ""},
      {"a file another program is writing", false, true, ""},
      {"a file of a later format", true, false, "SQLite opened it for reading only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = MakeFile(dir);
    if (c.read_only_format) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(18);
      file.put(3);
    }
    const std::string before = Bytes(path);
    std::unique_ptr<DB> other;
    std::optional<Tx> writing;
    if (c.held) {
      other = testing::OpenDB(dir);
      ASSERT_NE(other, nullptr);
      auto tx = other->Pool().Begin(kCtx);
      ASSERT_TRUE(tx.ok()) << tx.error().message();
      writing.emplace(std::move(*tx));
    }
    auto db = testing::OpenDB(dir);
    ASSERT_NE(db, nullptr);
    base::Status st = db->Pool().CheckWritable(kCtx);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
    // The connection waits for locks as before.
    auto waited = db->Pool().QueryRow(kCtx, "PRAGMA busy_timeout");
    ASSERT_TRUE(waited.ok());
    EXPECT_EQ(waited->Int64(0), 5000);
    writing.reset();
    db.reset();
    other.reset();
    EXPECT_TRUE(Bytes(path) == before) << "the check writes nothing";
  }
}

// Writes that find no room (the file at its largest size stands in for a
// full file system: SQLite answers both alike) fail with ErrNoSpace() as
// their cause and mark the handle until a write succeeds; the callback
// hears the first failure, at most one report a minute after it (with the
// count), and the end of a run whose start it heard.
TEST(NoSpaceTest, FailuresAreMarkedCountedAndReportedOnceAMinuteUntilAWriteSucceeds) {
  testing::TempDir dir;
  base::ManualClock clock;
  std::mutex mu;
  std::vector<NoSpaceReport> reports;
  auto heard = [&] {
    std::lock_guard lock(mu);
    std::vector<std::pair<bool, int64_t>> out;
    for (const NoSpaceReport& r : reports) out.emplace_back(r.failing, r.failed);
    return out;
  };
  using Heard = std::vector<std::pair<bool, int64_t>>;
  Config cfg = DefaultConfig();
  cfg.max_open_conns = 1;  // the page limit below is the connection's
  cfg.clock = &clock;
  cfg.on_no_space = [&](const NoSpaceReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  };
  auto db = testing::OpenDB(dir, std::move(cfg));
  ASSERT_NE(db, nullptr);
  Handle& h = db->Pool();
  ASSERT_TRUE(h.ExecScript(kCtx,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);"
                           "INSERT INTO t (body) VALUES ('small');")
                  .ok());
  auto pages = h.QueryRow(kCtx, "PRAGMA page_count");
  ASSERT_TRUE(pages.ok());
  ASSERT_TRUE(h.QueryRow(kCtx, "PRAGMA max_page_count = " + std::to_string(pages->Int64(0))).ok());
  const std::string big(64 * 1024, 'x');
  auto grow = [&] { return h.Exec(kCtx, "INSERT INTO t (body) VALUES (?)", big); };

  auto failed = grow();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrNoSpace()));
  EXPECT_EQ(failed.error().message(), "database or disk is full");
  EXPECT_EQ(h.NoSpace().message(), "database or disk is full");
  EXPECT_EQ(heard(), (Heard{{true, 1}}));
  // In a transaction too; counted, not reported within the minute.
  base::Status in_tx = h.WithTx(kCtx, [&](Tx& tx) -> base::Status {
    auto r = tx.Exec("INSERT INTO t (body) VALUES (?)", big);
    return r.ok() ? base::OkStatus() : base::Status(r.error());
  });
  EXPECT_TRUE(in_tx.error().Is(ErrNoSpace()));
  EXPECT_EQ(heard().size(), 1u);
  // Reads go on meanwhile.
  EXPECT_TRUE(h.QueryRow(kCtx, "SELECT count(*) FROM t").ok());

  // A write that fits ends the run.
  ASSERT_TRUE(h.Exec(kCtx, "UPDATE t SET body = 'changed' WHERE id = 1").ok());
  EXPECT_TRUE(h.NoSpace().ok());
  EXPECT_EQ(heard(), (Heard{{true, 1}, {false, 1}}));

  // A run that starts within a minute of the last report is not reported
  // at once; its failures are counted into the next report.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(grow().ok());
  EXPECT_FALSE(h.NoSpace().ok());
  EXPECT_EQ(heard().size(), 2u);
  clock.Advance(std::chrono::seconds(31));
  EXPECT_FALSE(grow().ok());
  EXPECT_EQ(heard(), (Heard{{true, 1}, {false, 1}, {true, 2}}));
  clock.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(grow().ok());
  EXPECT_FALSE(grow().ok());
  EXPECT_EQ(heard().back(), (std::pair<bool, int64_t>{true, 1}));

  // Room again: the next write succeeds and says so, with the failure
  // not reported yet.
  ASSERT_TRUE(h.QueryRow(kCtx, "PRAGMA max_page_count = 100000").ok());
  ASSERT_TRUE(grow().ok());
  EXPECT_TRUE(h.NoSpace().ok());
  EXPECT_EQ(heard().back(), (std::pair<bool, int64_t>{false, 1}));
  EXPECT_EQ(heard().size(), 5u);
}

}  // namespace
}  // namespace orvel::sqlite
