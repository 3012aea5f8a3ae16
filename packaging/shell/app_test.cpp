/*
 * Checks the shell's command line and URL rules against tables of expected results, comparing
 * output by prefix and error messages in full. The last test spawns the built binary with "-h" and
 * an environment holding only PATH, reads its standard output and error through one pipe, and
 * checks that it exits 0 with the usage and never reaches the display.
 */
#include "packaging/shell/app.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::shell {
namespace {

TEST(CommandLineTest, HelpAloneIsAnsweredAndEveryOtherArgumentRefused) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
    std::string want_out_start;
    std::string want_err_start;
  };
  // For the empty case the expected prefixes are empty, which any output starts with; the point
  // there is that nothing is answered.
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"-h"}, 0, "Usage: orvel\n", ""},
      {{"-help"}, 0, "Usage: orvel\n", ""},
      {{"--help"}, 0, "Usage: orvel\n", ""},
      {{"--url", "http://x"}, 2, "", "orvel: unknown argument \"--url\"\nUsage: orvel\n"},
      {{"console"}, 2, "", "orvel: unknown argument \"console\"\nUsage: orvel\n"},
      {{"\x1b[2J"}, 2, "", "orvel: unknown argument \"\\x1b[2J\"\nUsage: orvel\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    std::ostringstream out, err;
    EXPECT_EQ(CommandLine(c.args, out, err), c.want);
    EXPECT_TRUE(out.str().starts_with(c.want_out_start)) << out.str();
    EXPECT_TRUE(err.str().starts_with(c.want_err_start)) << err.str();
    if (c.want == 0) {
      // The usage must name the fixed daemon URL.
      EXPECT_NE(out.str().find("http://127.0.0.1:3000"), std::string::npos);
      EXPECT_TRUE(err.str().empty());
    }
  }
}

// The daemon's address, read as the daemon reads its own flags: a port
// that would wrap around to another is refused, not dialled.
TEST(CommandLineTest, TheDaemonURLIsReadAsTheDaemonReadsItsAddress) {
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  };
  // Port 84536 taken modulo 65536 would be 19000, another port; the expected message shows it is
  // refused instead.
  const Case cases[] = {
      {std::string(kOrvelHttp), ""},
      {"http://[::1]:65535", ""},
      {"http://localhost:3000", ""},
      {"http://127.0.0.1:84536",
       R"(daemon URL "http://127.0.0.1:84536" is not valid: port 84536 is out of range (1 to 65535))"},
      {"http://127.0.0.1:http", R"(daemon URL "http://127.0.0.1:http" is not valid: port "http" is not a number)"},
      {"http://127.0.0.1", R"(daemon URL "http://127.0.0.1" is not valid: missing port)"},
      {"http://:3000", R"(daemon URL "http://:3000" is not valid: a host is required)"},
      {"http://127.0.0.1:0", R"(daemon URL "http://127.0.0.1:0" is not valid: port 0 is out of range (1 to 65535))"},
      {"http://127.0.0.1:3000/",
       R"(daemon URL "http://127.0.0.1:3000/" is not valid: nothing may follow the host and port)"},
      {"https://127.0.0.1:3000",
       R"(daemon URL "https://127.0.0.1:3000" is not valid: it does not begin with "http://")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = CheckDaemonURL(c.url);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
}

// The program answers -h on a machine without any display (a server, a
// shell over ssh).
TEST(CommandLineTest, TheProgramPrintsItsUsageWithoutADisplay) {
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error both go into the one pipe, so the usage and any display error are
  // read together.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string arg0 = "orvel", arg1 = "-h", path = "PATH=/usr/bin:/bin";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* envp[] = {path.data(), nullptr};  // no DISPLAY, no WAYLAND_DISPLAY
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, ORVEL_SHELL_BIN, &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  char buf[4096];
  // Reads until end of file or a read error.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_TRUE(output.starts_with("Usage: orvel\n")) << output;
  // Shows that help is answered before GTK looks for a display.
  EXPECT_EQ(output.find("cannot open the display"), std::string::npos) << output;
}

}  // namespace
}  // namespace orvel::shell
