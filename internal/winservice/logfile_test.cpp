/*
 * Tests the service log helpers: finding the data folder from environment variables, creating
 * nested folders with a mode, and sending stdout and stderr into a per-program log file. Each test
 * works in a temporary folder from the storage test support. Around the code that creates files,
 * the umask is set to 022, so the checked modes are 0755 for folders and 0644 for the log.
 * SavedStreams and ReadFile let the redirection test write through the real standard streams,
 * restore them, and then read the file back.
 */
#include "internal/winservice/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/storage/sqlite/test_support.h"

namespace orvel::winservice {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Each case fills a map-backed environment, and the first usable variable wins: ProgramData, then
// XDG_DATA_HOME, then HOME. An empty or relative value counts as absent. The HOME case with a
// trailing slash still gives "/home/u/.local/share", so the slash is not doubled.
TEST(LogFileTest, ProgramDataFolderFallsBackInOrder) {
  struct Case {
    std::string name;
    Vars vars;
    std::string want;
  };
  const Case cases[] = {
      {"ProgramData wins", {{"ProgramData", "/pd"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/pd"},
      {"empty ProgramData is unset", {{"ProgramData", ""}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg"},
      {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"home", {{"HOME", "/home/u/"}}, "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgramDataDir(base::MapEnv(c.vars)), c.want);
  }
  // DataFolder appends the fixed "Orvel Pellaris" folder to the ProgramDataDir result, so "/pd"
  // becomes "/pd/Orvel Pellaris".
  EXPECT_EQ(DataFolder(base::MapEnv({{"ProgramData", "/pd"}})), "/pd/Orvel Pellaris");
  // Without HOME the password database names the home folder; the result is
  // absolute either way (the temporary folder when nothing resolves).
  EXPECT_EQ(ProgramDataDir(base::MapEnv({})).front(), '/');
}

TEST(LogFileTest, MakeDirAllMakesEveryParentWithItsMode) {
  sqlite::testing::TempDir dir;
  // A umask of 022 leaves the requested 0755 unchanged; a stricter umask would make the mode check
  // below fail for reasons that have nothing to do with MakeDirAll.
  const mode_t old_umask = ::umask(022);
  const std::string deep = dir.File("a/b/c");
  ASSERT_TRUE(MakeDirAll(deep, 0755).ok());
  ASSERT_TRUE(MakeDirAll(deep + "/", 0755).ok()) << "an existing folder is fine";
  ::umask(old_umask);
  // The intermediate folders are checked as well as the leaf, because each parent gets the same
  // mode.
  for (const std::string& p : {dir.File("a"), dir.File("a/b"), deep}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }
  // A regular file sits in the middle of the path. The error names the mkdir of that component,
  // "file", with the system's not-a-directory text, not the full target.
  std::ofstream(dir.File("file")) << "x";
  auto st = MakeDirAll(dir.File("file/sub"), 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mkdir " + dir.File("file") + ": Not a directory");
}

// Points the standard streams back where they were when it ends.
class SavedStreams {
 public:
  // Duplicates of descriptors 1 and 2 are taken when the object is built, before any redirection
  // in its scope.
  SavedStreams() : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {}
  // The C buffers are flushed before the descriptors are pointed back. Text written during the
  // redirection then lands in the log, not in the restored stream.
  ~SavedStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_;
  int err_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFileTest, RedirectStdLogsAppendsBothStreamsToTheServiceLog) {
  sqlite::testing::TempDir dir;
  const auto env = base::MapEnv({{"ProgramData", dir.File("pd")}});
  const std::string path = dir.File("pd/Orvel Pellaris/orvel-test.log");
  const mode_t old_umask = ::umask(022);
  // There are two runs against one path. Each SavedStreams restores the streams at the end of its
  // loop pass, so the second RedirectStdLogs opens the file again and must append, giving four
  // lines in call order.
  for (int run = 1; run <= 2; ++run) {
    SavedStreams saved;
    auto file = RedirectStdLogs("orvel-test", env);
    ASSERT_TRUE(file.ok()) << file.error().message();
    EXPECT_EQ((*file)->path(), path);
    std::fprintf(stdout, "out %d\n", run);
    // stdout is flushed before stderr is written so the two lines reach the shared file in order;
    // stderr is unbuffered by default.
    std::fflush(stdout);
    std::fprintf(stderr, "err %d\n", run);
  }
  EXPECT_EQ(ReadFile(path), "out 1\nerr 1\nout 2\nerr 2\n") << "a second start appends";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With umask 022, the log is created readable by group and others.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(old_umask);
}

TEST(LogFileTest, RedirectStdLogsFailuresLeaveTheStreamsAlone) {
  sqlite::testing::TempDir dir;
  // A regular file named "pd" makes creating "pd/Orvel Pellaris" fail. The error wraps
  // MakeDirAll's message after the quoted data folder.
  std::ofstream(dir.File("pd")) << "not a folder";
  SavedStreams saved;
  auto file = RedirectStdLogs("orvel-test", base::MapEnv({{"ProgramData", dir.File("pd")}}));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "winservice: mkdir \"" + dir.File("pd/Orvel Pellaris") + "\": mkdir " +
                                        dir.File("pd") + ": Not a directory");

  // MakeDirAll turns the log path itself into a folder, so opening the log for writing fails with
  // the is-a-directory error.
  ASSERT_TRUE(MakeDirAll(dir.File("pd2/Orvel Pellaris/orvel-test.log")).ok()) << "a folder where the file goes";
  file = RedirectStdLogs("orvel-test", base::MapEnv({{"ProgramData", dir.File("pd2")}}));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(),
            "winservice: open \"" + dir.File("pd2/Orvel Pellaris/orvel-test.log") + "\": Is a directory");
}

}  // namespace
}  // namespace orvel::winservice
