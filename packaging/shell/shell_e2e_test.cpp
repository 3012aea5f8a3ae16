// The shell as a user meets it: the daemon on loopback (orvel-desktop), the
// shell's window on a display of its own, and its tray icon read and clicked
// over the session bus the way a desktop's panel does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "packaging/shell/icons.h"
#include "packaging/shell/shell_process.h"
#include "packaging/shell/status.h"
#include "packaging/shell/tray_host.h"

namespace orvel::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DaemonProcess;
using testing::MenuEntry;
using testing::ShellProcess;
using testing::TrayHost;
using testing::TrayItem;

// The console's page title.
constexpr char kConsoleTitle[] = "Orvel Pellaris Console";

constexpr PollerTiming kQuick{.start_wait = 3000ms, .start_retry = 100ms, .interval = 300ms};

// Shown with the console loaded.
bool Shown(const json& s) { return s["visible"] == true && s["loading"] == false && s["page_title"] == kConsoleTitle; }

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto daemon = DaemonProcess::Start();
    ASSERT_TRUE(daemon.ok()) << daemon.error().message();
    daemon_ = std::move(*daemon);
  }

  void StartShell(PollerTiming timing = kQuick) {
    auto shell = ShellProcess::StartDriver(daemon_->base_url(), timing);
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    shell_ = std::move(*shell);
  }

  // Starts the tray host once the shell's indicator is on the bus (see
  // TrayHost::AwaitIndicator), and waits for its icon to register.
  void AwaitIcon() {
    auto on_bus = TrayHost::AwaitIndicator(shell_->pid(), 120s);
    ASSERT_TRUE(on_bus.ok()) << on_bus.error().message() << "\n" << shell_->LogTail();
    auto host = TrayHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    auto item = host_->AwaitItem(120s);
    ASSERT_TRUE(item.ok()) << item.error().message() << "\n" << shell_->LogTail();
    item_ = *item;
  }

  std::vector<MenuEntry> Menu() {
    auto menu = host_->Menu(item_);
    EXPECT_TRUE(menu.ok()) << menu.error().message();
    return menu.ok() ? *menu : std::vector<MenuEntry>{};
  }

  void Choose(const std::string& label) {
    for (const auto& entry : Menu()) {
      if (entry.label == label) {
        auto st = host_->Click(item_, entry.id);
        ASSERT_TRUE(st.ok()) << st.error().message();
        return;
      }
    }
    FAIL() << "no menu entry " << label;
  }

  // Waits until the status line reads `text`; what it reads then.
  std::string AwaitStatus(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::string now;
    for (;;) {
      auto menu = Menu();
      now = menu.empty() ? "" : menu[0].label;
      if (now == text || std::chrono::steady_clock::now() >= until) return now;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::unique_ptr<TrayHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<ShellProcess> shell_;
  TrayItem item_;
};

TEST_F(ShellE2E, ShowsTheConsoleOnceTheDaemonIsHealthy) {
  ASSERT_NO_FATAL_FAILURE(StartShell());
  ASSERT_NO_FATAL_FAILURE(AwaitIcon());
  json state = shell_->AwaitState(Shown);
  ASSERT_TRUE(Shown(state)) << state.dump() << shell_->LogTail();
  EXPECT_EQ(state["focused"], true);
  EXPECT_EQ(state["title"], "Orvel");
  EXPECT_EQ(state["uri"], daemon_->base_url() + "/");
  EXPECT_EQ(state["width"], 1280);
  EXPECT_EQ(state["height"], 800);
  EXPECT_EQ(AwaitStatus(kStatusConnected), kStatusConnected);

  // The menu as the desktop's panel reads it.
  auto menu = Menu();
  ASSERT_EQ(menu.size(), 5u);
  struct Want {
    const char* type;
    std::string_view label;
    bool enabled;
    const char* shortcut;
  } want[] = {{"", kStatusConnected, false, ""},
              {"separator", "", true, ""},
              {"", "Open Console", true, "Control+o"},
              {"separator", "", true, ""},
              {"", "Quit Orvel", true, "Control+q"}};
  for (size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].type, want[i].type);
    EXPECT_EQ(menu[i].label, want[i].label);
    EXPECT_EQ(menu[i].enabled, want[i].enabled);
    EXPECT_TRUE(menu[i].visible);
    EXPECT_EQ(menu[i].shortcut, want[i].shortcut);
  }

  // The icon is the tray image, written where the panel can read it.
  auto icon = host_->IconName(item_);
  ASSERT_TRUE(icon.ok()) << icon.error().message();
  std::ifstream in(*icon, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tray_png = IconFile("icons/tray-icon.png");
  EXPECT_EQ(bytes, tray_png);

  // A picture of the window, kept for people to look at.
  const char* artifacts = std::getenv("ORVEL_SHELL_ARTIFACTS");
  ASSERT_NE(artifacts, nullptr);
  std::filesystem::create_directories(artifacts);
  std::string picture = std::string(artifacts) + "/shell-window.png";
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    answer = shell_->Command("snapshot " + picture).value_or("no answer");
    if (answer != "blank") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(answer, "ok");
  std::printf("the window: %s\n", picture.c_str());
}

TEST_F(ShellE2E, ClosingHidesTheWindowAndOpenConsoleBringsBackTheSamePage) {
  ASSERT_NO_FATAL_FAILURE(StartShell());
  ASSERT_NO_FATAL_FAILURE(AwaitIcon());
  ASSERT_TRUE(Shown(shell_->AwaitState(Shown)));
  ASSERT_TRUE(shell_->Command("close").ok());
  json state = shell_->AwaitState([](const json& s) { return s["visible"] == false; });
  EXPECT_EQ(state["visible"], false) << "a close only hides the window";

  Choose("Open Console");
  state = shell_->AwaitState([](const json& s) { return s["visible"] == true && s["focused"] == true; });
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["focused"], true);
  EXPECT_EQ(state["uri"], daemon_->base_url() + "/");
  EXPECT_EQ(state["page_title"], kConsoleTitle);
  EXPECT_EQ(state["commits"], 1) << "the page was loaded once, not again";

  // The icon's secondary activation (a middle click) opens the console too.
  ASSERT_TRUE(shell_->Command("close").ok());
  ASSERT_EQ(shell_->AwaitState([](const json& s) { return s["visible"] == false; })["visible"], false);
  ASSERT_TRUE(host_->SecondaryActivate(item_).ok());
  EXPECT_EQ(shell_->AwaitState([](const json& s) { return s["visible"] == true; })["visible"], true);
}

TEST_F(ShellE2E, TheStatusLineFollowsTheDaemonDownAndBack) {
  ASSERT_NO_FATAL_FAILURE(StartShell());
  ASSERT_NO_FATAL_FAILURE(AwaitIcon());
  ASSERT_TRUE(Shown(shell_->AwaitState(Shown)));
  ASSERT_EQ(AwaitStatus(kStatusConnected), kStatusConnected);
  daemon_->Stop();
  EXPECT_EQ(AwaitStatus(kStatusOffline), kStatusOffline);
  auto restarted = daemon_->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_EQ(AwaitStatus(kStatusConnected), kStatusConnected);
  EXPECT_EQ(shell_->State().value_or(json{})["commits"], 1) << "the shell does not reload a console that loaded";
}

TEST_F(ShellE2E, ADaemonThatComesUpLateGetsTheConsoleLoaded) {
  daemon_->Stop();
  ASSERT_NO_FATAL_FAILURE(StartShell({.start_wait = 2500ms, .start_retry = 100ms, .interval = 300ms}));
  // Hidden through the start phase (its first answer comes as soon as the
  // shell is set up), then shown with the web view's error page.
  EXPECT_EQ(shell_->AwaitState([](const json&) { return true; })["visible"], false);
  ASSERT_NO_FATAL_FAILURE(AwaitIcon());
  json state = shell_->AwaitState([](const json& s) { return s["visible"] == true && s["load_failed"] == true; });
  EXPECT_EQ(state["visible"], true) << state.dump();
  EXPECT_EQ(state["load_failed"], true);
  EXPECT_EQ(state["commits"], 0);
  // A daemon that does not answer reads "offline" (not "checking" for good).
  EXPECT_EQ(AwaitStatus(kStatusOffline), kStatusOffline);

  auto restarted = daemon_->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  EXPECT_EQ(AwaitStatus(kStatusConnected), kStatusConnected);
  state = shell_->AwaitState(Shown);
  EXPECT_EQ(state["page_title"], kConsoleTitle) << state.dump();
  EXPECT_EQ(state["load_failed"], false);
  EXPECT_EQ(state["uri"], daemon_->base_url() + "/");
  EXPECT_EQ(state["commits"], 1) << "the console, once";
}

TEST_F(ShellE2E, QuitOrvelEndsTheProgramWithStatusZero) {
  auto shell = ShellProcess::StartShipped();
  ASSERT_TRUE(shell.ok()) << shell.error().message();
  shell_ = std::move(*shell);
  ASSERT_NO_FATAL_FAILURE(AwaitIcon());
  Choose("Quit Orvel");
  auto status = shell_->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the shell still runs\n" << shell_->LogTail();
  EXPECT_EQ(*status, 0) << shell_->LogTail();
}

}  // namespace
}  // namespace orvel::shell
