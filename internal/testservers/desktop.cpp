#include "internal/testservers/desktop.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "internal/httpclient/client.h"

extern char** environ;

namespace orvel::testservers {
namespace {

using base::Error;
using base::Result;

// Starts on picked ports made vain by another program taking a port first.
constexpr int kStartTries = 5;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The test's environment without NOTIFY_SOCKET and the names `extra` sets,
// then `extra`.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = NameOf(entry);
    if (name == "NOTIFY_SOCKET") continue;
    bool overridden = false;
    for (const auto& x : extra) overridden = overridden || NameOf(x) == name;
    if (!overridden) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool Accepts(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return colon != std::string::npos && CanConnect(std::stoi(addr.substr(colon + 1)));
}

}  // namespace

std::string DesktopBinary() { return ORVEL_DESKTOP_BINARY; }

Result<std::unique_ptr<DesktopServer>> DesktopServer::Start(const DesktopOptions& options) {
  // A port picked free may be taken before the daemon binds it (any
  // program's outgoing connection may get it as its own port): a start
  // that fails so is made again on new ports.
  const bool picked = options.http_addr.empty() || options.grpc_addr.empty();
  for (int attempt = 1;; ++attempt) {
    auto server = StartOnce(options);
    if (server.ok() || !picked || attempt == kStartTries ||
        server.error().message().find("bind: address already in use") == std::string::npos) {
      return server;
    }
  }
}

Result<std::unique_ptr<DesktopServer>> DesktopServer::StartOnce(const DesktopOptions& options) {
  const std::string binary = options.binary.empty() ? DesktopBinary() : options.binary;
  if (::access(binary.c_str(), X_OK) != 0) {
    return Error::New("testservers: " + binary + " is not built; add_dependencies(<test> orvel-desktop)");
  }
  std::unique_ptr<DesktopServer> server(new DesktopServer());
  if (auto st = server->MakeDir("orvel-desktop"); !st.ok()) return st.error();
  server->db_path_ = options.db_path.empty() ? server->dir() + "/orvel.db" : options.db_path;
  std::string program_data = server->dir();
  for (const auto& e : options.env) {
    if (NameOf(e) == "ProgramData") program_data = e.substr(e.find('=') + 1);
  }
  if (!options.db_flag) server->db_path_ = program_data + "/Orvel Pellaris/orvel.db";
  for (auto [field, given] :
       {std::pair{&server->http_addr_, &options.http_addr}, std::pair{&server->grpc_addr_, &options.grpc_addr}}) {
    if (!given->empty()) {
      *field = *given;
      continue;
    }
    auto port = FreePort();
    if (!port.ok()) return port.error();
    *field = "127.0.0.1:" + std::to_string(*port);
  }
  std::vector<std::string> extra = options.env;
  if (program_data == server->dir()) extra.push_back("ProgramData=" + program_data);
  std::vector<std::string> argv = {binary, "-http", server->http_addr_, "-grpc", server->grpc_addr_};
  if (options.db_flag) argv.insert(argv.end(), {"-db", server->db_path_});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  argv.insert(argv.begin(), options.launcher.begin(), options.launcher.end());
  server->open_files_ = options.open_files;
  if (auto st = server->SpawnWithEnv(argv, ChildEnv(extra), options.uid, options.gid); !st.ok()) return st.error();
  if (!options.wait_ready) return server;

  httpclient::Client client({.timeout = std::chrono::seconds(2)});
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < until) {
    auto res = client.Get(server->url("/healthz"));
    if (res.ok() && res->status == 200 && Accepts(server->grpc_addr_)) return server;
    if (server->WaitExit(std::chrono::milliseconds(0))) {
      return Error::New("testservers: orvel-desktop exited during start-up with status " +
                        std::to_string(*server->exit_status()) + ":\n" + server->LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error::New("testservers: orvel-desktop did not become ready:\n" + server->LogTail());
}

std::string DesktopServer::Output() const {
  std::ifstream in(log_path(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

DesktopServer::Memory DesktopServer::ResidentMemory() const {
  Memory m;
  if (!running()) return m;
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.resident = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::stod(line.substr(6)) / 1024;
  }
  return m;
}

int DesktopServer::Terminate(std::chrono::milliseconds timeout) {
  SendSignal(SIGTERM);
  if (auto status = WaitExit(timeout)) return *status;
  Kill();
  return -1;
}

}  // namespace orvel::testservers
