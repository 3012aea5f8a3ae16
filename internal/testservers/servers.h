// Real Redis, Redis Sentinel and PostgreSQL servers for tests.
//
// Each server runs as a child process on a free loopback port with its files
// in a temporary folder of its own; destroying the object stops the process
// and removes the folder. A missing server program is an error that names the
// package to install, never a silent skip. PostgreSQL refuses to run as root,
// so under root it runs as the unprivileged user "nobody".
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace orvel::testservers {

// How long a server may take to answer after it was started: a ceiling,
// not a pause (a start ends the wait as soon as it answers), generous for a
// sanitizer build on a loaded machine.
inline constexpr auto kStartTimeout = std::chrono::seconds(120);

// A free TCP port on 127.0.0.1 (bound and released at once).
base::Result<int> FreePort();

// Whether 127.0.0.1:port accepts a TCP connection now.
bool CanConnect(int port);

// One child process with a temporary folder; the base of the servers below.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }
  // Stops the process (SIGTERM, then SIGKILL after a grace period) and
  // waits for it. The folder stays until destruction.
  void Stop();
  // Kills the process at once, as a crash would.
  void Kill();
  // Sends `sig` to the running process and returns at once.
  void SendSignal(int sig) const;
  // Waits up to `timeout` for the process to end by itself; its exit
  // status (128 + the signal's number when a signal ended it), or none when
  // it still runs. Stop and Kill record the status too.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // The exit status once the process has ended and been waited for.
  std::optional<int> exit_status() const { return exit_status_; }
  // The last lines the process wrote, for error messages.
  std::string LogTail() const;

 protected:
  Process() = default;
  // Makes the temporary folder; `owner_uid` >= 0 hands it to that user.
  base::Status MakeDir(const std::string& prefix, int owner_uid = -1, int owner_gid = -1);
  // Runs `argv` to completion; fails with its output when it exits non-zero.
  base::Status RunToEnd(const std::vector<std::string>& argv, int uid = -1, int gid = -1) const;
  // Starts `argv` in the background, its output appended to the log.
  base::Status Spawn(const std::vector<std::string>& argv, int uid = -1, int gid = -1);
  // The same with exactly the environment `env` ("NAME=value" entries).
  base::Status SpawnWithEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env, int uid = -1,
                            int gid = -1);
  std::string log_path() const { return dir_ + "/server.log"; }
  pid_t pid() const { return pid_; }

  // The signal of an orderly stop.
  int stop_signal_ = SIGTERM;
  // The limit of open files the process starts with, soft and hard; none:
  // the test's own.
  std::optional<std::pair<uint64_t, uint64_t>> open_files_;

 private:
  base::Result<pid_t> Fork(const std::vector<std::string>& argv, int uid, int gid,
                           const std::vector<std::string>* env = nullptr) const;
  void Signal(int sig, int grace_ms);
  void Reaped(int wait_status);

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

struct RedisOptions {
  // requirepass of the node, and masterauth of a replica.
  std::string password;
  // Makes the node a replica of this "host port".
  std::string replica_of;
  // Serves TLS on the port instead of plain TCP, with these PEM files.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class RedisServer : public Process {
 public:
  static base::Result<std::unique_ptr<RedisServer>> Start(const RedisOptions& options = {});
  int port() const { return port_; }
  // "127.0.0.1:port".
  std::string addr() const;
  // "redis://127.0.0.1:port" (with the password when there is one).
  std::string url() const;

 private:
  int port_ = 0;
  std::string password_;
};

struct SentinelOptions {
  std::string master_name = "orvelmaster";
  // "host port" of the master to watch.
  std::string master;
  // Password of the data nodes (auth-pass) and of the monitor itself.
  std::string master_password;
  std::string sentinel_password;
  int down_after_ms = 500;
  int failover_timeout_ms = 2000;
};

class SentinelServer : public Process {
 public:
  static base::Result<std::unique_ptr<SentinelServer>> Start(const SentinelOptions& options);
  int port() const { return port_; }
  std::string addr() const;

 private:
  int port_ = 0;
};

struct PostgresOptions {
  std::string user = "orvel";
  std::string password = "orvel-test-secret";
  std::string database = "postgres";
};

class PostgresServer : public Process {
 public:
  static base::Result<std::unique_ptr<PostgresServer>> Start(const PostgresOptions& options = {});
  int port() const { return port_; }
  // "postgres://user:password@127.0.0.1:port/database".
  std::string url() const;
  const PostgresOptions& options() const { return options_; }

 private:
  int port_ = 0;
  PostgresOptions options_;
};

// Sends one command to a Redis node or monitor over a fresh connection and
// returns its reply flattened to text (array elements joined by a blank);
// for setting up and inspecting servers in tests, not for the code under test.
base::Result<std::string> RedisCommand(const std::string& addr, const std::vector<std::string>& args,
                                       const std::string& password = "");

}  // namespace orvel::testservers
