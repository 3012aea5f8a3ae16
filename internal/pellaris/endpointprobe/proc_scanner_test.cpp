/*
 * Tests for the Linux process scanner. The first test builds a proc folder out of real files and
 * checks what a scan parses, which processes it keeps and which it skips, and its errors for a
 * cancelled context and a missing folder. The second test starts a copy of sleep named like an AI
 * tool and looks for it in the real /proc.
 */
#include "internal/pellaris/endpointprobe/proc_scanner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/storage/sqlite/test_support.h"

// Passed to posix_spawn so that the child gets this test's environment.
extern char** environ;

namespace orvel::endpointprobe {
namespace {

namespace fs = std::filesystem;

// Linear search by pid. The pointer points into `procs`, so it is valid only while that vector
// lives; nullptr when the pid is absent.
const ProcessSnapshot* Find(const std::vector<ProcessSnapshot>& procs, int32_t pid) {
  for (const auto& p : procs)
    if (p.pid == pid) return &p;
  return nullptr;
}

// A proc folder made of real files: stat lines, command lines, exe links.
class ProcFixture {
 public:
  // The stat line puts comm in parentheses, ppid in field 4 and `start` in field 22, the
  // start-time field of proc(5).
  void Add(int pid, const std::string& comm, int ppid, uint64_t start, const std::string& exe,
           const std::string& cmdline) {
    const fs::path d = fs::path(root_.path()) / std::to_string(pid);
    fs::create_directories(d);
    std::ofstream(d / "stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 "
                              << start << " 1000 0\n";
    // Only pid 401 with an empty command line gets no cmdline file, which makes it an ended
    // process; every other pid gets one, even an empty one.
    if (!cmdline.empty() || pid != 401) std::ofstream(d / "cmdline", std::ios::binary) << cmdline;
    // With `exe` empty there is no link, and the scanner has to fall back to the command name from
    // stat.
    if (!exe.empty()) fs::create_symlink(exe, d / "exe");
  }
  const std::string& root() const { return root_.path(); }

 private:
  sqlite::testing::TempDir root_;
};

TEST(ProcScannerTest, ReadsTheFolderAndKeepsOnlyAITools) {
  ProcFixture proc;
  using namespace std::string_literals;
  // The expected executable is "Cursor", so the ".EXE" ending of the link is dropped.
  proc.Add(200, "Cursor", 1, 7000, "/opt/cursor/Cursor.EXE", "/opt/cursor/Cursor\0--no-sandbox\0"s);
  proc.Add(201, "sh", 200, 7100, "/bin/sh", "sh\0-c\0make\0"s);                       // child of Cursor
  proc.Add(300, "ollama", 0, 9, "", "ollama\0serve\0"s);                              // no exe link: the name
  // The comm holds ") (", so the parser must not stop at the first ")" or it would misread ppid
  // and start time.
  proc.Add(303, "odd) (x", 300, 13, "", "npx\0mcp-server-git\0"s);                    // blanks and parentheses
  // The expected name is "claude", so the " (deleted)" after a replaced binary is not kept.
  proc.Add(301, "claude", 4242, 10, "/usr/local/bin/claude (deleted)", "claude\0"s);  // parent not listed
  proc.Add(302, "bash", 1, 11, "/bin/bash", "bash\0-l\0"s);                           // not an AI tool
  proc.Add(401, "aider", 1, 12, "/usr/bin/aider", "");                                // ended: no cmdline
  // Entries with no stat file, non-numeric names and plain files are skipped without an error.
  fs::create_directories(proc.root() + "/400");                                       // ended: no stat
  fs::create_directories(proc.root() + "/self");
  std::ofstream(proc.root() + "/uptime") << "1 1\n";

  auto scanner = NewProcScanner(proc.root());
  EXPECT_EQ(scanner->HostOS(), "linux");
  auto got = scanner->Scan(base::Context());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Five are kept: 200, 201 (its parent is Cursor), 300, 303 (an mcp-server program) and 301. The
  // scan drops 302 (bash) and 401 (ended).
  ASSERT_EQ(got->size(), 5u);

  const auto* cursor = Find(*got, 200);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->executable, "Cursor");
  EXPECT_EQ(cursor->cmdline, "/opt/cursor/Cursor --no-sandbox");
  EXPECT_EQ(cursor->ppid, 1);
  EXPECT_EQ(cursor->parent_executable, ".");  // pid 1 is not in the fixture
  EXPECT_EQ(cursor->start_time, 7000u);
  EXPECT_TRUE(cursor->connections.empty());
  const auto* child = Find(*got, 201);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->executable, "sh");
  EXPECT_EQ(child->parent_executable, "Cursor");
  EXPECT_EQ(child->cmdline, "sh -c make");
  ASSERT_NE(Find(*got, 300), nullptr);
  EXPECT_EQ(Find(*got, 300)->executable, "ollama");
  ASSERT_NE(Find(*got, 303), nullptr);
  EXPECT_EQ(Find(*got, 303)->executable, "odd) (x");
  EXPECT_EQ(Find(*got, 303)->ppid, 300);
  EXPECT_EQ(Find(*got, 303)->start_time, 13u);
  EXPECT_EQ(Find(*got, 303)->parent_executable, "ollama");
  EXPECT_EQ(Find(*got, 300)->cmdline, "ollama serve");
  ASSERT_NE(Find(*got, 301), nullptr);
  EXPECT_EQ(Find(*got, 301)->executable, "claude");
  EXPECT_EQ(Find(*got, 301)->parent_executable, ".");

  const base::Context cancelled = base::Context::WithCancel(base::Context());
  cancelled.Cancel();
  // A context cancelled before the scan makes Scan fail instead of returning a partial list.
  EXPECT_FALSE(scanner->Scan(cancelled).ok());
  auto missing = NewProcScanner(proc.root() + "/nope")->Scan(base::Context());
  ASSERT_FALSE(missing.ok());
  // The error names the step and the path that could not be opened.
  EXPECT_EQ(missing.error().message(),
            "endpointprobe/linux: list pids: open " + proc.root() + "/nope: no such file or directory");
}

// A copy of sleep named like an AI tool, started with an AI tool's
// command line, is found in the real /proc.
TEST(ProcScannerTest, FindsARunningProcess) {
  sqlite::testing::TempDir dir;
  const std::string exe = dir.File("claude");
  fs::copy_file("/bin/sleep", exe);
  // Copy_file does not keep the execute bit the spawn needs.
  fs::permissions(exe, fs::perms::owner_all);
  std::string arg0 = "node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js --api-key sk-test";
  std::string arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  // Kills and reaps the child even when an ASSERT returns early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  auto scanner = NewProcScanner();
  const ProcessSnapshot* found = nullptr;
  std::vector<ProcessSnapshot> procs;
  // The exec may not have happened yet right after the spawn.
  for (int i = 0; i < 200 && !found; ++i) {
    auto got = scanner->Scan(base::Context());
    ASSERT_TRUE(got.ok()) << got.error().message();
    procs = std::move(*got);
    found = Find(procs, pid);
    // Before the exec the child still carries this test's executable name, so a hit under another
    // name counts as not found.
    if (!found || found->executable != "claude") {
      found = nullptr;
      usleep(10000);
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->cmdline, arg0 + " 30");
  EXPECT_EQ(found->ppid, ::getpid());
  // The parent is this test binary, seen by its base name.
  EXPECT_EQ(found->parent_executable, BaseName(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_GT(found->start_time, 0u);
  EXPECT_EQ(Find(procs, ::getpid()), nullptr);  // the test itself is no AI tool
}

}  // namespace
}  // namespace orvel::endpointprobe
