/*
 * Routes tray menu choices and poller answers to the window and the status display, on the main
 * thread.
 */
#include "packaging/shell/shell.h"

namespace orvel::shell {

void Shell::OnMenu(std::string_view id) {
  if (id == kMenuOpenConsole) {
    window_.Show();
    window_.Unminimize();
    window_.Focus();
  } else if (id == kMenuQuit) {
    quit_();
  }
}

void Shell::OnStartPhaseEnded(bool healthy) {
  if (healthy) window_.RetryFailedLoad();
  window_.Show();
  window_.Focus();
}

void Shell::OnPolled(bool healthy) {
  // Update may give no text, and then the status display is left as it is.
  if (auto text = line_.Update(healthy)) status_.SetStatusText(*text);
  if (healthy) window_.RetryFailedLoad();
}

}  // namespace orvel::shell
