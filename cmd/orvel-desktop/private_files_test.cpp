#include "cmd/orvel-desktop/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "cmd/orvel-desktop/instance_lock.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Another local user who could write the folder given by -db puts there a
// symbolic link to one of the daemon's user's files: the file, and the
// folder it stands in, keep their modes, and the warning names the link.
// The same file named as itself is narrowed.
TEST(NarrowDataFilesTest, NothingReachedThroughASymbolicLinkIsNarrowed) {
  sqlite::testing::TempDir dir;
  const std::string site = dir.File("public_html");
  const std::string page = site + "/index.html";
  ASSERT_TRUE(fs::create_directory(site));
  std::ofstream(page) << "<p>hello</p>\n";
  ASSERT_EQ(::chmod(page.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(site.c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(dir.File("shared")));
  const std::string link = dir.File("shared/orvel.db");
  fs::create_symlink(page, link);

  auto sink = std::make_shared<base::CapturingSink>();
  {
    auto lock = InstanceLock::Acquire(link);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    NarrowDataFiles(link, lock->fd(), base::Logger(sink));
  }
  EXPECT_EQ(ModeOf(page), 0644u);
  EXPECT_EQ(ModeOf(site), 0755u);
  EXPECT_EQ(sink->Count("orvel-desktop: narrowed to its owner"), 0u);
  const auto warning =
      sink->Find("orvel-desktop: database reached through a symbolic link, its files left as they are");
  ASSERT_TRUE(warning.has_value());
  ASSERT_NE(warning->Find("path"), nullptr);
  EXPECT_EQ(warning->Find("path")->Text(), link);

  {
    auto lock = InstanceLock::Acquire(page);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    NarrowDataFiles(page, lock->fd(), base::Logger(sink));
  }
  EXPECT_EQ(ModeOf(page), 0600u);
  EXPECT_EQ(ModeOf(site), 0700u);
}

}  // namespace
}  // namespace orvel::desktop
