// The real orvel-desktop daemon for end-to-end tests: started from the build
// tree on free loopback ports with a database in a temporary folder.
//
//   auto daemon = testservers::DesktopServer::Start();
//   ASSERT_TRUE(daemon.ok()) << daemon.error().message();
//   httpclient::Client().Get((*daemon)->url("/api/v1/calls"));   // http://127.0.0.1:<port>/api/v1/calls
//   (*daemon)->grpc_addr();                                     // "127.0.0.1:<port>"
//   EXPECT_EQ((*daemon)->Terminate(), 0);                       // SIGTERM, then the exit status
//
// A test that starts the daemon depends on its target:
//   add_dependencies(<your_test> orvel-desktop)
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/testservers/servers.h"

namespace orvel::testservers {

// The orvel-desktop program of this build tree.
std::string DesktopBinary();

struct DesktopOptions {
  // The database file; empty: "orvel.db" in the server's folder. Reuse one
  // path across starts to test what a restart finds.
  std::string db_path;
  // Off: no -db flag, so the daemon takes its default path under
  // ProgramData ("<ProgramData>/Orvel Pellaris/orvel.db").
  bool db_flag = true;
  // Extra environment entries, "NAME=value" (ORVEL_DEMO_MODE=1, ...). The
  // daemon inherits the test's environment except NOTIFY_SOCKET, which it
  // sees only when given here; ProgramData is set to the server's folder
  // unless given here.
  std::vector<std::string> env;
  // Arguments after the three flags.
  std::vector<std::string> extra_args;
  // Fixed addresses instead of free ports ("127.0.0.1:3000").
  std::string http_addr;
  std::string grpc_addr;
  // Wait until "/healthz" answers 200 and the gRPC port accepts; off: return
  // right after the process started.
  bool wait_ready = true;
  // Run as this user and group instead of the test's own (a test run as
  // root tries what an ordinary user meets); -1: the test's.
  int uid = -1;
  int gid = -1;
  // The limit of open files the daemon starts with, soft and hard; none:
  // the test's own.
  std::optional<std::pair<uint64_t, uint64_t>> open_files;
  // A command the daemon is started through, given the daemon's command
  // line after its own arguments (a mount namespace of its own, say); empty:
  // the daemon is started directly.
  std::vector<std::string> launcher;
  // The program to start; empty: this build tree's (DesktopBinary). A
  // benchmark compares another build's daemon with it this way.
  std::string binary;
};

class DesktopServer : public Process {
 public:
  static base::Result<std::unique_ptr<DesktopServer>> Start(const DesktopOptions& options = {});

  const std::string& http_addr() const { return http_addr_; }
  const std::string& grpc_addr() const { return grpc_addr_; }
  const std::string& db_path() const { return db_path_; }
  // "http://<http_addr><path>".
  std::string url(const std::string& path = "") const { return "http://" + http_addr_ + path; }
  // The process identifier while it runs.
  int process_id() const { return pid(); }
  // Everything the daemon wrote to standard output and standard error.
  std::string Output() const;

  // The daemon's resident memory now (VmRSS) and at its peak so far
  // (VmHWM), in MiB, as /proc tells them; zeros once it has ended.
  struct Memory {
    double resident = 0;
    double peak = 0;
  };
  Memory ResidentMemory() const;

  // SIGTERM, then waits up to `timeout` for the exit; the exit status, or
  // -1 when it did not end in time (it is then killed).
  int Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(45));

 private:
  // One start on the addresses given or on ports picked now.
  static base::Result<std::unique_ptr<DesktopServer>> StartOnce(const DesktopOptions& options);

  std::string http_addr_;
  std::string grpc_addr_;
  std::string db_path_;
};

}  // namespace orvel::testservers
