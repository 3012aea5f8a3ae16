/*
 * Tests the desktop start-up steps against a migrated SQLite database in a temporary folder. The
 * steps covered are seeding the default tenant, settling demo mode from a stored setting and an
 * environment variable, and migrating beside another process's write lock. Also covered are
 * building the rules engine from pack paths, making and checking the data folder and database
 * file, undoing what a refused start made, and deriving listener config, HTTP timeouts, trusted
 * proxies and descriptor limits. StartupTest gives each test a fresh database and a capturing log
 * sink, so lines can be found by message and counted; the other suites make their own temp folders
 * or need none. Most tests are case tables run in a loop under SCOPED_TRACE.
 */
#include "cmd/orvel-desktop/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <thread>

#include "internal/base/file.h"
#include "internal/demo/scenario.h"
#include "internal/desktopsettings/settings.h"
#include "internal/storage/sqlite/migrate.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::desktop {
namespace {

using sqlite::testing::TextColumn;

// Fixture shared by the database-backed tests; dir_ is declared before db_, so db_ is destroyed
// first, while its folder still exists.
class StartupTest : public ::testing::Test {
 protected:
  // Every test starts from a database with all embedded migrations applied.
  void SetUp() override { db_ = sqlite::testing::OpenMigratedDB(dir_); }
  // All queries and the functions under test go through this one pool handle, so closing it makes
  // every later call fail.
  sqlite::Handle& h() { return db_->Pool(); }
  // Debug level so that debug lines such as "default tenant already present" reach the sink and
  // can be asserted on.
  base::Logger Log() { return base::Logger(log_, base::LogLevel::kDebug); }
  // One string per tenant row with its four columns joined by spaces, so a whole row compares as
  // one value.
  std::vector<std::string> Tenants() {
    return TextColumn(
        h().Query(base::Context(), "SELECT id || ' ' || name || ' ' || slug || ' ' || plan FROM tenants"));
  }
  // A demo tenant with one agent row, as a demo run leaves it.
  void AddDemoRows() {
    // OR IGNORE and OR REPLACE let this run once per case in a loop: the tenant stays single and
    // agent a1 comes back after a wipe, so each case starts with exactly one demo agent.
    ASSERT_TRUE(h().Exec(base::Context(), "INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, 'demo', 'demo')",
                         demo::kDemoTenantID)
                    .ok());
    ASSERT_TRUE(h().Exec(base::Context(),
                         "INSERT OR REPLACE INTO agents (id, tenant_id, name, kind) VALUES ('a1', ?, 'n', 'k')",
                         demo::kDemoTenantID)
                    .ok());
  }
  // 1 while the demo rows are there, 0 after a wipe.
  size_t DemoAgents() {
    return TextColumn(h().Query(base::Context(), "SELECT id FROM agents WHERE tenant_id = ?", demo::kDemoTenantID))
        .size();
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<sqlite::DB> db_;
  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
};

// A first seed inserts one row and logs at info; a second finds it and logs at debug only; on a
// closed handle the failing query's error comes back wrapped with "query tenants:".
TEST_F(StartupTest, DefaultTenantIsSeededOnce) {
  ASSERT_TRUE(SeedDefaultTenant(base::Context(), h(), Log()).ok());
  EXPECT_EQ(Tenants(), std::vector<std::string>{"00000000-0000-0000-0000-000000000001 default default free"});
  auto seeded = log_->Find("orvel-desktop: seeded default tenant");
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->level, base::LogLevel::kInfo);
  EXPECT_EQ(seeded->Find("id")->Text(), kDefaultTenantID);

  ASSERT_TRUE(SeedDefaultTenant(base::Context(), h(), Log()).ok());
  EXPECT_EQ(Tenants().size(), 1u) << "a second start inserts nothing";
  auto present = log_->Find("orvel-desktop: default tenant already present");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->level, base::LogLevel::kDebug);
  // Still one "seeded" line, so the second start neither inserted nor claimed to.
  EXPECT_EQ(log_->Count("orvel-desktop: seeded default tenant"), 1u);

  // Closing the pool makes the seed's first query fail, before any insert.
  ASSERT_TRUE(h().Close().ok());
  auto failed = SeedDefaultTenant(base::Context(), h(), Log());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "query tenants: sqlite: database is closed");
}

// The trigger lets the lookup succeed but aborts the insert, so the error comes from the insert
// step, prefixed and carrying the trigger's text.
TEST_F(StartupTest, SeedReportsAFailedInsert) {
  ASSERT_TRUE(h().ExecScript(base::Context(),
                             "CREATE TRIGGER no_tenants BEFORE INSERT ON tenants "
                             "BEGIN SELECT RAISE(ABORT, 'tenants are read-only'); END;")
                  .ok());
  auto failed = SeedDefaultTenant(base::Context(), h(), Log());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "insert default tenant: tenants are read-only");
}

// Demo mode is on when the setting persists it or the environment forces it; when off, the demo
// tenant's rows are wiped.
TEST_F(StartupTest, DemoModeSettleTable) {
  struct Case {
    std::optional<std::string> setting;  // demo.enabled
    std::optional<std::string> env;      // ORVEL_DEMO_MODE
    bool persisted, env_forced, wiped;
  };
  // Only "1" and "true" persist; "0", "yes" and no setting do not. Only an exact "1" forces:
  // "true", " 1", "1 " and "" do not. In every row wiped is the negation of persisted or
  // env_forced, e.g. setting "0" with env "1" keeps the rows.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false, true}, {"1", std::nullopt, true, false, false},
      {"true", std::nullopt, true, false, false},       {"0", std::nullopt, false, false, true},
      {"yes", std::nullopt, false, false, true},        {"0", "1", false, true, false},
      {std::nullopt, "1", false, true, false},          {"1", "1", true, true, false},
      {std::nullopt, "true", false, false, true},       {std::nullopt, " 1", false, false, true},
      {std::nullopt, "1 ", false, false, true},         {std::nullopt, "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("setting=" + c.setting.value_or("(unset)") + " env=" + c.env.value_or("(unset)"));
    // Clears the previous case's setting so cases do not leak into each other.
    ASSERT_TRUE(h().Exec(base::Context(), "DELETE FROM settings").ok());
    if (c.setting) {
      ASSERT_TRUE(desktopsettings::Set(base::Context(), &h(), "demo.enabled", *c.setting).ok());
    }
    std::map<std::string, std::string, std::less<>> vars;
    if (c.env) vars["ORVEL_DEMO_MODE"] = *c.env;
    // The environment comes from this map, not from the process, so the real ORVEL_DEMO_MODE
    // cannot affect the cases.
    const auto env = base::MapEnv(vars);
    // Restores the demo agent that a previous case may have wiped.
    AddDemoRows();
    const DemoMode mode = ReadDemoMode(base::Context(), h(), env);
    EXPECT_EQ(mode.persisted, c.persisted);
    EXPECT_EQ(mode.env_forced, c.env_forced);
    EXPECT_EQ(mode.enabled(), c.persisted || c.env_forced);
    // Settles from the same database and environment that ReadDemoMode saw, so the wipe follows
    // mode.enabled().
    SettleDemoMode(base::Context(), h(), env, Log());
    EXPECT_EQ(DemoAgents(), c.wiped ? 0u : 1u);
  }
  // No case hit a failed wipe, so every kept or wiped outcome above came from the mode, not from
  // an error.
  EXPECT_EQ(log_->Count("orvel-desktop: demo-tenant wipe failed; stale rows may persist"), 0u);
}

// Renaming mcp_servers makes the wipe fail part way; the failure is only a warning naming that
// table, and the demo agent is still there afterwards.
TEST_F(StartupTest, AFailedDemoWipeIsAWarning) {
  AddDemoRows();
  ASSERT_TRUE(h().ExecScript(base::Context(), "ALTER TABLE mcp_servers RENAME TO mcp_servers_gone").ok());
  SettleDemoMode(base::Context(), h(), base::MapEnv({}), Log());
  auto warned = log_->Find("orvel-desktop: demo-tenant wipe failed; stale rows may persist");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, base::LogLevel::kWarn);
  EXPECT_NE(warned->Find("error")->Text().find("mcp_servers"), std::string::npos) << warned->Find("error")->Text();
  EXPECT_EQ(DemoAgents(), 1u) << "the wipe is all or nothing";
}

// Beside another program's write lock (the stock shell after BEGIN
// IMMEDIATE), a file that has every migration is only read: the start goes
// on at once, saying nothing. With a migration pending, the start says so
// in one line and waits for the lock: it fails "database is locked" once
// its bound has passed, and migrates once the lock goes within it.
TEST_F(StartupTest, MigrationsBesideAnotherProgramsWriteLock) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  // Logged once by each MigrateAtStart call that has a pending migration and finds the write lock
  // held.
  constexpr std::string_view kWaiting =
      "orvel-desktop: a migration is pending and another program holds the database's write lock; waiting for it";
  const base::Context ctx;
  // False as well when the status cannot be read.
  auto all_applied = [&] {
    auto status = sqlite::ReadMigrationStatus(ctx, h(), sqlite::EmbeddedMigrations());
    return status.ok() && std::all_of(status->begin(), status->end(), [](const auto& m) { return m.applied; });
  };
  // The row count of the version table shows whether MigrateAtStart wrote anything.
  auto version_rows = [&] { return TextColumn(h().Query(ctx, "SELECT count(*) FROM orvel_db_version")); };
  const auto rows_before = version_rows();
  {
    // A separate shell process on the same file; its output goes to a file so that failures can
    // print it.
    sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell-all.out"));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
    const auto began = Clock::now();
    // A 60s bound, yet with nothing pending the call must return within 4s and log no waiting
    // line.
    const base::Status st = MigrateAtStart(ctx, h(), 60s, Log());
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_LT(Clock::now() - began, 4s) << "waited for the lock with nothing to migrate";
    EXPECT_EQ(log_->Count(kWaiting), 0u);
    // Ends the shell's transaction so the shell can exit with status 0.
    shell.Send("COMMIT;");
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
  }
  EXPECT_EQ(version_rows(), rows_before) << "wrote to a file that had every migration";

  // Rolling migrations down leaves at least one pending, as the next assertion checks.
  ASSERT_TRUE(sqlite::Run(ctx, h(), sqlite::kDirectionDown).ok());
  ASSERT_FALSE(all_applied());
  {
    sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell-bound.out"));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
    const auto began = Clock::now();
    // With a 1s bound the call must take at least 1s, fail with ErrLocked, log one waiting line
    // and leave migrations unapplied.
    const base::Status st = MigrateAtStart(ctx, h(), 1s, Log());
    const auto took = Clock::now() - began;
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(sqlite::ErrLocked())) << st.error().message();
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 30s) << "waited past its bound and one busy timeout";
    EXPECT_EQ(log_->Count(kWaiting), 1u);
    EXPECT_FALSE(all_applied());
    shell.Send("COMMIT;");
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
  }
  {
    sqlite::testing::SQLiteShell shell(sqlite::testing::DBFile(dir_), dir_.File("shell-let-go.out"));
    ASSERT_TRUE(shell.HoldWriteLock()) << shell.Printed();
    // Waits until this call has logged its waiting line, the second in the sink, then commits so
    // the lock goes within the 120s bound. The 60s cap keeps the thread from spinning forever if
    // the line never comes.
    std::jthread let_go([&] {
      for (const auto until = Clock::now() + 60s; log_->Count(kWaiting) < 2 && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      shell.Send("COMMIT;");
    });
    const base::Status st = MigrateAtStart(ctx, h(), 120s, Log());
    EXPECT_TRUE(st.ok()) << st.error().message();
    // Joined before End so that the COMMIT has been sent before the shell is asked to exit.
    let_go.join();
    EXPECT_EQ(shell.End(), 0) << shell.Printed();
  }
  // Two waiting lines in total: the first call had nothing pending and logged none.
  EXPECT_EQ(log_->Count(kWaiting), 2u) << "one line for each start that waited";
  EXPECT_TRUE(all_applied());
}

// ORVEL_RULES_YAML_PATHS is split at each comma with no trimming: ", " yields a path starting with
// a space that fails to open, and a trailing comma yields an empty path. An empty value loads no
// pack, and a path given twice is accepted.
TEST_F(StartupTest, RulePackPathsAreSplitAtEveryCommaWithoutTrimming) {
  const std::string pack = dir_.File("pack.yaml");
  std::ofstream(pack) << "rules: []\n";
  struct Case {
    std::string paths;
    std::string error;  // empty: the engine builds
  };
  // The error text quotes the path as given, so the leading space shows inside the quotes and
  // after "open".
  const Case cases[] = {
      {"", ""},
      {pack, ""},
      {pack + "," + pack, ""},
      {pack + ", " + pack, "rules: read \" " + pack + "\": open  " + pack + ": no such file or directory"},
      {pack + ",", "rules: read \"\": open : no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    const auto env = base::MapEnv({{"ORVEL_RULES_YAML_PATHS", c.paths}, {"ORVEL_ENV", "production"}});
    // No store is given; the engine still builds from the built-in rules and the packs.
    auto store = std::shared_ptr<rules::Store>();
    auto engine = BuildRulesEngine(base::Context(), store, env, Log());
    if (c.error.empty()) {
      ASSERT_TRUE(engine.ok()) << engine.error().message();
      // The pack holds no rules, so the count is the built-in 7 whether or not it is loaded.
      EXPECT_EQ((*engine)->RuleCount(), 7u) << "the built-in rules";
    } else {
      ASSERT_FALSE(engine.ok());
      EXPECT_EQ(engine.error().message(), c.error);
    }
  }
}

// True for any entry at the path, folder or file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder of the database is made with its parents and is the owner's
// alone; one that cannot be made leaves none of the folders made on the way.
TEST(DataFolderTest, MadeWithItsParentsOrNotAtAll) {
  // MakeDataFolder makes the database's parent folders and returns the folders it made. On failure
  // it removes those it made on the way, and the error names the folder and mkdir's message.
  sqlite::testing::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  const std::string long_name(300, 'n');  // above NAME_MAX, refused by mkdir
  struct Case {
    std::string db_path;
    std::string want;                   // empty: made
    std::vector<std::string> not_made;  // folders that must not be left behind
  } cases[] = {
      {dir.File("pd/Orvel Pellaris/orvel.db"), ""},
      {dir.File("pd/Orvel Pellaris/orvel.db"), ""},  // an existing folder is fine
      {"orvel.db", ""},                              // the working folder
      {dir.File("file/orvel.db"),
       "data folder " + dir.File("file") + " cannot be made: mkdir " + dir.File("file") + ": Not a directory"},
      {dir.File("new/deeper/" + long_name + "/orvel.db"),
       "data folder " + dir.File("new/deeper/" + long_name) + " cannot be made: mkdir " +
           dir.File("new/deeper/" + long_name) + ": File name too long",
       {dir.File("new/deeper"), dir.File("new")}},
  };
  // Cases run in order: the second relies on the first having made the folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_path.substr(0, 120));
    auto made = MakeDataFolder(c.db_path);
    // Success maps to "", so one comparison checks both outcomes.
    EXPECT_EQ(made.ok() ? "" : made.error().message(), c.want);
    for (const std::string& folder : c.not_made) EXPECT_FALSE(Exists(folder)) << folder;
  }
  struct stat st {};
  // The folder made by the first case must be a directory with no group or other permission bits
  // (mode & 077 == 0).
  ASSERT_EQ(::stat(dir.File("pd/Orvel Pellaris").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "the owner's alone";
}

// What the system says of a database that can be written. (A read-only
// file system, and a file its user may not write, are tried on the real
// daemon: DatabaseFileTest.)
TEST(DataFolderTest, AWritableDatabaseOrItsFolderPasses) {
  // CheckDBWritable accepts a file that does not yet exist when its folder can be written, and an
  // existing file. A missing folder is reported with that folder's path, and a file standing where
  // the folder should be as "not a directory".
  sqlite::testing::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  const std::string db = dir.File("orvel.db");
  EXPECT_TRUE(CheckDBWritable(db).ok()) << "a new file, in a folder that can be written";
  std::ofstream(db) << "";
  EXPECT_TRUE(CheckDBWritable(db).ok()) << "an existing file";
  auto missing = CheckDBWritable(dir.File("none/orvel.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "database " + dir.File("none/orvel.db") +
                                           " cannot be written: " + dir.File("none") + ": no such file or directory");
  auto not_folder = CheckDBWritable(dir.File("file/orvel.db"));
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().message(),
            "database " + dir.File("file/orvel.db") + " cannot be written: not a directory");
}

// A folder that was there before is not the start's, whatever the path
// that reaches it: through a folder the start made and "..", it is never
// taken away with those the start made.
TEST(DataFolderTest, AFolderThatWasThereIsNotTakenAway) {
  // The path climbs out of the new folder with "..", so only dir/new is made; "old" existed and is
  // not in the list. StartUndo's destructor, with no Keep, removes dir/new and leaves old.
  sqlite::testing::TempDir dir;
  const std::string old = dir.File("old");
  ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
  {
    // Undoes on destruction unless Keep is called.
    StartUndo folders;
    auto made = MakeDataFolder(dir.File("new/../old/orvel.db"));
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(*made, std::vector<std::string>{dir.File("new")});
    folders.Folders(std::move(*made));
  }
  EXPECT_TRUE(Exists(old));
  EXPECT_FALSE(Exists(dir.File("new")));
}

// The daemon's database is an empty file or begins with SQLite's header;
// anything else is refused before it is changed.
TEST(DataFolderTest, OnlyAnEmptyFileOrAnSQLiteDatabaseIsTaken) {
  // CheckDBFile reads the opened file's start: an empty file or one that begins with the full
  // SQLite header passes; text, a single byte, zeros and the 15 header characters without the
  // header's final NUL byte are refused.
  sqlite::testing::TempDir dir;
  auto db = sqlite::testing::OpenMigratedDB(dir);
  const std::string database = sqlite::testing::DBFile(dir);
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // written to `path` unless empty for a database
    bool taken;
  };
  const Case cases[] = {
      {"an SQLite database", database, "", true},
      {"an empty file", dir.File("empty"), "", true},
      {"a text", dir.File("notes.txt"), "my notes\n", false},
      {"a byte", dir.File("byte"), "x", false},
      {"SQLite's header cut short", dir.File("short"), "SQLite format 3", false},
      {"zeros", dir.File("zeros"), std::string(4096, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The migrated database is opened as it is; every other case writes its content first,
    // including an empty file.
    if (c.path != database) std::ofstream(c.path, std::ios::binary) << c.content;
    // Read-only is enough: the check only reads the header.
    const base::UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const base::Status st = CheckDBFile(c.path, fd.get());
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.taken ? "" : "database " + c.path + " is not an SQLite database");
  }
}

// What a refused start made goes with it: the folders it made (not one
// that holds another's file), the database file it made with the files
// beside it that were not there before, and the content of an empty file
// it was given; nothing when kept, nor from a file that held something.
TEST(DataFolderTest, ARefusedStartTakesAwayWhatItMade) {
  // Undo is split in two: folders records what MakeDataFolder made, and files records the database
  // file, whether the start made it and its descriptor. Another program's file, and files there
  // before, must survive.
  sqlite::testing::TempDir dir;
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  struct Case {
    const char* name;
    bool made;        // the start made the database file
    std::string was;  // otherwise, what the file held
    bool keep;
    std::vector<std::string> left;  // the files under the case's folder after
  };
  const Case cases[] = {
      {"made", true, "", false, {"another.txt"}},
      {"made, then kept", true, "", true, {"another.txt", "db", "db-shm", "db-wal"}},
      {"given empty", false, "", false, {"another.txt", "db", "db-journal"}},
      {"given a database", false, "SQLite format 3", false, {"another.txt", "db", "db-journal", "db-shm", "db-wal"}},
  };
  // Each case gets its own folder under dir so the leftovers of one case do not count in the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = dir.File("case" + std::to_string(n++));
    const std::string db = top + "/made/deeper/db";
    {
      StartUndo folders;
      auto made = MakeDataFolder(db);
      ASSERT_TRUE(made.ok());
      // Deepest first, the order in which each folder can be removed once the one below it is
      // gone.
      EXPECT_EQ(*made, (std::vector<std::string>{top + "/made/deeper", top + "/made", top}));
      folders.Folders(std::move(*made));
      // Written after the folders were recorded, so top holds a file that is not the start's and
      // must stay, and top with it.
      write(top + "/another.txt", "another program's, put there meanwhile");
      if (!c.made) {
        write(db, c.was);
        // A journal that was there before the start, so it must survive even when the wal and shm
        // files made later are removed.
        write(db + "-journal", "there before");
      }
      // O_CREAT makes the file in the cases where the start makes it; otherwise this opens the
      // file written above.
      const base::UniqueFd fd(::open(db.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_GE(fd.get(), 0);
      // Declared after folders, so it is destroyed first: the files go before the folders are
      // tried, and the folders can then be empty.
      StartUndo files;
      files.Database(db, c.made, fd.get());
      // What the start writes before it is refused.
      write(db, "SQLite format 3 and pages");
      write(db + "-wal", "w");
      write(db + "-shm", "s");
      if (c.keep) {
        folders.Keep();
        files.Keep();
      }
    }
    std::vector<std::string> left;
    // Collects the file names left anywhere under top, so any file not taken away shows up in the
    // comparison.
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      if (!e.is_directory()) left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // made/deeper keeps the given file when the start did not make it, so the folders stay; when
    // made and not kept, they go.
    EXPECT_EQ(std::filesystem::exists(top + "/made"), !c.made || c.keep) << "the folders made, once empty";
    if (!c.made) {
      // A given empty file is emptied again after the start wrote to it; one that held something
      // is left as it is.
      EXPECT_EQ(std::filesystem::file_size(db) == 0, c.was.empty()) << "emptied again, or left as it was";
    }
  }
}

// Only the listen addresses and allowed origins are set; JWKS, secrets, TLS and the database URL
// stay empty.
TEST(DesktopConfigTest, OnlyTheAddressesAndOrigins) {
  const config::ControlPlaneConfig cfg = DesktopControlPlaneConfig("127.0.0.1:3000", "127.0.0.1:9090");
  EXPECT_EQ(cfg.http_listen_addr, "127.0.0.1:3000");
  EXPECT_EQ(cfg.grpc_listen_addr, "127.0.0.1:9090");
  EXPECT_EQ(cfg.auth.allowed_origins,
            (std::vector<std::string>{"https://demo.orvel.example", "http://localhost:5173", "http://127.0.0.1:5173",
                                      "http://localhost:4173", "http://127.0.0.1:4173"}));
  EXPECT_TRUE(cfg.auth.jwks_url.empty());
  EXPECT_TRUE(cfg.auth.service_secrets.empty());
  EXPECT_TRUE(cfg.auth.agent_shared_secret.empty());
  EXPECT_FALSE(cfg.tls.enabled);
  EXPECT_TRUE(cfg.database.url.empty());
}

// Defaults are 15s read, 30s write and 120s idle, and an empty value counts as unset. Values take
// unit suffixes, e.g. "1m" is 60s and "500ms" is half a second. Each must be above zero and at
// most 24h, and the header timeout is always 10s.
TEST(DesktopHTTPTest, TimeOutsAndTheirSettings) {
  using std::chrono::seconds;
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    base::Duration read, write, idle;
    std::string error;
  };
  const Case cases[] = {
      {{}, seconds(15), seconds(30), seconds(120), ""},
      {{{"ORVEL_HTTP_READ_TIMEOUT", ""}}, seconds(15), seconds(30), seconds(120), ""},
      {{{"ORVEL_HTTP_READ_TIMEOUT", "2s"}, {"ORVEL_HTTP_WRITE_TIMEOUT", "1m"}, {"ORVEL_HTTP_IDLE_TIMEOUT", "500ms"}},
       seconds(2),
       seconds(60),
       std::chrono::milliseconds(500),
       ""},
      {{{"ORVEL_HTTP_READ_TIMEOUT", "0s"}},
       {},
       {},
       {},
       "ORVEL_HTTP_READ_TIMEOUT: \"0s\" is not a duration above zero and at most 24h"},
      {{{"ORVEL_HTTP_WRITE_TIMEOUT", "-1s"}},
       {},
       {},
       {},
       "ORVEL_HTTP_WRITE_TIMEOUT: \"-1s\" is not a duration above zero and at most 24h"},
      {{{"ORVEL_HTTP_IDLE_TIMEOUT", "25h"}},
       {},
       {},
       {},
       "ORVEL_HTTP_IDLE_TIMEOUT: \"25h\" is not a duration above zero and at most 24h"},
      {{{"ORVEL_HTTP_IDLE_TIMEOUT", "soon"}},
       {},
       {},
       {},
       "ORVEL_HTTP_IDLE_TIMEOUT: \"soon\" is not a duration above zero and at most 24h"},
  };
  for (const auto& c : cases) {
    // Empty for the valid cases, so the trace names only failing ones.
    SCOPED_TRACE(c.error);
    auto opts = DesktopHTTPOptions(base::MapEnv(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(opts.ok());
      EXPECT_EQ(opts.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(opts.ok()) << opts.error().message();
    EXPECT_EQ(opts->read_header_timeout, seconds(10));
    EXPECT_EQ(opts->read_timeout, c.read);
    EXPECT_EQ(opts->write_timeout, c.write);
    EXPECT_EQ(opts->idle_timeout, c.idle);
  }
}

// Unset gives an empty set. Entries are trimmed, empty ones skipped and brackets around an IPv6
// address dropped, so "[::1]" matches "::1". A host name fails the whole variable.
TEST(DesktopHTTPTest, TrustedProxies) {
  auto none = DesktopTrustedProxies(base::MapEnv({}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto some = DesktopTrustedProxies(base::MapEnv({{"ORVEL_TRUSTED_PROXIES", " 10.0.0.1, ,[::1] "}}));
  ASSERT_TRUE(some.ok()) << some.error().message();
  EXPECT_TRUE(some->Contains("10.0.0.1"));
  EXPECT_TRUE(some->Contains("::1"));
  EXPECT_FALSE(some->Contains("127.0.0.1"));
  auto bad = DesktopTrustedProxies(base::MapEnv({{"ORVEL_TRUSTED_PROXIES", "10.0.0.1,proxy.lan"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "ORVEL_TRUSTED_PROXIES: trusted proxy \"proxy.lan\" is not an IP address");
}

// Lowers the soft limit to at most 256, then expects RaiseOpenFileLimit to lift it to the hard
// limit, capped by /proc/sys/fs/nr_open when that file can be read (nr_open stays 0 otherwise).
// The raised value is returned and logged at debug with the value it replaced.
TEST(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  uint64_t nr_open = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
  const rlim_t want = nr_open > 0 ? std::min<rlim_t>(before.rlim_max, nr_open) : before.rlim_max;

  auto log = std::make_shared<base::CapturingSink>();
  const uint64_t limit = RaiseOpenFileLimit(base::Logger(log, base::LogLevel::kDebug));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, want);
  EXPECT_EQ(limit, want);
  auto line = log->Find("orvel-desktop: open file limit");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, base::LogLevel::kDebug);
  EXPECT_EQ(line->Find("was")->Text(), std::to_string(low.rlim_cur));
  EXPECT_EQ(line->Find("limit")->Text(), std::to_string(want));
  // Puts back the limits the process had, for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// 256 descriptors are kept for the database. HTTP gets its cap, gRPC half of the rest, bounded 16
// to 4096, and the waiting room what remains, at most 8192.
TEST(OpenFileLimitTest, EachListenerHoldsWhatTheDescriptorsAllow) {
  struct Case {
    uint64_t limit;
    int http_most;
    int http;
    size_t grpc;
    int http_waiting = 0;
  };
  const Case cases[] = {
      // Room for both: the HTTP server's own cap, the gRPC listener half of
      // the rest (two descriptors a connection), at most 4096; what that
      // leaves for HTTP connections waiting for a place, at most 8192.
      {1024, 512, 512, 128},
      {2048, 512, 512, 640},
      {8960, 512, 512, 4096},
      {8970, 512, 512, 4096, 10},
      {20000, 512, 512, 4096, 8192},
      {16000, 512, 512, 4096, 7040},
      {1048576, 512, 512, 4096, 8192},
      {832, 512, 512, 32},
      {800, 512, 512, 16},
      // Too few for the HTTP server's cap: it takes what is left once the
      // gRPC listener has its least, so that it never accepts a connection
      // it has no descriptor for.
      {700, 512, 412, 16},
      {400, 512, 112, 16},
      {400, 64, 64, 40},
      // The least of each, whatever is left.
      {300, 512, 16, 16},
      {0, 512, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " open files, HTTP cap " + std::to_string(c.http_most));
    // E.g. 2048 with cap 512: 2048 - 256 - 512 = 1280, and gRPC gets 1280 / 2 = 640. With 700 the
    // cap does not fit: gRPC keeps its least 16, and HTTP gets 700 - 256 - 2 * 16 = 412.
    const ConnectionLimits got = ConnectionLimitsFor(c.limit, c.http_most);
    EXPECT_EQ(got.http, c.http);
    EXPECT_EQ(got.grpc, c.grpc);
    EXPECT_EQ(got.http_waiting, c.http_waiting);
    // Every descriptor counted: the database's, both listeners' (two a gRPC
    // connection), the waiting room's.
    if (c.limit >= 256 + 2 * 16 + 16) {
      // Checked only when the limit covers the database's share plus both listeners' least; below
      // that the least of each exceeds it, as in the 300 and 0 cases.
      EXPECT_LE(256 + got.http + 2 * got.grpc + got.http_waiting, c.limit);
    }
  }
}

}  // namespace
}  // namespace orvel::desktop
