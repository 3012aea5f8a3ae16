// The shell's entry: sets up the window, the tray and the health poller and
// runs the GTK event loop until "Quit Orvel".
//
//   if (auto code = orvel::shell::CommandLine(args, std::cout, std::cerr)) return *code;
//   return orvel::shell::Run();
//
// A failure while setting up is fatal: a message on standard error ("orvel:
// setting up the application failed: <cause>", a base URL that
// CheckDaemonURL refuses among them) and exit status 101. After
// set-up nothing is reported: the shell writes no log and shows no dialog.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "packaging/shell/config.h"
#include "packaging/shell/poller.h"
#include "packaging/shell/tray.h"
#include "packaging/shell/window.h"

namespace orvel::shell {

inline constexpr int kExitFatal = 101;

struct RunOptions {
  // The daemon's base URL. The shipped program keeps the fixed one; tests
  // point the shell at a daemon on a free port.
  std::string base_url{kOrvelHttp};
  PollerTiming timing;
  // Tests only: called on the main thread once the shell is set up, to
  // watch and drive the window and the tray.
  std::function<void(MainWindow&, Tray&)> on_ready;
};

// Returns the exit status: 0 after "Quit Orvel", kExitFatal after a fatal
// error.
int Run(const RunOptions& options = {});

// The daemon's base URL as the shell takes it: "http://" and the daemon's
// host and port ("127.0.0.1:3000", "[::1]:3000"), read as the daemon reads its
// own -http flag (base::ParseHostPort), with a host and a port of 1 to 65535,
// and nothing after them. Error: "daemon URL <quoted> is not valid: <what is
// wrong>".
base::Status CheckDaemonURL(std::string_view url);

// The command line (the arguments after the program's name), read before
// anything needs a display. The shell takes no argument: "-h", "-help" or
// "--help" writes the usage to `out` and gives exit status 0; any other
// argument writes "orvel: unknown argument <quoted>" and the usage to `err`
// and gives 2; no argument gives nothing, and the shell runs.
std::optional<int> CommandLine(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace orvel::shell
