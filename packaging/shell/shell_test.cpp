/*
 * Tests Shell against a fake window and a fake status line that record each call, so the tests
 * compare call sequences instead of driving GTK. The status texts are pinned to exact bytes and
 * lengths, and the status line is checked over sequences of poll results. The start phase, the
 * polls and the menu choices are checked for the window calls they cause, and quits are counted
 * through the callback given to Shell.
 */
#include "packaging/shell/shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::shell {
namespace {

using Calls = std::vector<std::string>;

struct FakeWindow final : Window {
  void Show() override { calls.push_back("show"); }
  void Hide() override { calls.push_back("hide"); }
  void Unminimize() override { calls.push_back("unminimize"); }
  void Focus() override { calls.push_back("focus"); }
  void RetryFailedLoad() override { calls.push_back("retry"); }
  Calls calls;
};

struct FakeStatus final : StatusDisplay {
  void SetStatusText(std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

struct ShellTest : ::testing::Test {
  FakeWindow window;
  FakeStatus status;
  int quits = 0;
  // Declared after window, status and quits, so all three exist when Shell is built from them.
  Shell shell{window, status, [this] { ++quits; }};
};

TEST(StatusTexts, AreTheExactBytes) {
  EXPECT_EQ(kStatusChecking, "\xE2\x97\x8B Daemon: checking\xE2\x80\xA6");
  EXPECT_EQ(kStatusConnected, "\xE2\x97\x8F Daemon: connected");
  EXPECT_EQ(kStatusOffline, "\xE2\x97\x8B Daemon: offline");
  // Sizes are in bytes, so each multibyte character counts by its encoded length.
  EXPECT_EQ(kStatusChecking.size(), 23u);
  EXPECT_EQ(kStatusConnected.size(), 21u);
  EXPECT_EQ(kStatusOffline.size(), 19u);
}

TEST(Shell, TheStatusLineFollowsThePollsAndIsWrittenOnlyOnAChange) {
  const std::string up(kStatusConnected), down(kStatusOffline);
  struct Case {
    const char* name;
    std::vector<bool> polls;
    std::vector<std::string> written;
  } cases[] = {
      {"up, stays up", {true, true, true}, {up}},
      {"down, goes, comes back", {true, false, false, true, true}, {up, down, up}},
      // The first answer replaces "checking" whatever it is, so a daemon
      // that never answers reads "offline".
      {"never up", {false, false}, {down}},
      {"down first, then up", {false, true}, {down, up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w;
    FakeStatus s;
    // A fresh Shell for each case, so every case starts at "checking" with nothing written.
    Shell fresh(w, s, [] {});
    // Only changes are written: for {true, false, false, true, true}, up is written at the first
    // poll, down at the second and up again at the fourth.
    for (bool healthy : c.polls) fresh.OnPolled(healthy);
    EXPECT_EQ(s.texts, c.written);
  }
}

// An unhealthy poll leaves the window alone, and each healthy one asks it to retry.
TEST_F(ShellTest, AHealthyAnswerRetriesAFailedLoadOfTheConsole) {
  shell.OnPolled(false);
  EXPECT_EQ(window.calls, Calls{});
  shell.OnPolled(true);
  shell.OnPolled(true);
  EXPECT_EQ(window.calls, (Calls{"retry", "retry"}));  // the window retries only a failed load
}

TEST_F(ShellTest, TheEndOfTheStartPhaseShowsAndFocusesTheWindow) {
  shell.OnStartPhaseEnded(false);
  EXPECT_EQ(window.calls, (Calls{"show", "focus"}));
  window.calls.clear();
  shell.OnStartPhaseEnded(true);
  EXPECT_EQ(window.calls, (Calls{"retry", "show", "focus"}));  // the console first, so its error page is not shown
  EXPECT_TRUE(status.texts.empty());                           // the status line waits for the poll loop
}

TEST_F(ShellTest, MenuEntries) {
  shell.OnMenu("open_console");
  EXPECT_EQ(window.calls, (Calls{"show", "unminimize", "focus"}));
  EXPECT_EQ(quits, 0);
  window.calls.clear();
  // "status" and unknown ids touch nothing; only "quit" reaches the quit callback.
  shell.OnMenu("status");
  shell.OnMenu("something else");
  EXPECT_EQ(window.calls, Calls{});
  EXPECT_EQ(quits, 0);
  shell.OnMenu("quit");
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace orvel::shell
