/*
 * Tests ResolveOrPersistHostID against a temporary home folder: a first call that creates the file
 * and a second that reuses it, a table of damaged files that are replaced and readable ones that
 * are kept, and two failures where the folder or the file cannot be made. HostIDTest points the
 * lookup's HOME at its own TempDir, so each test sees only its own files. Put plants a file's
 * contents directly, making its folders first, before the call under test reads it.
 */
#include "internal/pellaris/hostid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/uuid.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::pellaris {
namespace {

using sqlite::testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class HostIDTest : public ::testing::Test {
 protected:
  // The lookup holds only HOME, set to this test's folder, so the host file lands under it.
  base::EnvLookup Env() const { return base::MapEnv({{"HOME", home_.path()}}); }
  std::string File() const { return HostIDFile(home_.path()); }
  void Put(const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(File()).parent_path());
    std::ofstream(File()) << content;
  }

  TempDir home_;
};

TEST_F(HostIDTest, CreatedThenReused) {
  ::umask(022);
  auto id = ResolveOrPersistHostID(Env());
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto parsed = base::Uuid::Parse(*id);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Version(), 4);
  EXPECT_EQ(parsed->String(), *id);  // lower-case 8-4-4-4-12

  EXPECT_EQ(ReadAll(File()), "{\"host_id\":\"" + *id + "\"}");
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(home_.path() + "/.config/orvel-pellaris"), 0700u);
  // The parent ".config" is made with 0700 too, not just the last folder.
  EXPECT_EQ(Mode(home_.path() + "/.config"), 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() + "/.config/orvel-pellaris"), {}), 1);

  // The second call finds the stored id and returns it without writing a new one.
  auto again = ResolveOrPersistHostID(Env());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
}

TEST_F(HostIDTest, DamagedFilesAreReplacedOthersKept) {
  struct Case {
    const char* name;
    const char* content;
    const char* kept;  // the identifier used unchanged, or null when replaced
  };
  const Case cases[] = {
      {"empty file", "", nullptr},
      {"not JSON", "garbage", nullptr},
      {"not an object", "[\"x\"]", nullptr},
      {"no host_id", "{\"other\":\"x\"}", nullptr},
      {"empty host_id", "{\"host_id\":\"\"}", nullptr},
      {"host_id not a text", "{\"host_id\":42}", nullptr},
      {"any non-empty text is used", "{\"host_id\":\"not-a-uuid\",\"extra\":1}", "not-a-uuid"},
      {"key without regard to case", "{\"HOST_ID\":\"h-1\"}", "h-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.content);
    // Each case starts readable by others (0644): a kept file must come back narrowed to 0600, and
    // a replaced one gets 0600 from its new file.
    ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
    auto id = ResolveOrPersistHostID(Env());
    ASSERT_TRUE(id.ok()) << id.error().message();
    if (c.kept != nullptr) {
      EXPECT_EQ(*id, c.kept);
      // A kept file is only narrowed, never rewritten: extra members stay as they were.
      EXPECT_EQ(ReadAll(File()), c.content);
      EXPECT_EQ(Mode(File()), 0600u) << "a file others could read is narrowed";
    } else {
      EXPECT_TRUE(base::Uuid::Parse(*id).ok()) << *id;
      EXPECT_EQ(ReadAll(File()), "{\"host_id\":\"" + *id + "\"}");
      EXPECT_EQ(Mode(File()), 0600u);
    }
  }
}

TEST_F(HostIDTest, FolderThatCannotBeMadeFails) {
  // ".config" is a file, so the folder cannot be made.
  std::ofstream(home_.path() + "/.config") << "x";
  auto id = ResolveOrPersistHostID(Env());
  ASSERT_FALSE(id.ok());
  // The error names ".config", the first folder whose making fails, with the system's text for
  // ENOTDIR.
  EXPECT_EQ(id.error().message(), "mkdir " + home_.path() + "/.config: Not a directory");
}

TEST_F(HostIDTest, FileThatCannotBeWrittenFails) {
  // The file's place is taken by a folder that is not empty: the rename fails.
  std::filesystem::create_directories(File() + "/x");
  auto id = ResolveOrPersistHostID(Env());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message().rfind("write " + File() + ": ", 0), 0u) << id.error().message();
  // Only the blocking folder remains: the temporary file was unlinked after the failed rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path() + "/.config/orvel-pellaris"), {}), 1);
}

}  // namespace
}  // namespace orvel::pellaris
