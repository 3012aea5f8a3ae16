#include "internal/transport/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::transport {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long accepting pauses when no descriptor is left and no waiting
// connection can give one back.
constexpr auto kDescriptorPause = std::chrono::milliseconds(100);
// The least time between two looks, below the limit, at which handed
// connections the server still holds (at the limit, every turn looks), and
// between two log lines about connections closed to make room.
constexpr auto kSweepEvery = std::chrono::seconds(1);
constexpr auto kLogEvery = std::chrono::minutes(1);
// Connections taken from the backlog in one turn, so that the first bytes
// of those already held are seen between turns.
constexpr int kAcceptsPerTurn = 256;

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string Cause(int err) { return LowerFirst(std::strerror(err)); }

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

// The socket's cookie: the kernel's number for it, never given to another.
uint64_t CookieOf(int fd) {
  uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0) return 0;
  return cookie;
}

int PortOf(int fd) {
  sockaddr_storage sa{};
  socklen_t size = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return 0;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return 0;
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
  struct Handed {
    int fd;
    int own;
    uint64_t cookie;
    dev_t dev;
    ino_t ino;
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
  std::list<Handed> handed;  // oldest first
  std::unordered_map<int, std::list<Handed>::iterator> handed_by_own;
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
    for (int fd : listen_fds) ::close(fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  size_t Held() const { return waiting.size() + handed.size(); }

  void Publish() {
    waiting_now.store(waiting.size());
    handed_now.store(handed.size());
  }

  void Close(int fd) {
    (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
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
  // descriptor stays the server's.
  void Release(std::list<Handed>::iterator it) {
    handed_by_own.erase(it->own);
    Close(it->own);
    handed.erase(it);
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
    for (auto it = handed.begin(); it != handed.end();) {
      const auto next = std::next(it);
      if (!StillHeld(*it)) Release(it);
      it = next;
    }
  }

  // Shuts down the connection handed on longest ago: the server sees its
  // end and closes it, and a gRPC client reconnects by itself.
  bool ShutOldestHanded() {
    if (handed.empty()) return false;
    (void)::shutdown(handed.front().own, SHUT_RDWR);
    Release(handed.begin());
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
    // close it and the number may name another socket.
    handed.push_back({fd, own, CookieOf(fd), st.st_dev, st.st_ino});
    handed_by_own[own] = std::prev(handed.end());
    handed_total.fetch_add(1);
    Publish();
    handler(fd);
  }

  // A handed connection has ended (shut down both ways).
  void Ended(int own, uint32_t events) {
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

  void Pause(SteadyClock::time_point now) {
    paused = true;
    paused_until = now + kDescriptorPause;
    SetAccepting(false);
  }

  // Room for one more: the server's closed connections are let go of (at
  // most once a loop turn), then the connection that has waited longest
  // for its first byte is closed, else the one handed on longest ago is
  // shut down.
  void MakeRoom(SteadyClock::time_point now) {
    if (Held() < opts.max_connections) return;
    if (last_sweep != now) Sweep(now);
    if (Held() < opts.max_connections) return;
    if (CloseOldestWaiting()) {
      cut.fetch_add(1);
      ++unlogged_cut;
    } else if (ShutOldestHanded()) {
      shut.fetch_add(1);
      ++unlogged_shut;
    }
  }

  void Accept(int listen_fd, SteadyClock::time_point now) {
    for (int turn = 0; turn < kAcceptsPerTurn && !paused; ++turn) {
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
        Pause(now);
        return;
      }
      accepted.fetch_add(1);
      MakeRoom(now);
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
    if (!handed.empty()) next = std::min(next, last_sweep + kSweepEvery);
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
      if (!handed.empty() && now - last_sweep >= kSweepEvery) Sweep(now);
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

  // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone
  // where there is no IPv6.
  const bool any = hp->first.empty() || hp->first == "::";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (any) hints.ai_family = AF_INET6;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(any ? "::" : hp->first.c_str(), hp->second.c_str(), &hints, &found);
  if (rc != 0 && any) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, hp->second.c_str(), &hints, &found);
  }
  if (rc != 0) return base::Error::New(prefix + "lookup: " + LowerFirst(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  bool has_v4 = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) has_v4 = has_v4 || a->ai_family == AF_INET;

  // An address this machine does not have (the IPv6 loopback of
  // "localhost" where IPv6 is off, say) is passed over while another is
  // had; a port in use anywhere is an error.
  int port = 0;
  std::optional<base::Error> missed;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (!missed) missed = base::Error::New(prefix + "socket: " + Cause(errno));
      continue;
    }
    // As gRPC's own listener does, so that a port in TIME_WAIT is not
    // taken for one in use.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) {
      const int v6only = has_v4 ? 1 : 0;
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    sockaddr_storage sa{};
    std::memcpy(&sa, a->ai_addr, a->ai_addrlen);
    if (port != 0) {
      // Port 0 took a free port for the first address: the others take
      // the same.
      if (sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(static_cast<uint16_t>(port));
      if (sa.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(static_cast<uint16_t>(port));
      }
    }
    const char* step = "bind: ";
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), a->ai_addrlen) == 0;
    if (ok) {
      step = "listen: ";
      ok = ::listen(fd, SOMAXCONN) == 0;
    }
    if (!ok) {
      const int err = errno;
      ::close(fd);
      base::Error error = base::Error::New(prefix + step + Cause(err));
      if (err != EADDRNOTAVAIL && err != EAFNOSUPPORT) return error;
      if (!missed) missed = std::move(error);
      continue;
    }
    if (port == 0) port = PortOf(fd);
    impl->listen_fds.push_back(fd);
  }
  if (impl->listen_fds.empty()) {
    return missed ? *missed : base::Error::New(prefix + "socket: no address to listen on");
  }
  impl->port = port;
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
  // The server's connections stay the server's.
  for (const auto& h : d.handed) ::close(h.own);
  d.handed.clear();
  d.handed_by_own.clear();
  d.Publish();
}

size_t BoundedListener::Waiting() const { return impl_->waiting_now.load(); }

size_t BoundedListener::Handed() const { return impl_->handed_now.load(); }

ListenerCounts BoundedListener::Counts() const {
  const Impl& d = *impl_;
  return {d.accepted.load(), d.handed_total.load(), d.timed_out.load(),
          d.cut.load(),      d.shut.load(),         d.no_descriptor.load()};
}

}  // namespace orvel::transport
