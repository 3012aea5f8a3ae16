#include "internal/testservers/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvel::testservers {
namespace fs = std::filesystem;
namespace {

using base::Error;
using base::Result;
using base::Status;

Error Errno(const std::string& what) { return Error::New("testservers: " + what + ": " + std::strerror(errno)); }

// A program by name from PATH, or from `extra_dirs` first.
Result<std::string> FindProgram(const std::string& name, const std::vector<std::string>& extra_dirs = {}) {
  std::vector<std::string> dirs = extra_dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) {
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Error::New("testservers: " + name + " not found; install the server packages with scripts/install-deps.sh");
}

// /usr/lib/postgresql/<version>/bin folders, newest first.
std::vector<std::string> PostgresBinDirs() {
  std::vector<std::pair<int, std::string>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int version = std::atoi(entry.path().filename().c_str());
    if (version > 0 && fs::exists(entry.path() / "bin" / "postgres")) {
      found.emplace_back(version, (entry.path() / "bin").string());
    }
  }
  std::sort(found.rbegin(), found.rend());
  std::vector<std::string> dirs;
  for (auto& [v, d] : found) dirs.push_back(d);
  return dirs;
}

Status WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  out.close();
  if (!out) return Error::New("testservers: write " + path + " failed");
  return {};
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

// Waits until `ready` holds, the process dies or the start time-out passes.
template <typename Ready>
Status AwaitReady(const Process& process, pid_t pid, const std::string& what, Ready ready) {
  auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return {};
    if (!Alive(pid)) {
      return Error::New("testservers: " + what + " exited during start-up:\n" + process.LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error::New("testservers: " + what + " did not become ready:\n" + process.LogTail());
}

std::string Flatten(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return std::string(r->str, r->len);
    case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += ' ';
        out += Flatten(r->element[i]);
      }
      return out;
    }
    default: return "(nil)";
  }
}

}  // namespace

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error err = Errno("bind a free port");
    ::close(fd);
    return err;
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

Process::~Process() {
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Status Process::MakeDir(const std::string& prefix, int owner_uid, int owner_gid) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Errno("mkdtemp " + pattern);
  dir_ = pattern;
  if (owner_uid >= 0 && ::chown(dir_.c_str(), owner_uid, owner_gid) != 0) return Errno("chown " + dir_);
  return {};
}

Result<pid_t> Process::Fork(const std::vector<std::string>& argv, int uid, int gid,
                            const std::vector<std::string>* env) const {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Errno("open " + log_path());
  if (uid >= 0 && ::fchown(log, uid, gid) != 0) {
    Error err = Errno("chown " + log_path());
    ::close(log);
    return err;
  }
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit open_files{};
  if (open_files_) open_files = {static_cast<rlim_t>(open_files_->first), static_cast<rlim_t>(open_files_->second)};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    Error err = Errno("fork");
    ::close(log);
    if (null_in >= 0) ::close(null_in);
    return err;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    if (null_in >= 0) ::dup2(null_in, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    if (open_files_ && ::setrlimit(RLIMIT_NOFILE, &open_files) != 0) ::_exit(126);
    if (uid >= 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    // Nothing else of the test's goes along (sockets of its own servers,
    // say, which would otherwise outlive their close in the test).
    ::close_range(3, ~0U, 0);
    // A test process that dies must not leave servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (env != nullptr) {
      ::execve(args[0], args.data(), envp.data());
    } else {
      ::execv(args[0], args.data());
    }
    ::_exit(127);
  }
  ::close(log);
  if (null_in >= 0) ::close(null_in);
  return pid;
}

Status Process::RunToEnd(const std::vector<std::string>& argv, int uid, int gid) const {
  auto pid = Fork(argv, uid, gid);
  if (!pid.ok()) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New("testservers: " + argv[0] + " failed:\n" + LogTail());
  }
  return {};
}

Status Process::Spawn(const std::vector<std::string>& argv, int uid, int gid) {
  auto pid = Fork(argv, uid, gid);
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  exit_status_.reset();
  return {};
}

Status Process::SpawnWithEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env, int uid,
                             int gid) {
  auto pid = Fork(argv, uid, gid, &env);
  if (!pid.ok()) return pid.error();
  pid_ = *pid;
  exit_status_.reset();
  return {};
}

void Process::Reaped(int wait_status) {
  exit_status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  pid_ = -1;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return exit_status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Reaped(status);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::SendSignal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Process::Signal(int sig, int grace_ms) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  if (WaitExit(std::chrono::milliseconds(grace_ms))) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  Reaped(status);
}

void Process::Stop() { Signal(stop_signal_, 10000); }

void Process::Kill() { Signal(SIGKILL, 10000); }

std::string Process::LogTail() const {
  std::ifstream in(log_path(), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kTail = 3000;
  return all.size() > kTail ? all.substr(all.size() - kTail) : all;
}

Result<std::unique_ptr<RedisServer>> RedisServer::Start(const RedisOptions& options) {
  auto program = FindProgram("redis-server");
  if (!program.ok()) return program.error();
  std::unique_ptr<RedisServer> server(new RedisServer());
  if (auto st = server->MakeDir("orvel-redis"); !st.ok()) return st.error();
  auto port = FreePort();
  if (!port.ok()) return port.error();
  server->port_ = *port;
  server->password_ = options.password;
  bool tls = !options.tls_cert_file.empty();

  std::string conf = "bind 127.0.0.1\n";
  if (tls) {
    conf += "port 0\ntls-port " + std::to_string(*port) + "\ntls-cert-file " + options.tls_cert_file +
            "\ntls-key-file " + options.tls_key_file + "\ntls-auth-clients no\n";
  } else {
    conf += "port " + std::to_string(*port) + "\n";
  }
  conf += "dir " + server->dir() + "\ndaemonize no\nlogfile \"\"\nsave \"\"\nappendonly no\n";
  conf += "repl-diskless-sync yes\nrepl-diskless-sync-delay 0\n";
  if (!options.password.empty()) {
    conf += "requirepass " + options.password + "\nmasterauth " + options.password + "\n";
  }
  if (!options.replica_of.empty()) conf += "replicaof " + options.replica_of + "\n";
  std::string conf_path = server->dir() + "/redis.conf";
  if (auto st = WriteFile(conf_path, conf); !st.ok()) return st.error();
  if (auto st = server->Spawn({*program, conf_path}); !st.ok()) return st.error();

  std::string addr = server->addr();
  auto st = AwaitReady(*server, server->pid(), "redis-server", [&] {
    if (tls) return CanConnect(*port);
    return RedisCommand(addr, {"PING"}, options.password).ok();
  });
  if (!st.ok()) return st.error();
  return server;
}

std::string RedisServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RedisServer::url() const {
  std::string auth = password_.empty() ? "" : ":" + password_ + "@";
  return "redis://" + auth + addr();
}

Result<std::unique_ptr<SentinelServer>> SentinelServer::Start(const SentinelOptions& options) {
  auto program = FindProgram("redis-sentinel");
  if (!program.ok()) return program.error();
  std::unique_ptr<SentinelServer> server(new SentinelServer());
  if (auto st = server->MakeDir("orvel-sentinel"); !st.ok()) return st.error();
  auto port = FreePort();
  if (!port.ok()) return port.error();
  server->port_ = *port;
  const std::string& name = options.master_name;
  std::string conf =
      "bind 127.0.0.1\nport " + std::to_string(*port) + "\ndir " + server->dir() + "\ndaemonize no\nlogfile \"\"\n";
  conf += "sentinel monitor " + name + " " + options.master + " 1\n";
  conf += "sentinel down-after-milliseconds " + name + " " + std::to_string(options.down_after_ms) + "\n";
  conf += "sentinel failover-timeout " + name + " " + std::to_string(options.failover_timeout_ms) + "\n";
  if (!options.master_password.empty()) conf += "sentinel auth-pass " + name + " " + options.master_password + "\n";
  if (!options.sentinel_password.empty()) conf += "requirepass " + options.sentinel_password + "\n";
  std::string conf_path = server->dir() + "/sentinel.conf";
  if (auto st = WriteFile(conf_path, conf); !st.ok()) return st.error();
  if (auto st = server->Spawn({*program, conf_path}); !st.ok()) return st.error();
  std::string addr = server->addr();
  auto st = AwaitReady(*server, server->pid(), "redis-sentinel",
                       [&] { return RedisCommand(addr, {"PING"}, options.sentinel_password).ok(); });
  if (!st.ok()) return st.error();
  return server;
}

std::string SentinelServer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

Result<std::unique_ptr<PostgresServer>> PostgresServer::Start(const PostgresOptions& options) {
  std::vector<std::string> bin_dirs = PostgresBinDirs();
  auto initdb = FindProgram("initdb", bin_dirs);
  if (!initdb.ok()) return initdb.error();
  auto postgres = FindProgram("postgres", bin_dirs);
  if (!postgres.ok()) return postgres.error();

  // PostgreSQL will not run as root: hand the folder to "nobody" then.
  int uid = -1;
  int gid = -1;
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return Error::New("testservers: running as root and there is no user \"nobody\" for PostgreSQL");
    uid = static_cast<int>(pw->pw_uid);
    gid = static_cast<int>(pw->pw_gid);
  }
  std::unique_ptr<PostgresServer> server(new PostgresServer());
  server->stop_signal_ = SIGINT;  // fast shutdown: ends open sessions
  server->options_ = options;
  if (auto st = server->MakeDir("orvel-postgres", uid, gid); !st.ok()) return st.error();
  ::chmod(server->dir().c_str(), 0700);
  auto port = FreePort();
  if (!port.ok()) return port.error();
  server->port_ = *port;

  std::string pwfile = server->dir() + "/pwfile";
  if (auto st = WriteFile(pwfile, options.password + "\n"); !st.ok()) return st.error();
  if (uid >= 0 && ::chown(pwfile.c_str(), uid, gid) != 0) return Errno("chown " + pwfile);
  std::string data = server->dir() + "/data";
  auto st = server->RunToEnd({*initdb, "-D", data, "-U", options.user, "--pwfile=" + pwfile, "--auth=scram-sha-256",
                              "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                             uid, gid);
  if (!st.ok()) return st.error();
  st = server->Spawn(
      {*postgres, "-D", data, "-p", std::to_string(*port), "-k", server->dir(), "-c", "listen_addresses=127.0.0.1",
       "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
      uid, gid);
  if (!st.ok()) return st.error();
  std::string probe = "host=127.0.0.1 port=" + std::to_string(*port) + " dbname=" + options.database +
                      " user=" + options.user + " connect_timeout=2";
  st = AwaitReady(*server, server->pid(), "postgres", [&] { return PQping(probe.c_str()) == PQPING_OK; });
  if (!st.ok()) return st.error();
  return server;
}

std::string PostgresServer::url() const {
  return "postgres://" + options_.user + ":" + options_.password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         options_.database;
}

Result<std::string> RedisCommand(const std::string& addr, const std::vector<std::string>& args,
                                 const std::string& password) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  int port = std::atoi(addr.c_str() + colon + 1);
  timeval tv{2, 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnectWithTimeout(host.c_str(), port, tv), redisFree);
  if (!c || c->err) return Error::New("testservers: connect " + addr + ": " + (c ? c->errstr : "out of memory"));
  redisSetTimeout(c.get(), tv);
  auto run = [&](const std::vector<std::string>& cmd) -> Result<std::string> {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : cmd) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* reply =
        static_cast<redisReply*>(redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (reply == nullptr) return Error::New("testservers: " + addr + ": " + c->errstr);
    std::string text = Flatten(reply);
    bool failed = reply->type == REDIS_REPLY_ERROR;
    freeReplyObject(reply);
    if (failed) return Error::New(text);
    return text;
  };
  if (!password.empty()) {
    if (auto r = run({"AUTH", password}); !r.ok()) return r.error();
  }
  return run(args);
}

}  // namespace orvel::testservers
