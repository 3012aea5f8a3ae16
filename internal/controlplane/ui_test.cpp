// The dashboard page at "/ui/" in a real browser: headless Chromium loads
// it from the control plane over a database the demo scenarios filled, runs
// its script, and the document it leaves shows the overview's counts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/controlplane/handlers_test_util.h"
#include "internal/demo/test_util.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

// Runs `argv` with its standard output in `out_path`; the exit status, or
// -1 when it did not end within `limit` (it is killed then).
int RunCapturingOutput(const std::vector<std::string>& argv, const std::string& out_path, base::Duration limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    if (out < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(null, 2);
    close_range(3, ~0U, 0);  // the test's own sockets stay with the test
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UIPageTest : public testing::RestTest {
 protected:
  // The document after the page's script has run (its requests answered).
  std::string RenderedDOM(const std::string& path) {
    const std::string out = browser_dir_.path() + "/dom.html";
    const int status = RunCapturingOutput({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--user-data-dir=" + browser_dir_.path() + "/profile",
                                           "--virtual-time-budget=10000", "--dump-dom", http_->url(path)},
                                          out, 120s);
    EXPECT_EQ(status, 0) << "chromium did not end well";
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The text of the element with this id (one without child elements).
  static std::string TextOf(const std::string& dom, const std::string& id) {
    std::string text;
    if (!RE2::PartialMatch(dom, "id=\"" + id + "\"[^>]*>([^<]*)<", &text)) return "<missing>";
    return text;
  }

  sqlite::testing::TempDir browser_dir_;
};

TEST_F(UIPageTest, TheOverviewShowsTheCountsInChromium) {
  ASSERT_EQ(access(kChromium, X_OK), 0) << "chromium is missing: run scripts/install-deps.sh";
  {
    // Two scenarios played to their end leave sessions, calls, detections,
    // approvals and audit rows.
    base::ManualClock clock(clock_.Now());
    demo::testing::FakeSleeper sleeper(&clock);
    auto runner = demo::NewRunner(&db_->Pool(), {.clock = &clock, .sleeper = &sleeper});
    for (const char* id : {"injected", "approved"}) {
      ASSERT_TRUE(runner->Start(base::Context(), id).ok());
      ASSERT_TRUE(demo::testing::WaitForState(*runner, id, demo::kStateCompleted)) << id;
    }
  }
  Start();

  // What the page reads, as the daemon answers it now.
  auto summary = Call("GET", "/api/v1/dashboard/summary");
  auto detections = Call("GET", "/api/v1/detections?limit=8");
  const std::string dom = RenderedDOM("/ui/");
  ASSERT_NE(dom.find("<title>TARNIX Dashboard</title>"), std::string::npos) << dom.substr(0, 400);
  EXPECT_NE(dom.find("class=\"nav-item active\" data-page=\"overview\""), std::string::npos);
  EXPECT_NE(dom.find("class=\"page active\" id=\"page-overview\""), std::string::npos);

  for (const char* key : {"active_sessions", "detections_24h", "pending_approvals", "server_count"}) {
    SCOPED_TRACE(key);
    std::string want = "-";  // a failed summary leaves every card at "-"
    if (summary.status == 200) {
      const base::Json v = Body(summary)[key];
      ASSERT_TRUE(v.is_number()) << summary.body;
      want = v.dump();
    }
    EXPECT_EQ(TextOf(dom, "c-" + std::string(key)), want);
  }

  // The recent detections: at most eight rows, or the empty text.
  const size_t open = dom.find("id=\"overview-detections\"");
  ASSERT_NE(open, std::string::npos);
  const std::string recent = dom.substr(open, dom.find("</section>", open) - open);
  size_t rows = 0;
  for (size_t at = recent.find("<tbody>");
       at != std::string::npos && (at = recent.find("<tr>", at + 1)) != std::string::npos;) {
    ++rows;
  }
  const size_t want_rows = detections.status == 200 ? std::min<size_t>(Body(detections)["detections"].size(), 8) : 0;
  EXPECT_EQ(rows, want_rows) << recent;
  if (want_rows == 0) {
    EXPECT_NE(recent.find("No detections."), std::string::npos) << recent;
  }
}

}  // namespace
}  // namespace orvel::controlplane
