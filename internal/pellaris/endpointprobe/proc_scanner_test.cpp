#include "internal/pellaris/endpointprobe/proc_scanner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/pellaris/endpointprobe/test_util.h"
#include "internal/storage/sqlite/test_support.h"

extern char** environ;

namespace orvel::endpointprobe {
namespace {

namespace fs = std::filesystem;

const ProcessSnapshot* Find(const std::vector<ProcessSnapshot>& procs, int32_t pid) {
  for (const auto& p : procs)
    if (p.pid == pid) return &p;
  return nullptr;
}

using testing::ProcFixture;

TEST(ProcScannerTest, ReadsTheFolderAndKeepsOnlyAITools) {
  ProcFixture proc;
  using namespace std::string_literals;
  proc.Add(200, "Cursor", 1, 7000, "/opt/cursor/Cursor.EXE", "/opt/cursor/Cursor\0--no-sandbox\0"s);
  proc.Add(201, "sh", 200, 7100, "/bin/sh", "sh\0-c\0make\0"s);                       // child of Cursor
  proc.Add(300, "ollama", 0, 9, "", "ollama\0serve\0"s);                              // no exe link: the name
  proc.Add(303, "odd) (x", 300, 13, "", "npx\0mcp-server-git\0"s);                    // blanks and parentheses
  proc.Add(301, "claude", 4242, 10, "/usr/local/bin/claude (deleted)", "claude\0"s);  // parent not listed
  proc.Add(302, "bash", 1, 11, "/bin/bash", "bash\0-l\0"s);                           // not an AI tool
  proc.Add(401, "aider", 1, 12, "/usr/bin/aider", "");                                // ended: no cmdline
  fs::create_directories(proc.root() + "/400");                                       // ended: no stat
  fs::create_directories(proc.root() + "/self");
  std::ofstream(proc.root() + "/uptime") << "1 1\n";

  auto scanner = NewProcScanner(proc.root());
  EXPECT_EQ(scanner->HostOS(), "linux");
  auto got = scanner->Scan(base::Context());
  ASSERT_TRUE(got.ok()) << got.error().message();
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
  EXPECT_EQ(child->args, (std::vector<std::string>{"sh", "-c", "make"}));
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
  EXPECT_FALSE(scanner->Scan(cancelled).ok());
  auto missing = NewProcScanner(proc.root() + "/nope")->Scan(base::Context());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "endpointprobe/linux: list pids: open " + proc.root() + "/nope: no such file or directory");
}

// Names and command lines are bytes: each byte that is not UTF-8 becomes
// U+FFFD before a snapshot leaves the scanner (a report carrying one would
// be refused whole), and the cut of a long command line never splits a
// character.
TEST(ProcScannerTest, TextThatIsNotUTF8IsRepairedAndCutBetweenCharacters) {
  using namespace std::string_literals;
  ProcFixture proc;
  proc.Add(500, "aider", 1, 1, "/usr/bin/aider", "aider\0--file\0r\xe9sum\xe9.txt\0"s);
  proc.Add(501, "LM Studio", 1, 1, "/opt/LM Studio\xff", "lms\0"s);  // the executable's name
  proc.Add(502, "Cursor\xe9", 1, 1, "", "x\0"s);                     // no exe link: the command name
  proc.Add(503, "sh", 502, 1, "/bin/sh", "sh\0"s);                   // ... as its child's parent
  const std::string head = "claude ";
  std::string straddling = head + std::string(kMaxCmdlineBytes - 1 - head.size(), 'x');
  proc.Add(504, "claude", 1, 1, "/usr/bin/claude", straddling + "\xc3\xa9tail");  // é across the cap
  proc.Add(505, "claude", 1, 1, "/usr/bin/claude", head + std::string(kMaxCmdlineBytes, '\xff'));

  auto got = NewProcScanner(proc.root())->Scan(base::Context());
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct Want {
    int32_t pid;
    std::string executable;
    std::string cmdline;
    std::string parent;
  };
  const Want wants[] = {
      {500, "aider", "aider --file r\uFFFDsum\uFFFD.txt", "."},
      {501, "LM Studio\uFFFD", "lms", "."},
      {503, "sh", "sh", "Cursor\uFFFD"},
      {504, "claude", straddling, "."},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.pid);
    const ProcessSnapshot* p = Find(*got, w.pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->executable, w.executable);
    EXPECT_EQ(p->cmdline, w.cmdline);
    EXPECT_EQ(p->parent_executable, w.parent);
  }
  const ProcessSnapshot* replaced = Find(*got, 505);
  ASSERT_NE(replaced, nullptr);
  EXPECT_LE(replaced->cmdline.size(), kMaxCmdlineBytes);
  EXPECT_TRUE(replaced->cmdline.starts_with(head + "\uFFFD\uFFFD"));
  for (const ProcessSnapshot& p : *got) {
    SCOPED_TRACE(p.pid);
    for (const std::string* text : {&p.executable, &p.cmdline, &p.parent_executable}) {
      EXPECT_EQ(base::FirstInvalidUTF8(*text), std::string_view::npos) << base::Quote(*text);
    }
  }
}

// A command line longer than what is kept is masked whole before it is
// cut: a secret that straddles the cut leaves not even its first
// characters (a URL's password, whose end the cut removes; a token whose
// part before the cut is too short to have its shape). One read only in
// part loses the argument the reading stopped in.
TEST(ProcScannerTest, ALongCommandLineIsMaskedWholeBeforeItIsCut) {
  using namespace std::string_literals;
  ProcFixture proc;
  const std::string head = "claude\0"s;
  // The password starts 5 bytes before the cut, the token's run 12.
  const std::string url = "https://u:Q3MDTLxSvmQ3MDTLxSvm@db.orvel.example/x";
  const std::string url_filler(kMaxCmdlineBytes - head.size() - 1 - 10 - 5, 'x');
  proc.Add(600, "claude", 1, 1, "/usr/bin/claude", head + url_filler + "\0"s + url + "\0"s);
  const std::string token = "ghp_zqLXsvm0Q3MDTzqLXsvm0Q3MDTzqLXsvm0Q3";
  const std::string token_filler(kMaxCmdlineBytes - head.size() - 1 - 4 - 12, 'x');
  proc.Add(601, "claude", 1, 1, "/usr/bin/claude", head + token_filler + "\0"s + token + "\0--model\0m\0"s);
  // The password runs past the end of what is read: that argument goes.
  const std::string long_url = "https://u:" + std::string(kMaxReadCmdlineBytes, 'P') + "@db.orvel.example/x";
  proc.Add(602, "claude", 1, 1, "/usr/bin/claude", head + url_filler + "\0"s + long_url + "\0"s);
  // A value that begins before the cut and runs on past what is read (the
  // kept part and the look-ahead): none of it, its argument dropped.
  const std::string long_value(kMaxCmdlineBytes, 'S');
  const std::string value_filler(kMaxCmdlineBytes - head.size() - 30, 'x');
  proc.Add(604, "claude", 1, 1, "/usr/bin/claude",
           head + value_filler + "\0--token\0"s + long_value + "\0--model\0m\0"s);
  // A line with no NUL at all (a process that wrote its own title over its
  // arguments) is one argument: read in part, nothing of it is kept.
  const std::string title = "claude --token " + std::string(kMaxReadCmdlineBytes - 30, 'T') + " " + url;
  proc.Add(603, "claude", 1, 1, "/usr/bin/claude", title);

  auto got = NewProcScanner(proc.root())->Scan(base::Context());
  ASSERT_TRUE(got.ok()) << got.error().message();
  struct Want {
    int32_t pid;
    std::string kept_of_last;  // what is kept of the last argument: a beginning of this
    std::string secret;        // no part of which is left
  };
  const Want wants[] = {
      {600, "https://u:[REDACTED]@db.orvel.example/x", "Q3MDT"},
      {601, "[GITHUB_PAT_REDACTED]", "zqLXsvm0Q3MD"},
      {602, url_filler, "PPPPP"},
      {604, "--token", "SS"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.pid);
    const ProcessSnapshot* p = Find(*got, w.pid);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(p->cmdline.size(), kMaxCmdlineBytes);
    ASSERT_GE(p->args.size(), 2u);
    EXPECT_EQ(p->args[0], "claude");
    std::string joined;
    for (const std::string& a : p->args) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(p->cmdline, joined);
    EXPECT_TRUE(w.kept_of_last.starts_with(p->args.back())) << p->args.back();
    EXPECT_EQ(p->cmdline.find(w.secret), std::string::npos);
  }
  EXPECT_EQ(Find(*got, 602)->args.size(), 2u);
  ASSERT_NE(Find(*got, 603), nullptr);
  EXPECT_EQ(Find(*got, 603)->cmdline, "");
  EXPECT_TRUE(Find(*got, 603)->args.empty());
}

// A process that has ended is no AI tool at work, even while its parent has
// not reaped it: the fixture's zombie, then a real one.
TEST(ProcScannerTest, AProcessThatHasEndedIsSkipped) {
  using namespace std::string_literals;
  ProcFixture proc;
  // As the proc folder shows them: an empty command line, no exe link.
  const std::string empty = "\0"s;
  proc.Add(600, "claude", 1, 1, "", empty, 'Z');
  proc.Add(601, "aider", 1, 1, "", empty, 'X');
  // Its first thread has ended, three others run: still at work.
  proc.Add(602, "ollama", 1, 1, "", empty, 'Z', 4);
  auto got = NewProcScanner(proc.root())->Scan(base::Context());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].pid, 602);

  // A copy of true named like an AI tool, which exits at once and stays a
  // zombie until reaped below.
  sqlite::testing::TempDir dir;
  const std::string exe = dir.File("claude");
  fs::copy_file("/bin/true", exe);
  fs::permissions(exe, fs::perms::owner_all);
  std::string arg0 = "claude";
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() { ::waitpid(pid, nullptr, 0); }
  } reap{pid};
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  std::string stat;
  for (int i = 0; i < 6000 && stat.find("(claude) Z ") == std::string::npos; ++i) {
    usleep(10000);
    std::ifstream in(stat_path);
    std::getline(in, stat);
  }
  ASSERT_NE(stat.find("(claude) Z "), std::string::npos) << stat;
  auto live = NewProcScanner()->Scan(base::Context());
  ASSERT_TRUE(live.ok()) << live.error().message();
  EXPECT_EQ(Find(*live, pid), nullptr);
}

// A copy of sleep named like an AI tool, started with an AI tool's
// command line, is found in the real /proc.
TEST(ProcScannerTest, FindsARunningProcess) {
  sqlite::testing::TempDir dir;
  const std::string exe = dir.File("claude");
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  std::string arg0 = "node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js --api-key sk-test";
  std::string arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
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
    if (!found || found->executable != "claude") {
      found = nullptr;
      usleep(10000);
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->cmdline, arg0 + " 30");
  EXPECT_EQ(found->ppid, ::getpid());
  EXPECT_EQ(found->parent_executable, BaseName(fs::read_symlink("/proc/self/exe").string()));
  EXPECT_GT(found->start_time, 0u);
  EXPECT_EQ(Find(procs, ::getpid()), nullptr);  // the test itself is no AI tool
}

}  // namespace
}  // namespace orvel::endpointprobe
