/*
 * Tests HttpHealthCheck against a loopback test daemon whose answer for each path a test sets:
 * statuses at the 2xx edges, redirects, a slow answer, no listener, and cancellation. Each test
 * also times the check, so a check that ignores its time-out or its context fails on time as well
 * as on result.
 */
#include "packaging/shell/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/testservers/servers.h"
#include "packaging/shell/test_daemon.h"

namespace orvel::shell {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TestDaemon;

std::unique_ptr<TestDaemon> Serve() {
  auto daemon = TestDaemon::Start();
  EXPECT_TRUE(daemon.ok()) << daemon.error().message();
  return std::move(*daemon);
}

TEST(HttpHealthCheck, AnswersAgainstALoopbackDaemon) {
  auto daemon = Serve();
  // Fixed redirect targets: /moved answers 200, and /loop redirects to itself, so following it
  // never reaches a final answer.
  daemon->Set("/moved", {.status = 200, .body = "ok"});
  daemon->Set("/loop", {.status = 302, .location = "/loop"});
  struct Case {
    const char* name;
    Answer answer;
    bool healthy;
  } cases[] = {
      {"200", {.status = 200, .body = "ok"}, true},
      {"204", {.status = 204}, true},
      {"299", {.status = 299}, true},
      {"300", {.status = 300}, false},
      {"500", {.status = 500, .body = "boom"}, false},
      {"503", {.status = 503}, false},
      {"404", {.status = 404}, false},
      {"redirected to a healthy answer", {.status = 301, .location = "/moved"}, true},
      {"redirected in a loop", {.status = 302, .location = "/loop"}, false},
      {"redirect without a target", {.status = 302, .body = "nowhere"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon->Set("/healthz", c.answer);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpHealthCheck(daemon->base_url()).Check(base::Context()), c.healthy);
    // Every case, the unhealthy ones too, must end well inside the 2 s time-out, so none is
    // decided by timing out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(HttpHealthCheck, ASlowAnswerIsUnhealthyAfterTheTimeOut) {
  auto daemon = Serve();
  // The 3 s delay outlasts kTimeout, so the check must give up near 2 s rather than wait for the
  // answer.
  daemon->Set("/healthz", {.status = 200, .delay = 3s});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpHealthCheck(daemon->base_url()).Check(base::Context()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2900ms);
}

TEST(HttpHealthCheck, NoDaemonIsUnhealthyAtOnce) {
  // Nothing listens on a free port, so the refused connection must fail fast, not at the time-out.
  auto port = testservers::FreePort();
  ASSERT_TRUE(port.ok());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpHealthCheck("http://127.0.0.1:" + std::to_string(*port)).Check(base::Context()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpHealthCheck, CancellingEndsACheckInFlight) {
  auto daemon = Serve();
  daemon->Set("/healthz", {.status = 200, .delay = 10s});
  auto ctx = base::Context::WithCancel(base::Context());
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // Cancelling at 200 ms must end the check well before its 2 s time-out, hence the 1500 ms bound.
  EXPECT_FALSE(HttpHealthCheck(daemon->base_url()).Check(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  cancel.join();
}

}  // namespace
}  // namespace orvel::shell
