// The shell and the daemon as child processes of a test.
//
// The shell: `orvel` itself, or the test driver (driver_main.cpp) with a
// daemon's address, a quick poller and a control socket. Its folders for
// browsing data, caches and the tray image are in its own temporary folder.
//
//   auto shell = ShellProcess::StartDriver(daemon->base_url(), {.start_wait = 2s});
//   auto state = (*shell)->State();           // {"visible": true, "uri": ..., ...}
//   (*shell)->Command("close");
//
// The daemon: orvel-desktop (testservers::DesktopServer) on free loopback
// ports; it can stop and start again on the same ports and database.
//
//   auto daemon = DaemonProcess::Start();      // ready: "/healthz" answers 200
//   (*daemon)->Stop();  ...  (*daemon)->Restart();
//
// Destroying either object kills its process.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/testservers/desktop.h"
#include "internal/testservers/servers.h"
#include "packaging/shell/poller.h"

namespace orvel::shell::testing {

class ShellProcess : public testservers::Process {
 public:
  // The shipped program, exactly as a user starts it.
  static base::Result<std::unique_ptr<ShellProcess>> StartShipped();
  static base::Result<std::unique_ptr<ShellProcess>> StartDriver(const std::string& base_url, PollerTiming timing);

  // Sends one control command and returns the answer's line (driver only).
  base::Result<std::string> Command(const std::string& line);
  base::Result<nlohmann::json> State();
  // Waits up to `timeout` until the state satisfies `pred`; the last state
  // either way.
  template <typename Pred>
  nlohmann::json AwaitState(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  using testservers::Process::LogTail;
  using testservers::Process::pid;

 private:
  ShellProcess() = default;
  // Starts `argv` with the folders in this process's own folder.
  base::Status Launch(std::vector<std::string> argv);
  std::string control_path() const { return dir() + "/control.sock"; }
};

template <typename Pred>
nlohmann::json ShellProcess::AwaitState(Pred pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  nlohmann::json state;
  for (;;) {
    if (auto s = State(); s.ok()) state = *s;
    if ((!state.is_null() && pred(state)) || std::chrono::steady_clock::now() >= until) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class DaemonProcess {
 public:
  static base::Result<std::unique_ptr<DaemonProcess>> Start();
  // Stops it (SIGTERM) and waits until it has ended.
  void Stop();
  // Starts it again on the same ports and database, once it has stopped.
  base::Status Restart();
  // "http://127.0.0.1:<port>".
  std::string base_url() const { return runs_.back()->url(); }

 private:
  DaemonProcess() = default;

  // Every start, the last one running; the first one's folder holds the
  // database.
  std::vector<std::unique_ptr<testservers::DesktopServer>> runs_;
};

}  // namespace orvel::shell::testing
