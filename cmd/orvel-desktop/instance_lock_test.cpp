#include "cmd/orvel-desktop/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;

// flock belongs to the open file, so a second open in the same process
// meets the first one's lock as another process would.
TEST(InstanceLockTest, OneHolderPerDatabaseFileHoweverItIsNamed) {
  sqlite::testing::TempDir dir;
  const std::string db = dir.File("data/orvel.db");
  ASSERT_TRUE(fs::create_directory(dir.File("data")));
  ASSERT_TRUE(fs::create_directory(dir.File("other")));

  std::optional<InstanceLock> first;
  {
    const mode_t umask = ::umask(0);
    auto lock = InstanceLock::Acquire(db);
    ::umask(umask);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    first.emplace(std::move(*lock));
  }
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0) << "the database file is made";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "whatever the umask";
  EXPECT_EQ(st.st_size, 0);

  fs::create_symlink(db, dir.File("symlink.db"));
  fs::create_hard_link(db, dir.File("hardlink.db"));
  for (const std::string& name : {db, dir.File("symlink.db"), dir.File("hardlink.db"),
                                  dir.File("other/../data/orvel.db"), dir.File("data/./orvel.db")}) {
    SCOPED_TRACE(name);
    auto second = InstanceLock::Acquire(name);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "database " + name + " is in use by another orvel-desktop");
  }
  EXPECT_TRUE(InstanceLock::Acquire(dir.File("other.db")).ok()) << "another file has a lock of its own";

  // SQLite's own locks do not meet it: the file opens, and is written and
  // read, as a database under the lock.
  {
    sqlite::Config cfg = sqlite::DefaultConfig();
    cfg.path = db;
    auto opened = sqlite::NewDB(base::Context(), cfg);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE((*opened)->Pool().Exec(base::Context(), "CREATE TABLE t (x)").ok());
    auto row = (*opened)->Pool().QueryRow(base::Context(), "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(row.ok()) << row.error().message();
  }

  // Moving the lock keeps it held; ending it frees the file.
  std::optional<InstanceLock> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(InstanceLock::Acquire(db).ok());
  moved.reset();
  auto third = InstanceLock::Acquire(dir.File("symlink.db"));
  EXPECT_TRUE(third.ok()) << third.error().message();
}

TEST(InstanceLockTest, AFileThatCannotBeOpenedNamesTheCause) {
  sqlite::testing::TempDir dir;
  // A read-only database serves for the lock: locking needs only read
  // access (writing is refused later, with its own cause).
  const std::string kept = dir.File("kept.db");
  std::ofstream(kept) << "";
  ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
  auto lock = InstanceLock::Acquire(kept);
  EXPECT_TRUE(lock.ok()) << lock.error().message();

  // Another local program's things in the file's place: a folder, a FIFO
  // (which an open for reading would wait on), a link to nothing.
  fs::create_directory(dir.File("folder.db"));
  ASSERT_EQ(::mkfifo(dir.File("fifo.db").c_str(), 0644), 0);
  fs::create_symlink(dir.File("nothing"), dir.File("dangling.db"));
  struct Case {
    std::string db;
    std::string cause;
  } cases[] = {
      {dir.File("missing/orvel.db"), "open " + dir.File("missing/orvel.db") + ": no such file or directory"},
      {dir.File("folder.db"), "open " + dir.File("folder.db") + ": not a regular file"},
      {dir.File("fifo.db"), "open " + dir.File("fifo.db") + ": not a regular file"},
      {dir.File("dangling.db"), "open " + dir.File("dangling.db") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    auto failed = InstanceLock::Acquire(c.db);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "database " + c.db + " cannot be locked: " + c.cause);
  }
}

}  // namespace
}  // namespace orvel::desktop
