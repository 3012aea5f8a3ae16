/*
 * Opens listening TCP sockets for a host and port. Lookup turns the host into a list of IPv4 and
 * IPv6 addresses, each once and IPv4 first, and ListenOnAll makes one socket per address through
 * ListenOn. With port 0, PortOf reads back the first socket's kernel-chosen port and ListenOn then
 * asks for that same port on every later address. The whole set is retried when a later address
 * has that port in use. ListenTCP chooses which addresses to use, and every failure is returned in
 * Listening::failure.
 */
#include "internal/base/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace orvel::base {
namespace {

// Tries of a free port (port 0) that a later address already has in use.
constexpr int kFreePortTries = 8;

// Lower-cases only an ASCII first letter, so gai_strerror text such as "Name or service not known"
// takes the lower-case form that ListenFailure::cause uses.
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Callers pass errno right after the failing call, before anything else can change it.
ListenFailure Failed(std::string step, int err) { return {std::move(step), err, ErrnoText(err)}; }

// Returns 0 when getsockname fails or the family is neither IPv4 nor IPv6. ListenOnAll then keeps
// port 0, so the next address gets a free port of its own.
int PortOf(int fd) {
  sockaddr_storage sa{};
  socklen_t size = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return 0;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

// Writes the port in network byte order and leaves any other family untouched.
void SetPort(sockaddr_storage& sa, int port) {
  if (sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
  if (sa.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
}

struct Address {
  sockaddr_storage sa{};
  socklen_t size = 0;
  int family = 0;
  // Addresses are equal when their lengths match and so do the bytes within that length. Lookup
  // relies on this to drop an address a host names twice.
  bool operator==(const Address& o) const {
    return size == o.size && std::memcmp(&sa, &o.sa, static_cast<size_t>(size)) == 0;
  }
};

// One socket listening on `a` (at `port` when it is not 0).
std::optional<ListenFailure> ListenOn(const Address& a, int port, bool v6only, UniqueFd& out) {
  // Non-blocking and close-on-exec are set at creation, with no separate fcntl step.
  UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Failed("socket", errno);
  // So that a port whose last connections are in TIME_WAIT is not taken for
  // one in use.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // IPV6_V6ONLY is set either way so the result does not depend on the system default. When it is
  // off, one wildcard IPv6 socket also takes IPv4.
  if (a.family == AF_INET6) {
    const int value = v6only ? 1 : 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value);
  }
  sockaddr_storage sa = a.sa;
  // Port 0 keeps the port the lookup put in the address, which is the requested one or 0 for a
  // free port.
  if (port != 0) SetPort(sa, port);
  // out is assigned only after both bind and listen succeed.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), a.size) != 0) return Failed("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return Failed("listen", errno);
  out = std::move(fd);
  return std::nullopt;
}

// The addresses `host` names for `family`, each once (a host file may name
// one twice), IPv4 ones first; a lookup failure in `failure`.
std::vector<Address> Lookup(const char* host, int family, const char* service, ListenFailure& failure) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes a null host the wildcard address. AI_NUMERICSERV turns a service name such as
  // "http" into a lookup failure instead of a port.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host, service, &hints, &found); rc != 0) {
    // EAI_SYSTEM takes its cause from errno rather than from gai_strerror.
    failure = {"lookup", 0, rc == EAI_SYSTEM ? ErrnoText(errno) : LowerFirst(::gai_strerror(rc))};
    return {};
  }
  // Frees the result list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<Address> addrs;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Keeps only IPv4 and IPv6 results that fit in sockaddr_storage.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address addr;
    std::memcpy(&addr.sa, a->ai_addr, a->ai_addrlen);
    addr.size = a->ai_addrlen;
    addr.family = a->ai_family;
    if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(addr);
  }
  std::stable_partition(addrs.begin(), addrs.end(), [](const Address& a) { return a.family == AF_INET; });
  // A lookup that succeeds but yields no usable address still sets a failure, so callers need only
  // test for an empty list.
  if (addrs.empty()) failure = {"socket", 0, "no address to listen on"};
  return addrs;
}

// A socket on each of `addrs`, at `wanted` (0: one free port for all).
Listening ListenOnAll(const std::vector<Address>& addrs, int wanted) {
  Listening out;
  // An IPv6 socket beside an IPv4 one takes IPv6 alone.
  const bool v6only = !addrs.empty() && addrs.front().family == AF_INET;
  // Each attempt starts over: out.port goes back to wanted so the kernel picks a fresh free port.
  for (int attempt = 0; attempt < kFreePortTries; ++attempt) {
    out.sockets.clear();
    out.port = wanted;
    std::optional<ListenFailure> missed;
    bool again = false;
    for (const Address& a : addrs) {
      UniqueFd fd;
      std::optional<ListenFailure> failed = ListenOn(a, out.port, v6only, fd);
      if (!failed) {
        if (out.port == 0) out.port = PortOf(fd.get());
        out.sockets.push_back(std::move(fd));
        continue;
      }
      // The kernel's chosen port is in use on a later address. The set is rebuilt with another
      // free port, and the sockets made so far are cleared at the top of the loop.
      if (wanted == 0 && !out.sockets.empty() && failed->err == EADDRINUSE) {
        again = true;
        break;
      }
      // Any other error, including EADDRINUSE on a requested port, fails the whole set.
      if (failed->err != EADDRNOTAVAIL && failed->err != EAFNOSUPPORT) {
        out.sockets.clear();
        out.failure = std::move(*failed);
        return out;
      }
      // A missing address or family is passed over. The first such failure is kept in case no
      // socket is made at all.
      if (!missed) missed = std::move(failed);
    }
    if (again) continue;
    if (out.sockets.empty())
      out.failure = missed ? std::move(*missed) : ListenFailure{"socket", 0, "no address to listen on"};
    return out;
  }
  // Every attempt hit a taken port, so this is reported as a bind failure with EADDRINUSE.
  out.sockets.clear();
  out.failure = Failed("bind", EADDRINUSE);
  return out;
}

// True when the failure means this machine lacks the address or family, rather than a taken port
// or a refused bind.
bool NoSuchAddress(const ListenFailure& f) { return f.err == EADDRNOTAVAIL || f.err == EAFNOSUPPORT; }

}  // namespace

Listening ListenTCP(const std::string& host, const std::string& port) {
  // An empty port means 0, a free port. atoi gives 0 for a non-number such as "http", which the
  // lookup then rejects.
  const char* service = port.empty() ? "0" : port.c_str();
  const int wanted = std::atoi(service);
  Listening out;
  // A host name or a literal other than "::" gets one socket per address it resolves to.
  if (!host.empty() && host != "::") {
    std::vector<Address> addrs = Lookup(host.c_str(), AF_UNSPEC, service, out.failure);
    return addrs.empty() ? std::move(out) : ListenOnAll(addrs, wanted);
  }
  // Every interface: IPv6 taking IPv4 too, else IPv4 alone.
  std::vector<Address> addrs = Lookup("::", AF_INET6, service, out.failure);
  // When this lookup fails, out.failure is set and control falls through to IPv4.
  if (!addrs.empty()) {
    out = ListenOnAll(addrs, wanted);
    // Only a missing IPv6 address or family falls back to IPv4. A taken port on "::" is returned
    // as it is.
    if (out.ok() || !NoSuchAddress(out.failure)) return out;
  }
  // A null host gives the IPv4 wildcard. If this lookup fails, its failure replaces any earlier
  // one.
  addrs = Lookup(nullptr, AF_INET, service, out.failure);
  return addrs.empty() ? std::move(out) : ListenOnAll(addrs, wanted);
}

}  // namespace orvel::base
