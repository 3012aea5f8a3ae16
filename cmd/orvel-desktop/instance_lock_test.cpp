#include "cmd/orvel-desktop/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/storage/sqlite/test_util.h"

namespace orvel::desktop {
namespace {

// flock belongs to the open file, so a second open in the same process
// meets the first one's lock as another process would.
TEST(InstanceLockTest, OneHolderPerDatabaseFileUntilItGoes) {
  sqlite::testing::TempDir dir;
  const std::string db = dir.File("orvel.db");
  const std::string other = dir.File("other.db");

  std::optional<InstanceLock> first;
  {
    auto lock = InstanceLock::Acquire(db);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    first.emplace(std::move(*lock));
  }
  EXPECT_TRUE(std::filesystem::exists(db + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(db)) << "the database itself is not touched";

  auto second = InstanceLock::Acquire(db);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "database " + db + " is in use by another orvel-desktop");
  EXPECT_TRUE(InstanceLock::Acquire(other).ok()) << "another file has a lock of its own";

  // Moving the lock keeps it held; ending it frees the file.
  std::optional<InstanceLock> moved(std::move(*first));
  first.reset();
  EXPECT_FALSE(InstanceLock::Acquire(db).ok());
  moved.reset();
  auto third = InstanceLock::Acquire(db);
  EXPECT_TRUE(third.ok()) << third.error().message();
}

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedNamesTheCause) {
  sqlite::testing::TempDir dir;
  // A read-only lock file left by an earlier run serves: locking needs only
  // read access.
  const std::string kept = dir.File("kept.db");
  std::ofstream(kept + ".lock") << "";
  ASSERT_EQ(::chmod((kept + ".lock").c_str(), 0444), 0);
  auto lock = InstanceLock::Acquire(kept);
  EXPECT_TRUE(lock.ok()) << lock.error().message();

  std::filesystem::create_directory(dir.File("folder.db.lock"));
  // Another local program's things in the lock file's place: a FIFO (which
  // an open for reading would wait on) and a link to a file elsewhere.
  ASSERT_EQ(::mkfifo(dir.File("fifo.db.lock").c_str(), 0644), 0);
  std::ofstream(dir.File("elsewhere")) << "";
  std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("link.db.lock"));
  struct Case {
    std::string db;
    std::string cause;
  } cases[] = {
      {dir.File("missing/orvel.db"), "open " + dir.File("missing/orvel.db.lock") + ": no such file or directory"},
      {dir.File("folder.db"), "open " + dir.File("folder.db.lock") + ": is a directory"},
      {dir.File("fifo.db"), "open " + dir.File("fifo.db.lock") + ": not a regular file"},
      {dir.File("link.db"), "open " + dir.File("link.db.lock") + ": too many levels of symbolic links"},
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
