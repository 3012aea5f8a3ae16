// What the shell does on the main thread: the tray menu's entries and the
// health poller's answers, applied to the window and the status line.
//
//   "open_console"       show, restore and focus the window
//   "quit"               end the shell (exit status 0)
//   start phase ended    load the console again if it failed and the daemon
//                        now answers; show and focus the window, once
//   poll answered        the status line follows the answer; a healthy
//                        answer also retries a failed load of the console
#pragma once

#include <functional>
#include <string_view>

#include "packaging/shell/status.h"
#include "packaging/shell/tray.h"
#include "packaging/shell/window.h"

namespace orvel::shell {

class Shell {
 public:
  // `quit` ends the event loop.
  Shell(Window& window, StatusDisplay& status, std::function<void()> quit)
      : window_(window), status_(status), quit_(std::move(quit)) {}

  void OnMenu(std::string_view id);
  void OnStartPhaseEnded(bool healthy);
  void OnPolled(bool healthy);

 private:
  Window& window_;
  StatusDisplay& status_;
  std::function<void()> quit_;
  StatusLine line_;
};

}  // namespace orvel::shell
