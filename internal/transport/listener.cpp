#include "internal/transport/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/listen.h"

namespace orvel::transport {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long accepting pauses when no descriptor is left and no waiting
// connection can give one back.
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);
// How often, at the limit with nobody to make room, the listener looks
// again (the server may have told of a first call meanwhile).
constexpr auto kRoomLook = std::chrono::milliseconds(10);
// The least time between two looks, below the limit, at which handed
// connections the server still holds (at the limit, every turn looks), and
// between two log lines about connections closed to make room.
constexpr auto kSweepEvery = std::chrono::seconds(1);
constexpr auto kLogEvery = std::chrono::minutes(1);
// Connections taken from the backlog in one turn, so that the first bytes
// of those already held are seen between turns.
constexpr int kAcceptsPerTurn = 256;
// The calls a handed connection has carried from which it has the credit
// again (ListenerOptions::call_credit).
constexpr int kRegularCalls = 2;

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string Cause(int err) { return LowerFirst(std::strerror(err)); }

// A peer's address as the listener names it: "127.0.0.1:41234",
// "[::1]:41234" (an IPv4 address mapped into IPv6 as IPv4); empty for
// another kind of socket.
std::string PeerName(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    if (::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host) == nullptr) return "";
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (sa.ss_family != AF_INET6) return "";
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  const std::string port = std::to_string(ntohs(in6.sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    if (::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host) == nullptr) return "";
    return std::string(host) + ":" + port;
  }
  if (::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host) == nullptr) return "";
  return "[" + std::string(host) + "]:" + port;
}

std::string PeerOf(int fd) {
  sockaddr_storage sa{};
  socklen_t size = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return "";
  return PeerName(sa);
}

// Whether a connection waits on the listening socket to be taken.
bool Pending(int listen_fd) {
  pollfd p{.fd = listen_fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The peer gRPC names ("ipv4:127.0.0.1:41234", "ipv6:%5B::1%5D:41234") as
// PeerName does; empty when it names no IP address and port.
std::string PeerFromServer(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(scheme)) peer.remove_prefix(scheme.size());
  }
  std::string text;
  for (size_t i = 0; i < peer.size() && text.size() <= INET6_ADDRSTRLEN + 8; ++i) {
    if (peer[i] == '%' && i + 2 < peer.size() && HexDigit(peer[i + 1]) >= 0 && HexDigit(peer[i + 2]) >= 0) {
      text += static_cast<char>(HexDigit(peer[i + 1]) * 16 + HexDigit(peer[i + 2]));
      i += 2;
    } else {
      text += peer[i];
    }
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return "";
  const int number = std::stoi(port);
  if (number > 65535) return "";
  sockaddr_storage sa{};
  auto& in = reinterpret_cast<sockaddr_in&>(sa);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
  if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(number));
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(number));
  } else {
    return "";
  }
  return PeerName(sa);
}

// Host and port of "host:port" ("[v6]:port").
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

// The bytes the socket has received from its peer so far (read or not).
uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return UINT64_MAX;  // not known: judged as past its handshake
  }
  return info.tcpi_bytes_received;
}

// The socket's cookie: the kernel's number for it, never given to another.
uint64_t CookieOf(int fd) {
  uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0) return 0;
  return cookie;
}

}  // namespace

struct BoundedListener::Impl {
  struct Waiting {
    int fd;
    SteadyClock::time_point since;
  };
  // A connection the server owns: its descriptor there, and a duplicate of
  // our own through which the listener can still shut it down. The socket
  // is known by its cookie (its inode where the kernel has no cookies):
  // once the server's descriptor names another socket, or none, the server
  // has closed it.
  struct Handed;
  using HandedList = std::list<Handed>;
  struct Handed {
    int fd;
    int own;
    uint64_t cookie;
    dev_t dev;
    ino_t ino;
    std::string peer;  // PeerName's; empty: none known
    uint64_t id;       // the listener's number for it, never given to another
    SteadyClock::time_point handed_at;
    SteadyClock::time_point last;  // the last event the server told of; its hand-off before any
    int calls = 0;                 // under way
    int began = 0;                 // calls begun, counted up to kRegularCalls
    HandedList* list = nullptr;    // `fresh`, `handed` or `credited` (see there)
    // In `unproven` while it may still be stuck in its handshake.
    std::optional<std::list<std::list<Handed>::iterator>::iterator> unproven_at;
  };

  ListenerOptions opts;
  std::vector<int> listen_fds;
  int port = 0;
  int first_listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  Handler handler;
  std::thread thread;
  std::mutex stop_mu;  // Stop against Stop
  std::atomic<bool> stopping{false};

  // The loop's own state: touched by its thread only (and by Stop after
  // the join).
  std::list<Waiting> waiting;  // oldest first
  std::unordered_map<int, std::list<Waiting>::iterator> waiting_by_fd;
  // The connections handed on, in the order they make room: by the time
  // of the last thing the server told of them (a call's start or end, a
  // message either way), or of their hand-off when it told nothing. What
  // the server tells moves a connection to the end (a list's iterators
  // stay valid across a splice), so that each event costs the same however
  // many are held; the list and the map by peer are shared with the
  // server's threads. `unproven` holds those not yet known to be past
  // their handshake, in the order they were handed on.
  // Those with the credit (a call under way, or kRegularCalls carried or
  // more) are in `credited` instead, in the same order, and count their
  // last event a `call_credit` later; those yet to carry their first call
  // are in `fresh`, in the order they were handed on, and make no room
  // before `first_call_grace` has passed since their hand-off.
  mutable std::mutex handed_mu;
  HandedList fresh;                                                      // guarded by handed_mu
  HandedList handed;                                                     // guarded by handed_mu
  HandedList credited;                                                   // guarded by handed_mu
  std::list<HandedList::iterator> unproven;                              // guarded by handed_mu
  std::unordered_map<int, HandedList::iterator> handed_by_own;           // guarded by handed_mu
  std::unordered_map<std::string, HandedList::iterator> handed_by_peer;  // guarded by handed_mu
  uint64_t last_id = 0;                                                  // guarded by handed_mu
  // Stop has run: the connections left are the server's to end.
  bool stopped = false;  // guarded by handed_mu
  SteadyClock::time_point last_sweep{};
  SteadyClock::time_point paused_until{};
  bool paused = false;
  SteadyClock::time_point last_log{};
  bool logged_once = false;
  uint64_t unlogged_cut = 0, unlogged_shut = 0, unlogged_no_descriptor = 0;

  // Readable from any thread.
  std::atomic<size_t> waiting_now{0};
  std::atomic<size_t> handed_now{0};
  std::atomic<uint64_t> accepted{0}, handed_total{0}, timed_out{0}, cut{0}, shut{0}, no_descriptor{0};

  ~Impl() {
    for (const HandedList* list : {&fresh, &handed, &credited}) {
      for (const Handed& h : *list) ::close(h.own);
    }
    for (int fd : listen_fds) ::close(fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  size_t HandedCount() const {
    std::lock_guard lock(handed_mu);
    return fresh.size() + handed.size() + credited.size();
  }

  size_t Held() const { return waiting.size() + HandedCount(); }

  void Publish() {
    waiting_now.store(waiting.size());
    handed_now.store(HandedCount());
  }

  void Close(int fd) {
    if (epoll_fd >= 0) (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
  }

  void Forget(int fd) {
    auto it = waiting_by_fd.find(fd);
    if (it == waiting_by_fd.end()) return;
    waiting.erase(it->second);
    waiting_by_fd.erase(it);
  }

  bool CloseOldestWaiting() {
    if (waiting.empty()) return false;
    const int fd = waiting.front().fd;
    Forget(fd);
    Close(fd);
    return true;
  }

  // Lets go of a handed connection: our duplicate is closed, the server's
  // descriptor stays the server's. Under handed_mu.
  void Release(HandedList::iterator it) {
    handed_by_own.erase(it->own);
    if (auto p = handed_by_peer.find(it->peer); p != handed_by_peer.end() && p->second == it) {
      handed_by_peer.erase(p);
    }
    Close(it->own);
    if (it->unproven_at) unproven.erase(*it->unproven_at);
    it->list->erase(it);
  }

  // The server told of the connection from `peer`: a call began (+1)
  // there, or a call begun on connection `id` ended (-1) or had a message
  // go either way (0). Gives the connection's number (0: none).
  uint64_t Note(std::string_view peer, int calls, uint64_t id) {
    const std::string name = PeerFromServer(peer);
    if (name.empty()) return 0;
    std::lock_guard lock(handed_mu);
    auto found = handed_by_peer.find(name);
    if (found == handed_by_peer.end()) return 0;
    const HandedList::iterator it = found->second;
    // The events of a call begun on an older connection from the same
    // port (let go of meanwhile) count nothing.
    if (calls <= 0 && (it->id != id || (calls < 0 && it->calls == 0))) return 0;
    it->calls += calls;
    // Stopped: the connection is the server's to end (ShutHanded ends what
    // the server has not).
    if (stopped) return it->id;
    if (calls > 0 && it->began < kRegularCalls) ++it->began;
    // A call is past the handshake.
    if (it->unproven_at) {
      unproven.erase(*it->unproven_at);
      it->unproven_at.reset();
    }
    it->last = SteadyClock::now();
    HandedList* from = it->list;
    it->list = it->calls > 0 || it->began >= kRegularCalls ? &credited : &handed;
    it->list->splice(it->list->end(), *from, it);
    return it->id;
  }

  // Whether the server's descriptor still names the socket handed on.
  static bool StillHeld(const Handed& h) {
    if (h.cookie != 0) return CookieOf(h.fd) == h.cookie;
    struct stat st{};
    return ::fstat(h.fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
  }

  // Lets go of the handed connections the server has closed.
  void Sweep(SteadyClock::time_point now) {
    last_sweep = now;
    std::lock_guard lock(handed_mu);
    for (HandedList* list : {&fresh, &handed, &credited}) {
      for (auto it = list->begin(); it != list->end();) {
        const auto next = std::next(it);
        if (!StillHeld(*it)) Release(it);
        it = next;
      }
    }
  }

  // The first handed connection that is stuck in its handshake: handed on
  // `handshake_grace` ago or more with fewer than `handshake_bytes` received.
  // Each connection is looked at until it is found past its handshake, so
  // the walk costs nothing per connection in the long run. Under handed_mu.
  std::optional<HandedList::iterator> StuckInHandshake(SteadyClock::time_point now) {
    while (!unproven.empty()) {
      const HandedList::iterator it = unproven.front();
      if (now - it->handed_at < opts.handshake_grace) return std::nullopt;
      if (BytesReceived(it->own) < opts.handshake_bytes) return it;
      unproven.pop_front();
      it->unproven_at.reset();
    }
    return std::nullopt;
  }

  // The handed connection to make room (see listener.h): one stuck in its
  // handshake, else the one the server told of longest ago (one with the
  // credit counting `call_credit` later; one yet to carry its first call,
  // its hand-off); none when that is one yet to carry its first call
  // handed on less than `first_call_grace` ago. Timed now, not at the loop
  // turn's start, as the connections' own times are. Under handed_mu.
  std::optional<HandedList::iterator> ToShut() {
    const auto now = SteadyClock::now();
    if (auto stuck = StuckInHandshake(now)) return stuck;
    HandedList* from = nullptr;
    SteadyClock::time_point counted{};
    auto consider = [&](HandedList& list, base::Duration credit) {
      if (list.empty() || (from != nullptr && list.front().last + credit >= counted)) return;
      from = &list;
      counted = list.front().last + credit;
    };
    consider(handed, base::Duration::zero());
    consider(credited, opts.call_credit);
    consider(fresh, base::Duration::zero());
    if (from == nullptr || (from == &fresh && now - fresh.front().handed_at < opts.first_call_grace)) {
      return std::nullopt;
    }
    return from->begin();
  }

  // Shuts down a handed connection to make room (ToShut). The server sees
  // its end and closes it, and a gRPC client reconnects by itself.
  bool ShutOneHanded() {
    std::lock_guard lock(handed_mu);
    const auto it = ToShut();
    if (!it) return false;
    (void)::shutdown((*it)->own, SHUT_RDWR);
    Release(*it);
    return true;
  }

  void HandOn(int fd) {
    // Our duplicate keeps the connection closable however long the server
    // holds it. A silent connection gives its descriptor for it if need be;
    // without one the connection is not taken.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    while (own < 0 && errno == EMFILE && CloseOldestWaiting()) {
      cut.fetch_add(1);
      ++unlogged_cut;
      own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    struct stat st{};
    if (own < 0 || ::fstat(own, &st) != 0) {
      no_descriptor.fetch_add(1);
      ++unlogged_no_descriptor;
      if (own >= 0) ::close(own);
      ::close(fd);
      return;
    }
    // Only its end is asked for (edge-triggered, so that nothing repeats
    // while the server has not closed its descriptor): the server shut it
    // down, or the peer is gone.
    epoll_event ev{};
    ev.events = EPOLLET;
    ev.data.fd = own;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, own, &ev) != 0) {
      ::close(own);
      ::close(fd);
      return;
    }
    // As gRPC's own listener sets its connections: small messages go out
    // at once.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Read before the server owns the descriptor: once it does, it may
    // close it and the number may name another socket. Its time is its own,
    // not the loop turn's: what the server told of others meanwhile came
    // before it.
    {
      std::lock_guard lock(handed_mu);
      const auto now = SteadyClock::now();
      fresh.push_back({fd, own, CookieOf(fd), st.st_dev, st.st_ino, PeerOf(fd), ++last_id, now, now});
      const HandedList::iterator it = std::prev(fresh.end());
      it->list = &fresh;
      it->unproven_at = unproven.insert(unproven.end(), it);
      handed_by_own[own] = it;
      // A peer named again (its port taken up again before the server
      // closed the old connection) names the newest connection.
      if (!it->peer.empty()) handed_by_peer[it->peer] = it;
    }
    handed_total.fetch_add(1);
    Publish();
    handler(fd);
  }

  // A handed connection has ended (shut down both ways).
  void Ended(int own, uint32_t events) {
    std::lock_guard lock(handed_mu);
    auto it = handed_by_own.find(own);
    if (it == handed_by_own.end() || (events & EPOLLHUP) == 0) return;
    Release(it->second);
  }

  // A new connection: handed on at once when its first bytes are already
  // there, otherwise held until they come.
  void Admit(int fd, SteadyClock::time_point now) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return HandOn(fd);
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ::close(fd);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return;
    }
    waiting.push_back({fd, now});
    waiting_by_fd[fd] = std::prev(waiting.end());
  }

  // A waiting connection has something to say: its first bytes, or its end.
  void Ready(int fd, uint32_t events) {
    if (waiting_by_fd.count(fd) == 0) return Ended(fd, events);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      Forget(fd);
      (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      return HandOn(fd);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
        (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) == 0) {
      return;
    }
    Forget(fd);
    Close(fd);
  }

  void ExpireWaiting(SteadyClock::time_point now) {
    while (!waiting.empty() && now - waiting.front().since >= opts.first_byte_timeout) {
      timed_out.fetch_add(1);
      CloseOldestWaiting();
    }
  }

  void SetAccepting(bool on) {
    for (int fd : listen_fds) {
      epoll_event ev{};
      ev.events = on ? uint32_t{EPOLLIN} : uint32_t{0};
      ev.data.fd = fd;
      (void)::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    }
  }

  void Pause(SteadyClock::time_point until) {
    paused = true;
    paused_until = until;
    SetAccepting(false);
  }

  // Room for one more: the server's closed connections are let go of (at
  // most once a loop turn), then the connection that has waited longest
  // for its first byte is closed, else a handed one is shut down
  // (ToShut). False when there is no room and none can be made now.
  bool MakeRoom(SteadyClock::time_point now) {
    if (Held() < opts.max_connections) return true;
    if (last_sweep != now) Sweep(now);
    if (Held() < opts.max_connections) return true;
    if (CloseOldestWaiting()) {
      cut.fetch_add(1);
      ++unlogged_cut;
    } else if (ShutOneHanded()) {
      shut.fetch_add(1);
      ++unlogged_shut;
    } else {
      return false;
    }
    return true;
  }

  void Accept(int listen_fd, SteadyClock::time_point now) {
    for (int turn = 0; turn < kAcceptsPerTurn && !paused && !stopping.load(std::memory_order_relaxed); ++turn) {
      // At the limit, room is made before the next connection is taken:
      // the connection picked to make it may begin a call at any moment
      // and be one that makes none. With nobody to make room (every place
      // a connection yet to carry its first call, within its time for it),
      // the next one waits in the backlog until somebody can.
      if (Held() >= opts.max_connections) {
        if (!Pending(listen_fd)) return;
        if (!MakeRoom(now)) {
          Pause(now + kRoomLook);
          return;
        }
      }
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          no_descriptor.fetch_add(1);
          ++unlogged_no_descriptor;
          // A connection that has said nothing gives its descriptor back.
          if (CloseOldestWaiting()) {
            cut.fetch_add(1);
            ++unlogged_cut;
            continue;
          }
        } else {
          opts.logger.Warn(opts.name + ": accept failed", {{"error", Cause(err)}});
        }
        Pause(now + kDescriptorPause);
        return;
      }
      accepted.fetch_add(1);
      Admit(fd, now);
    }
  }

  void MaybeLog(SteadyClock::time_point now) {
    if (unlogged_cut + unlogged_shut + unlogged_no_descriptor == 0) return;
    if (logged_once && now - last_log < kLogEvery) return;
    opts.logger.Warn(opts.name + ": connections closed at the connection limit",
                     {{"cut", unlogged_cut},
                      {"shut", unlogged_shut},
                      {"no_descriptor", unlogged_no_descriptor},
                      {"limit", opts.max_connections}});
    unlogged_cut = unlogged_shut = unlogged_no_descriptor = 0;
    last_log = now;
    logged_once = true;
  }

  // Milliseconds until the loop has something to do unasked.
  int WaitMillis(SteadyClock::time_point now) const {
    SteadyClock::time_point next = SteadyClock::time_point::max();
    if (!waiting.empty()) next = std::min(next, waiting.front().since + opts.first_byte_timeout);
    if (paused) next = std::min(next, paused_until);
    if (HandedCount() > 0) next = std::min(next, last_sweep + kSweepEvery);
    if (unlogged_cut + unlogged_shut + unlogged_no_descriptor > 0) next = std::min(next, last_log + kLogEvery);
    if (next == SteadyClock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the loop never wakes just before the time.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  void Loop() {
    std::vector<epoll_event> events(256);
    while (!stopping.load()) {
      const int n =
          ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), WaitMillis(SteadyClock::now()));
      if (n < 0 && errno != EINTR) {
        opts.logger.Error(opts.name + ": wait failed; no more connections are taken", {{"error", Cause(errno)}});
        return;
      }
      const auto now = SteadyClock::now();
      std::vector<int> ready_listeners;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == wake_fd) continue;
        if (std::find(listen_fds.begin(), listen_fds.end(), fd) != listen_fds.end()) {
          ready_listeners.push_back(fd);
        } else {
          Ready(fd, events[static_cast<size_t>(i)].events);
        }
      }
      if (stopping.load()) break;
      ExpireWaiting(now);
      if (now - last_sweep >= kSweepEvery && HandedCount() > 0) Sweep(now);
      if (paused && now >= paused_until) {
        paused = false;
        SetAccepting(true);
      }
      for (int fd : ready_listeners) Accept(fd, now);
      MaybeLog(now);
      Publish();
    }
  }
};

BoundedListener::BoundedListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BoundedListener::~BoundedListener() { Stop(); }

base::Result<std::unique_ptr<BoundedListener>> BoundedListener::Listen(std::string_view addr, ListenerOptions options) {
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return base::Error::New("listen tcp: " + hp.error().message());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  if (impl->opts.max_connections == 0) impl->opts.max_connections = 1;

  base::Listening on = base::ListenTCP(hp->first, hp->second);
  if (!on.ok()) return base::Error::New(prefix + on.failure.step + ": " + on.failure.cause);
  for (base::UniqueFd& fd : on.sockets) impl->listen_fds.push_back(fd.release());
  impl->port = on.port;
  impl->first_listen_fd = impl->listen_fds.front();
  return std::unique_ptr<BoundedListener>(new BoundedListener(std::move(impl)));
}

int BoundedListener::port() const { return impl_->port; }

int BoundedListener::listen_fd() const { return impl_->first_listen_fd; }

base::Status BoundedListener::Start(Handler handler) {
  Impl& d = *impl_;
  d.handler = std::move(handler);
  d.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (d.epoll_fd < 0) return base::Error::New(d.opts.name + ": epoll: " + Cause(errno));
  d.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d.wake_fd < 0) return base::Error::New(d.opts.name + ": eventfd: " + Cause(errno));
  for (int fd : d.listen_fds) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(d.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::Error::New(d.opts.name + ": epoll: " + Cause(errno));
    }
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = d.wake_fd;
  if (::epoll_ctl(d.epoll_fd, EPOLL_CTL_ADD, d.wake_fd, &wake) != 0) {
    return base::Error::New(d.opts.name + ": epoll: " + Cause(errno));
  }
  try {
    d.thread = std::thread([&d] { d.Loop(); });
  } catch (const std::system_error& e) {
    return base::Error::New(d.opts.name + ": start thread: " + LowerFirst(e.code().message()));
  }
  return {};
}

void BoundedListener::Stop() {
  Impl& d = *impl_;
  std::lock_guard lock(d.stop_mu);
  d.stopping.store(true);
  if (d.wake_fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(d.wake_fd, &one, sizeof one);
  }
  if (d.thread.joinable()) d.thread.join();
  for (int fd : d.listen_fds) ::close(fd);
  d.listen_fds.clear();
  for (const auto& w : d.waiting) ::close(w.fd);
  d.waiting.clear();
  d.waiting_by_fd.clear();
  // The loop is over: nothing more to watch.
  if (d.epoll_fd >= 0) {
    ::close(d.epoll_fd);
    d.epoll_fd = -1;
  }
  // The server's connections stay the server's, but those with no call
  // under way are shut down now: a server that stops would end them
  // anyway, and gRPC's stop waits for one still in its handshake (a client
  // that sent part of it and nothing more) until the handshake time-out.
  // Those with calls stay the server's to end, after their answers are
  // sent (ShutHanded ends what is left).
  {
    std::lock_guard handed_lock(d.handed_mu);
    d.stopped = true;
    for (const Impl::HandedList::iterator it : d.unproven) it->unproven_at.reset();
    d.unproven.clear();
    for (Impl::HandedList* list : {&d.fresh, &d.handed, &d.credited}) {
      for (auto it = list->begin(); it != list->end();) {
        const auto next = std::next(it);
        if (it->calls == 0) {
          (void)::shutdown(it->own, SHUT_RDWR);
          d.Release(it);
        }
        it = next;
      }
    }
  }
  d.Publish();
}

void BoundedListener::ShutHanded() {
  Impl& d = *impl_;
  std::lock_guard lock(d.stop_mu);
  if (!d.stopping.load()) return;
  {
    std::lock_guard handed_lock(d.handed_mu);
    for (Impl::HandedList* list : {&d.fresh, &d.handed, &d.credited}) {
      for (auto it = list->begin(); it != list->end();) {
        const auto next = std::next(it);
        (void)::shutdown(it->own, SHUT_RDWR);
        d.Release(it);
        it = next;
      }
    }
  }
  d.Publish();
}

uint64_t BoundedListener::CallBegan(std::string_view peer) { return impl_->Note(peer, 1, 0); }

void BoundedListener::CallEnded(std::string_view peer, uint64_t connection) { (void)impl_->Note(peer, -1, connection); }

void BoundedListener::Message(std::string_view peer, uint64_t connection) { (void)impl_->Note(peer, 0, connection); }

size_t BoundedListener::Waiting() const { return impl_->waiting_now.load(); }

size_t BoundedListener::Handed() const { return impl_->handed_now.load(); }

ListenerCounts BoundedListener::Counts() const {
  const Impl& d = *impl_;
  return {d.accepted.load(), d.handed_total.load(), d.timed_out.load(),
          d.cut.load(),      d.shut.load(),         d.no_descriptor.load()};
}

}  // namespace orvel::transport
