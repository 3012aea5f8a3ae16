/*
 * Starts the shell or its test driver, and the daemon, as child processes of a test, and talks to
 * the driver over its Unix control socket. Each shell start makes its folder with MakeDir, then
 * Launch runs the program under /usr/bin/env with debugging options and with the XDG folders
 * pointed into that folder. Command opens a new connection for each request, and State and
 * AwaitState are built on it. DaemonProcess keeps every DesktopServer it has started, so a restart
 * can reuse the first run's database and the last run's addresses.
 */
#include "packaging/shell/shell_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace orvel::shell::testing {
namespace {

using base::Error;
using base::Result;

// Beside this test program, in the build tree.
std::string Sibling(const std::string& name) {
  char self[4096];
  // readlink does not terminate its result, so the length it returns sizes the string. On failure
  // the path is empty, rfind gives npos, npos + 1 wraps to 0, and only the bare name comes back.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace

base::Status ShellProcess::Launch(std::vector<std::string> argv) {
  // A GLib critical (a misuse of GLib, GTK or WebKit) ends the shell with a
  // stack trace in its log instead of passing unnoticed.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The variables come before the program as arguments to env, so only the child sees them. When
  // ASAN_OPTIONS is unset, the value becomes ":handle_sigtrap=1".
  std::vector<std::string> env = {"/usr/bin/env",
                                  "G_DEBUG=fatal-criticals",
                                  "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":handle_sigtrap=1",
                                  "XDG_DATA_HOME=" + dir() + "/data",
                                  "XDG_CACHE_HOME=" + dir() + "/cache",
                                  "XDG_RUNTIME_DIR=" + dir()};
  env.insert(env.end(), argv.begin(), argv.end());
  return Spawn(env);
}

Result<std::unique_ptr<ShellProcess>> ShellProcess::StartShipped() {
  std::unique_ptr<ShellProcess> p(new ShellProcess());
  // MakeDir comes first because the environment in Launch and the control path are both built from
  // dir().
  if (auto st = p->MakeDir("orvel-shell"); !st.ok()) return st.error();
  if (auto st = p->Launch({Sibling("orvel")}); !st.ok()) return st.error();
  return p;
}

Result<std::unique_ptr<ShellProcess>> ShellProcess::StartDriver(const std::string& base_url, PollerTiming timing) {
  std::unique_ptr<ShellProcess> p(new ShellProcess());
  if (auto st = p->MakeDir("orvel-shell"); !st.ok()) return st.error();
  if (auto st = p->Launch({Sibling("orvel_shell_driver"), "--base-url", base_url, "--control", p->control_path(),
                           "--start-wait-ms", std::to_string(timing.start_wait.count()), "--start-retry-ms",
                           std::to_string(timing.start_retry.count()), "--interval-ms",
                           std::to_string(timing.interval.count())});
      !st.ok()) {
    return st.error();
  }
  return p;
}

Result<std::string> ShellProcess::Command(const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("control: socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = control_path();
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A missing or refusing socket counts as not answering yet, so AwaitState keeps polling while
    // the driver starts.
    return Error::New("control: the shell does not answer yet");
  }
  std::string request = line + "\n";
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  // Reads until the shell closes its end, so the answer is everything it writes on this
  // connection. Trailing newlines are then dropped, so "ok\n\n" returns "ok".
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

Result<nlohmann::json> ShellProcess::State() {
  auto answer = Command("state");
  if (!answer.ok()) return answer.error();
  // With exceptions off, parse returns a discarded value on bad input instead of throwing.
  auto state = nlohmann::json::parse(*answer, nullptr, false);
  if (state.is_discarded()) return Error::New("control: not JSON: " + *answer);
  return state;
}

Result<std::unique_ptr<DaemonProcess>> DaemonProcess::Start() {
  auto server = testservers::DesktopServer::Start();
  if (!server.ok()) return server.error();
  std::unique_ptr<DaemonProcess> d(new DaemonProcess());
  d->runs_.push_back(std::move(*server));
  return d;
}

void DaemonProcess::Stop() { runs_.back()->Stop(); }

// The new run takes its database from the first run and its HTTP and gRPC addresses from the last.
// It is appended, so Stop and base_url act on it.
base::Status DaemonProcess::Restart() {
  const auto& first = *runs_.front();
  const auto& last = *runs_.back();
  auto server = testservers::DesktopServer::Start(
      {.db_path = first.db_path(), .http_addr = last.http_addr(), .grpc_addr = last.grpc_addr()});
  if (!server.ok()) return server.error();
  runs_.push_back(std::move(*server));
  return {};
}

}  // namespace orvel::shell::testing
