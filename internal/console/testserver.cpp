// A stand-in daemon for the console's browser tests while no orvel-desktop is
// built: serves the console handler at "/" and answers "/healthz", on the
// address after -http (the -db and -grpc flags of the daemon are accepted and
// ignored). Ends on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/console/handler.h"
#include "internal/httpserver/server.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:3000";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-http" || flag == "--http") addr = argv[i + 1];
  }
  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto console = orvel::console::Handler();
  if (!console.ok()) {
    std::fprintf(stderr, "%s\n", console.error().message().c_str());
    return 1;
  }
  orvel::httpserver::Server server(
      [&console](orvel::httpserver::Request& req, orvel::httpserver::Response& res) {
        if (req.path == "/healthz") {
          res.headers.Set("Content-Type", "application/json");
          res.body = R"({"status":"ok","component":"console-testserver"})";
          return;
        }
        (*console)(req, res);
      },
      {});
  if (auto st = server.Listen(addr); !st.ok()) {
    std::fprintf(stderr, "listen %s: %s\n", addr.c_str(), st.error().message().c_str());
    return 1;
  }
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return server.Shutdown(std::chrono::seconds(5)).ok() ? 0 : 1;
}
