// The service handler of a program against its routine on a task of its
// own, driven directly with control requests (the ones the service manager
// on this platform never sends included).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/winservice/program.h"

namespace orvel::winservice {
namespace {

// Keeps every reported status under a mutex, so reading through seen(), which returns a copy,
// never races with Report.
class RecordingReporter final : public StatusReporter {
 public:
  void Report(const Status& status) override {
    std::lock_guard lock(mu_);
    seen_.push_back(status);
  }
  std::vector<Status> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Status> seen_;
};

// The three statuses Execute reports, in that order. kRunning is also each pushed request's
// `current`, so an interrogate re-reports kRunning.
const Status kStartPending{.state = State::kStartPending};
const Status kRunning{.state = State::kRunning, .accepts = kAcceptStopOrShutdown};
const Status kStopPending{.state = State::kStopPending};

// A routine that runs until its context ends, then returns `at_stop`.
struct FakeRoutine {
  base::Status at_stop;
  // Atomic because the routine's thread sets it and the test reads it after Execute returns.
  std::atomic<bool> stopped{false};
  base::Status operator()(const base::Context& ctx) {
    ctx.Wait();
    stopped = true;
    return at_stop;
  }
};

// The agent's policy: a routine that returns by itself is a crash.
const Program kProgram{.name = "orvel-x",
                       .service = "OrvelX",
                       .on_return = [](const base::Status& st, const base::Logger& log) -> uint32_t {
                         log.Error("orvel-x: daemon exited; reporting service crash",
                                   {{"error", st.ok() ? std::string() : st.error().message()}});
                         return 1;
                       }};

TEST(ProgramServiceTest, StopAndShutdownRequests) {
  struct Case {
    std::string name;
    std::vector<uint32_t> cmds;
    base::Status at_stop;
    std::vector<Status> want;
    std::vector<std::string> warned;
  };
  // All commands are pushed before Execute starts, and each case ends with a stop or shutdown, so
  // the exit code is always 0. Code 2 is not a Cmd value: it reaches the default branch and is
  // logged with "cmd" "2".
  const Case cases[] = {
      {"stop", {kCmdStop}, {}, {kStartPending, kRunning, kStopPending}, {}},
      {"shutdown", {kCmdShutdown}, {}, {kStartPending, kRunning, kStopPending}, {}},
      {"interrogate first", {kCmdInterrogate, kCmdStop}, {}, {kStartPending, kRunning, kRunning, kStopPending}, {}},
      {"pause is not understood", {2, kCmdStop}, {}, {kStartPending, kRunning, kStopPending}, {"2"}},
      {"a failure during a requested stop is not reported",
       {kCmdStop},
       base::Error::New("boom"),
       {kStartPending, kRunning, kStopPending},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<base::CapturingSink>();
    // A fresh routine for each case. The lambda refers to it because FakeRoutine holds an atomic
    // and cannot be copied into a std::function.
    FakeRoutine routine{.at_stop = c.at_stop};
    ProgramService service(
        kProgram, [&](const base::Context& ctx) { return routine(ctx); }, base::Logger(log));
    // Capacity 8 leaves room for the at most two commands a case pushes.
    Requests requests(8);
    RecordingReporter reporter;
    for (uint32_t cmd : c.cmds) requests.TryPush(ChangeRequest{.cmd = cmd, .current = kRunning});
    EXPECT_EQ(service.Execute({}, requests, reporter), 0u);
    EXPECT_TRUE(routine.stopped) << "the routine was stopped and waited for";
    EXPECT_EQ(reporter.seen(), c.want);
    EXPECT_TRUE(log->Find("orvel-x: reported SERVICE_RUNNING to SCM"));
    auto stop = log->Find("orvel-x: SCM requested stop");
    ASSERT_TRUE(stop);
    // The stop record carries the last command: "1" for stop, "5" for shutdown.
    EXPECT_EQ(stop->Find("cmd")->Text(), std::to_string(c.cmds.back()));
    std::vector<std::string> warned;
    for (const auto& r : log->records()) {
      if (r.message == "orvel-x: unexpected SCM ChangeRequest") warned.push_back(r.Find("cmd")->Text());
    }
    EXPECT_EQ(warned, c.warned);
    // The crash policy does not run on a requested stop, even when the routine fails.
    EXPECT_FALSE(log->Find("orvel-x: daemon exited; reporting service crash"));
  }
}

TEST(ProgramServiceTest, ARoutineThatEndsByItselfStopsTheService) {
  struct Case {
    std::string name;
    std::function<uint32_t(const base::Status&, const base::Logger&)> on_return;
    base::Status result;
    uint32_t want;
  };
  // on_return decides the code when the routine returns on its own. The crash policy gives 1 even
  // after a clean end; with no policy, a failed result gives 1 and an ok one gives 0.
  const Case cases[] = {
      {"crash policy, failed", kProgram.on_return, base::Error::New("config: config: read \"x\": missing"), 1},
      {"crash policy, ended cleanly", kProgram.on_return, {}, 1},
      {"no policy, failed", nullptr, base::Error::New("boom"), 1},
      {"no policy, ended cleanly", nullptr, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<base::CapturingSink>();
    Program program = kProgram;
    program.on_return = c.on_return;
    // The routine returns at once without waiting on its context, so `ended` is cancelled while
    // the queue is still empty.
    ProgramService service(
        program, [&](const base::Context&) { return c.result; }, base::Logger(log));
    Requests requests(8);
    RecordingReporter reporter;
    EXPECT_EQ(service.Execute({}, requests, reporter), c.want);
    // No stop pending is reported, since no stop was requested.
    EXPECT_EQ(reporter.seen(), (std::vector<Status>{kStartPending, kRunning})) << "straight on to stopped";
    auto crash = log->Find("orvel-x: daemon exited; reporting service crash");
    EXPECT_EQ(crash.has_value(), c.on_return != nullptr);
    if (crash) {
      EXPECT_EQ(crash->level, base::LogLevel::kError);
      EXPECT_EQ(crash->Find("error")->Text(), c.result.ok() ? "" : c.result.error().message());
    }
  }
}

// IsService rejects the relative socket before any service setup, and RunProgram adds "orvel-x:
// detect svc context" in front of the error.
TEST(RunProgramTest, ABadNotifySocketIsADetectionError) {
  auto code = RunProgram(
      kProgram, [](const base::Context&) { return base::Status(); }, base::Logger(),
      base::MapEnv({{"NOTIFY_SOCKET", "relative"}}));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(
      code.error().message(),
      "orvel-x: detect svc context: winservice: NOTIFY_SOCKET \"relative\" is not an absolute path or an abstract "
      "name");
}

}  // namespace
}  // namespace orvel::winservice
