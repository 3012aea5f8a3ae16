/*
 * Tests ListenTCP against real sockets. Described reduces a Listening to a short text of socket
 * families, or to its failure, and Reaches checks that a client can connect. The first test covers
 * literal addresses, the wildcard, a taken port, a foreign address and lookup errors. The second
 * resolves host names through a private /etc/hosts in a forked child, which sends one result line
 * per case back over a pipe. HasIPv6Loopback sets what to expect where IPv6 is off.
 */
#include "internal/base/listen.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/temp_dir.h"

namespace orvel::base {
namespace {

// What ListenTCP gave, in one line: "v4 v6 on one port", "v4", or the
// failure "bind: address already in use".
std::string Described(const Listening& on) {
  // A failure is described as step and cause, so the expected strings can match it by prefix.
  if (!on.ok()) return on.failure.step + ": " + on.failure.cause;
  std::string out;
  bool same_port = true;
  for (const UniqueFd& fd : on.sockets) {
    sockaddr_storage sa{};
    socklen_t size = sizeof sa;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &size) != 0) return "getsockname failed";
    // Any family other than IPv6 is read as IPv4.
    const int port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                                    : reinterpret_cast<sockaddr_in&>(sa).sin_port);
    // Each socket must be on the reported port and that port must not be 0. A single mismatch
    // appends " on other ports".
    same_port = same_port && port == on.port && port != 0;
    out += out.empty() ? "" : " ";
    out += sa.ss_family == AF_INET6 ? "v6" : "v4";
  }
  // Two sockets on the reported port give "v4 v6".
  return out + (same_port ? "" : " on other ports");
}

// Whether a client reaches the loopback address `ip` at `port`.
bool Reaches(const char* ip, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Numeric host and port only, so no resolver or service name is involved.
  if (::getaddrinfo(ip, std::to_string(port).c_str(), &hints, &found) != 0) return false;
  const UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A blocking connect to a listening socket succeeds once the kernel queues the connection, with
  // no accept needed.
  const bool reached = fd.get() >= 0 && ::connect(fd.get(), found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  return reached;
}

// Binding ::1 at a free port succeeds only where the IPv6 loopback exists.
bool HasIPv6Loopback() { return ListenTCP("::1", "0").ok(); }

TEST(ListenTCPTest, AddressesAndFailures) {
  // Held for the whole test so the in-use case below has a port that is really taken.
  const Listening taken = ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(Reaches("127.0.0.1", taken.port));
  struct Case {
    std::string host, port, want;
  };
  // Wants are prefixes of Described, so lookup failures match only "lookup: " and the resolver's
  // exact message is not checked.
  const Case cases[] = {
      {"127.0.0.1", "0", "v4"},
      {"", "0", HasIPv6Loopback() ? "v6" : "v4"},  // one socket that takes IPv4 too
      {"127.0.0.1", std::to_string(taken.port), "bind: address already in use"},
      {"192.0.2.1", "0", "bind: cannot assign requested address"},  // not this machine's
      {"no-such-host.invalid", "0", "lookup: "},
      {"127.0.0.1", "http", "lookup: "},  // no service names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    const Listening on = ListenTCP(c.host, c.port);
    EXPECT_EQ(Described(on).substr(0, c.want.size()), c.want) << Described(on);
    // The wildcard must also take IPv4 clients, whether its socket is IPv6 or IPv4.
    if (c.host.empty() && on.ok()) {
      EXPECT_TRUE(Reaches("127.0.0.1", on.port)) << "IPv4 on every interface";
    }
  }
}

// Names, with a host file of the test's own: in a child process with a
// mount namespace of its own, where /etc/hosts is bound to it. Skipped
// where the system allows no such namespace.
TEST(ListenTCPTest, AHostNameListensOnEveryAddressItNames) {
  testing::TempDir dir;
  const std::string hosts = dir.File("hosts");
  // "twice" names one address twice, "partly" names a foreign address and the IPv4 loopback, and
  // "elsewhere" names only the foreign one.
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                          "::1 localhost ip6-localhost ip6-loopback\n"
                          "127.0.0.1 twice\n127.0.0.1 twice\n"
                          "192.0.2.1 partly\n127.0.0.1 partly\n"
                          "192.0.2.1 elsewhere\n";
  const bool v6 = HasIPv6Loopback();
  struct Case {
    std::string host, want;
  };
  const Case cases[] = {
      {"localhost", v6 ? "v4 v6" : "v4"},
      {"twice", "v4"},
      {"partly", "v4"},  // 192.0.2.1 is not this machine's
      {"elsewhere", "bind: cannot assign requested address"},
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child changes its mount namespace, so that work stays out of the test process. The child
  // reports only through the pipe and _exit, with no gtest assertions.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    // Making / private keeps the bind mount of the host file from spreading to the parent's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      // Any failure becomes a skip line, which the parent turns into GTEST_SKIP.
      out = std::string("skip: ") + std::strerror(errno);
    } else {
      for (const Case& c : cases) {
        const Listening on = ListenTCP(c.host, "0");
        out += Described(on);
        // Notes on the line when a client cannot connect, so the parent sees the problem in the
        // compared text.
        if (on.ok() && !Reaches("127.0.0.1", on.port)) out += " (no IPv4 client)";
        if (on.ok() && v6 && c.host == "localhost" && !Reaches("::1", on.port)) out += " (no IPv6 client)";
        out += "\n";
      }
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes when the child exits, because the parent has closed its
  // own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Shows the child's output when it did not exit cleanly.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  if (got.starts_with("skip: ")) GTEST_SKIP() << "no mount namespace here: " << got.substr(6);
  std::string want;
  for (const Case& c : cases) want += c.want + "\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvel::base
