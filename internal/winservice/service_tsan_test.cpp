// The signal thread against the thread that runs the service. Signals are
// sent to this whole process: every test here makes its watch before any
// other thread exists, as the watch requires.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/storage/sqlite/test_support.h"
#include "internal/winservice/service.h"
#include "internal/winservice/signal.h"
#include "internal/winservice/test_util.h"

namespace orvel::winservice {
namespace {

// Polls `done` every 5 ms for at most 1000 rounds, about five seconds, then checks once more so
// that a condition which came true during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(SignalWatchTest, EveryArrivalRunsTheCallbackUntilTheWatchEnds) {
  sigset_t before;
  // The mask is read before the watch exists so that the check after the block proves the
  // destructor restored it, not merely that SIGUSR1 was never blocked.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_FALSE(sigismember(&before, SIGUSR1));
  std::atomic<int> seen{0};
  {
    // The callback runs on the watch's own thread, which is why the count it bumps is atomic.
    SignalWatch watch({SIGUSR1}, [&](int sig) {
      EXPECT_EQ(sig, SIGUSR1);
      seen.fetch_add(1);
    });
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    // Each signal is sent only after the previous one was counted: a second SIGUSR1 sent while the
    // first is still pending merges with it, and the count could then stay below three.
    for (int want = 1; want <= 3; ++want) {
      ::kill(::getpid(), SIGUSR1);
      ASSERT_TRUE(WaitUntil([&] { return seen.load() == want; })) << "arrival " << want;
    }
  }
  // By here the watch's destructor has joined its thread, so no callback can still be running and
  // the mask read now is the restored one.
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_FALSE(sigismember(&after, SIGUSR1)) << "the mask is given back";
  EXPECT_EQ(seen.load(), 3);
}

// Reports start pending and running, then stops at the first request.
class TestService final : public Handler {
 public:
  // Sends SIGTERM to its own process after reporting running; the test expects Run to turn that
  // signal into the stop request popped below.
  uint32_t Execute(std::span<const std::string>, Requests& requests, StatusReporter& status) override {
    status.Report({.state = State::kStartPending});
    status.Report({.state = State::kRunning, .accepts = kAcceptStopOrShutdown});
    ::kill(::getpid(), SIGTERM);
    // The 20-second limit ends the test instead of hanging when no request comes; the 99 returned
    // then differs from the 3 the tests expect.
    base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(20));
    if (auto req = requests.Pop(ctx)) {
      // The request carries the status last reported, which the test compares with the running
      // status.
      stop_carried = req->current;
      stop_cmd = req->cmd;
      status.Report({.state = State::kStopPending});
      // This exit code reappears in the manager's last message as "exit code 3" and
      // "EXIT_STATUS=3".
      return 3;
    }
    return 99;
  }
  Status stop_carried;
  uint32_t stop_cmd = 0;
};

TEST(ServiceRunTest, TerminateSignalIsAStopAndStatesReachTheManager) {
  sqlite::testing::TempDir dir;
  testing::NotifyListener manager(dir.File("notify"));
  ASSERT_TRUE(manager.ok());
  TestService service;
  // NOTIFY_SOCKET reaches Run through a map given to it, not through the process environment.
  auto code = winservice::Run("OrvelPellaris", service, base::MapEnv({{"NOTIFY_SOCKET", manager.path()}}));
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 3u);
  EXPECT_EQ(service.stop_cmd, kCmdStop);
  EXPECT_EQ(service.stop_carried, (Status{.state = State::kRunning, .accepts = kAcceptStopOrShutdown}));
  std::vector<std::string> got;
  while (auto msg = manager.Next(std::chrono::milliseconds(200))) got.push_back(*msg);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "STATUS=OrvelPellaris: start pending",
                     "READY=1\nSTATUS=OrvelPellaris: running",
                     "STOPPING=1\nSTATUS=OrvelPellaris: stop pending",
                     "STATUS=OrvelPellaris: stopped, exit code 3\nEXIT_STATUS=3",
                 }));
}

TEST(ServiceRunTest, AManagerThatWentAwayDoesNotStopTheService) {
  sqlite::testing::TempDir dir;
  TestService service;
  // The socket path names nothing: every status is dropped, the service runs.
  auto code = winservice::Run("OrvelPellaris", service, base::MapEnv({{"NOTIFY_SOCKET", dir.File("gone")}}));
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 3u);
}

}  // namespace
}  // namespace orvel::winservice
