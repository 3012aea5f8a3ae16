#include "internal/transport/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The ceiling of a wait for something a test expects to happen: far beyond
// what it takes on two busy cores under a sanitizer, so that only a fault
// reaches it. A wait for what should not happen stays short instead.
constexpr std::chrono::seconds kLongWait{60};

// One client socket to 127.0.0.1:port (or [::1]:port); closed with the
// object.
class Client {
 public:
  // From `local_port` when given (IPv4 only).
  explicit Client(int port, int family = AF_INET, int local_port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local_port != 0 && fd_ >= 0) {
      const int on = 1;
      (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<uint16_t>(local_port));
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    sockaddr_storage sa{};
    socklen_t size = sizeof(sockaddr_in);
    if (family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      in6.sin6_addr = in6addr_loopback;
      size = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port));
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), size) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // The client's own port: its part of the peer's name the server knows.
  int local_port() const {
    sockaddr_storage sa{};
    socklen_t size = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &size) != 0) return 0;
    return ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(sa).sin_port);
  }
  // Resets the connection and closes the socket: its port is free again at
  // once.
  void Abort() {
    const linger off{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size());
  }
  // True when the server closes the connection within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max(left.count(), int64_t{1}))) <= 0) continue;
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
  }
  std::string Read(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The server behind the listener: keeps every descriptor handed to it.
class Served {
 public:
  ~Served() { CloseAll(); }
  BoundedListener::Handler Handler() {
    return [this](int fd) {
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      cv_.notify_all();
    };
  }
  // Waits for the `n`th descriptor; -1 when it does not come within `wait`.
  int Wait(size_t n, std::chrono::milliseconds wait = kLongWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return fds_.size() >= n; })) return -1;
    return fds_[n - 1];
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return fds_.size();
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
};

template <typename F>
bool Eventually(F done, std::chrono::milliseconds wait = kLongWait) {
  const auto until = Clock::now() + wait;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ListenerTest : public ::testing::Test {
 protected:
  std::unique_ptr<BoundedListener> Start(ListenerOptions opts) {
    opts.logger = base::Logger(log_);
    opts.name = "test";
    auto listener = BoundedListener::Listen("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(listener.ok()) << listener.error().message();
    if (!listener.ok()) return nullptr;
    EXPECT_TRUE((*listener)->Start(served_.Handler()).ok());
    return std::move(*listener);
  }
  // A client of `listener` (from `local_port`; 0: any) past the handshake's
  // first write, once the server has it.
  std::unique_ptr<Client> Handed(const BoundedListener& listener, int local_port = 0) {
    auto c = std::make_unique<Client>(listener.port(), AF_INET, local_port);
    EXPECT_TRUE(c->Send(std::string(33, 'h')));
    EXPECT_GE(served_.Wait(++handed_), 0) << "served";
    return c;
  }
  // gRPC's name of a client as its peer.
  static std::string GRPCName(const Client& c) { return "ipv4:127.0.0.1:" + std::to_string(c.local_port()); }

  std::shared_ptr<base::CapturingSink> log_ = std::make_shared<base::CapturingSink>();
  Served served_;
  size_t handed_ = 0;  // the clients Handed() gave
};

TEST_F(ListenerTest, AConnectionIsHandedOnWithItsFirstBytesAndSilentOnesAreClosedInTime) {
  // Long enough that every client is taken, and the one that speaks has
  // spoken, before the silent ones' time is up, however busy the machine.
  constexpr auto kFirstByte = 2s;
  auto listener = Start({.max_connections = 100, .first_byte_timeout = kFirstByte});
  ASSERT_TRUE(listener);
  Client speaker(listener->port());
  const auto connected = Clock::now();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<Client>(listener->port()));
  ASSERT_TRUE(Eventually([&] { return listener->Waiting() == 6; }));
  EXPECT_EQ(served_.Count(), 0u) << "nothing is handed on before it speaks";

  ASSERT_TRUE(speaker.Send("PRI * HTTP/2.0"));
  const int fd = served_.Wait(1);
  ASSERT_GE(fd, 0);
  // The server reads every byte the client sent, and answers.
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLongWait).count())), 1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::recv(fd, buf, sizeof buf, 0))), "PRI * HTTP/2.0");
  ASSERT_EQ(::send(fd, "ok", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(speaker.Read(kLongWait), "ok");
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_EQ(nodelay, 1) << "small messages go out at once, as from gRPC's own listener";

  for (auto& c : silent) EXPECT_TRUE(c->ClosedWithin(kLongWait));
  EXPECT_GE(Clock::now() - connected, kFirstByte - 50ms) << "not before their time";
  EXPECT_TRUE(Eventually([&] { return listener->Waiting() == 0; }));
  const ListenerCounts counts = listener->Counts();
  EXPECT_EQ(counts.accepted, 6u);
  EXPECT_EQ(counts.handed, 1u);
  EXPECT_EQ(counts.timed_out, 5u);
  EXPECT_EQ(counts.cut + counts.shut, 0u);
  EXPECT_FALSE(speaker.ClosedWithin(100ms)) << "the served connection is the server's";
}

TEST_F(ListenerTest, AtTheLimitTheLongestSilentConnectionMakesRoom) {
  auto listener = Start({.max_connections = 4, .first_byte_timeout = 60s});
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Client>(listener->port()));
    ASSERT_TRUE(Eventually([&] { return listener->Waiting() == silent.size(); }));
  }
  // A fifth silent one takes the place of the first.
  silent.push_back(std::make_unique<Client>(listener->port()));
  EXPECT_TRUE(silent[0]->ClosedWithin(kLongWait));
  EXPECT_FALSE(silent[1]->ClosedWithin(50ms));
  // A client that speaks at once is served whatever the silent ones hold.
  for (int i = 0; i < 3; ++i) {
    Client speaker(listener->port());
    ASSERT_TRUE(speaker.Send("x"));
    EXPECT_GE(served_.Wait(static_cast<size_t>(i + 1)), 0) << i;
  }
  EXPECT_TRUE(Eventually([&] { return listener->Waiting() == 1 && listener->Handed() == 3; }))
      << listener->Waiting() << " waiting, " << listener->Handed() << " handed on";
  EXPECT_EQ(listener->Counts().cut, 4u);
  EXPECT_EQ(listener->Counts().shut, 0u);
  // Logged once, with the count so far; the next line waits a minute.
  auto line = log_->Find("test: connections closed at the connection limit");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, base::LogLevel::kWarn);
  EXPECT_EQ(line->Find("cut")->Text(), "1");
  EXPECT_EQ(line->Find("limit")->Text(), "4");
  EXPECT_EQ(log_->Count("test: connections closed at the connection limit"), 1u);
}

// A local program that holds every place with connections the server has
// taken (one byte sent, or a whole handshake and then nothing) locks no new
// client out: the connection handed on longest ago is shut down for it.
TEST_F(ListenerTest, WhenTheServerHoldsEveryPlaceTheOldestHandedConnectionMakesRoom) {
  auto listener = Start({.max_connections = 2, .first_byte_timeout = 60s});
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<Client>(listener->port()));
    ASSERT_TRUE(clients.back()->Send("x"));
    ASSERT_GE(served_.Wait(static_cast<size_t>(i + 1)), 0) << "the new client is served";
    if (i >= 2) {
      EXPECT_TRUE(clients[static_cast<size_t>(i - 2)]->ClosedWithin(kLongWait)) << "the oldest one is shut down";
      EXPECT_FALSE(clients[static_cast<size_t>(i - 1)]->ClosedWithin(20ms)) << "the one after it is kept";
    }
  }
  EXPECT_EQ(listener->Counts().shut, 10u);
  EXPECT_EQ(listener->Counts().cut, 0u);
  EXPECT_TRUE(Eventually([&] { return listener->Handed() == 2; })) << listener->Handed();
  auto line = log_->Find("test: connections closed at the connection limit");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->Find("shut")->Text(), "1");
  EXPECT_EQ(log_->Count("test: connections closed at the connection limit"), 1u);

  // The server closes what it held (without shutting it down); the next two
  // clients, at once, take their places with nobody shut down for them, and
  // the closed ones' clients see the end although the listener held
  // duplicates.
  served_.CloseAll();
  std::vector<std::unique_ptr<Client>> next;
  for (int i = 0; i < 2; ++i) {
    next.push_back(std::make_unique<Client>(listener->port()));
    ASSERT_TRUE(next.back()->Send("x"));
    EXPECT_GE(served_.Wait(static_cast<size_t>(i + 1)), 0) << i;
  }
  for (size_t i = 10; i < 12; ++i) EXPECT_TRUE(clients[i]->ClosedWithin(kLongWait)) << i;
  for (auto& c : next) EXPECT_FALSE(c->ClosedWithin(50ms));
  EXPECT_EQ(listener->Counts().shut, 10u) << "the closed ones are no longer counted";
  EXPECT_TRUE(Eventually([&] { return listener->Handed() == 2; })) << listener->Handed();
}

// Handed connections make room in the order of the last event the server
// told of each (a call's start or end, a message either way; nothing: its
// hand-off), however many calls are under way there (with no credit for
// those): a connection that carries a message between every two newcomers
// keeps its place beside ones with a call that sends nothing and a flood
// that churns through the places left.
TEST_F(ListenerTest, TheConnectionToldOfLongestAgoMakesRoom) {
  auto listener =
      Start({.max_connections = 3, .first_byte_timeout = 60s, .handshake_grace = 0s, .call_credit = 0s});
  ASSERT_TRUE(listener);
  auto connect = [&] { return Handed(*listener); };
  // gRPC's name of a peer, and the plain one: both are understood.
  auto grpc_name = GRPCName;
  auto plain_name = [](const Client& c) { return "127.0.0.1:" + std::to_string(c.local_port()); };

  auto kept = connect();
  auto quiet = connect();
  auto watched = connect();
  const uint64_t watched_call = listener->CallBegan(grpc_name(*watched));  // a call that sends nothing more
  listener->Message(grpc_name(*watched), watched_call);
  listener->CallEnded(grpc_name(*quiet), 0);  // an end with no call counts nothing
  const uint64_t kept_call = listener->CallBegan(plain_name(*kept));
  listener->CallEnded(grpc_name(*kept), kept_call);
  EXPECT_EQ(listener->CallBegan("ipv4:127.0.0.1:1"), 0u);  // not a connection handed on
  listener->Message("nonsense", 0);

  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    flood.push_back(connect());
    Client& made_room = i == 0 ? *quiet : i == 1 ? *watched : *flood[static_cast<size_t>(i - 2)];
    EXPECT_TRUE(made_room.ClosedWithin(kLongWait));
    listener->Message(grpc_name(*kept), kept_call);
  }
  EXPECT_FALSE(kept->ClosedWithin(20ms));
  EXPECT_EQ(listener->Counts().shut, 6u);

  // Told of nothing more, it goes in its turn.
  for (int i = 0; i < 3; ++i) flood.push_back(connect());
  for (Client* c : {flood[4].get(), flood[5].get(), kept.get()}) EXPECT_TRUE(c->ClosedWithin(kLongWait));
  EXPECT_FALSE(flood[6]->ClosedWithin(20ms));
  EXPECT_EQ(listener->Counts().shut, 9u);
  EXPECT_EQ(listener->Counts().cut, 0u);
}

// A connection with a call under way, or one that has carried two calls or
// more, counts its last event the credit later: beside connections that
// carried one call each, it keeps its place although its last event is the
// oldest, while the credit lasts; one yet to carry its first call, past its
// grace, counts from its hand-off with no credit.
TEST_F(ListenerTest, AConnectionWithCallsCountsItsLastEventLater) {
  struct Case {
    std::string name;
    int calls;      // begun and ended
    bool under_way;  // and one more begun
    base::Duration credit;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"two calls", 2, false, 600s, true},
      {"a call under way", 0, true, 600s, true},
      {"two calls, no credit", 2, false, 0s, false},
      {"a call under way, no credit", 0, true, 0s, false},
      {"no call yet", 0, false, 600s, false},
      {"one call", 1, false, 600s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served served;
    auto listener = BoundedListener::Listen("127.0.0.1:0", {.max_connections = 3,
                                                            .first_byte_timeout = 60s,
                                                            .handshake_grace = 0s,
                                                            .call_credit = c.credit,
                                                            .first_call_grace = 0s});
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE((*listener)->Start(served.Handler()).ok());
    size_t n = 0;
    std::vector<std::unique_ptr<Client>> clients;
    auto connect = [&](int calls, bool under_way) {
      clients.push_back(std::make_unique<Client>((*listener)->port()));
      EXPECT_TRUE(clients.back()->Send(std::string(33, 'h')));
      EXPECT_GE(served.Wait(++n), 0) << "served";
      const std::string name = "127.0.0.1:" + std::to_string(clients.back()->local_port());
      for (int i = 0; i < calls; ++i) (*listener)->CallEnded(name, (*listener)->CallBegan(name));
      if (under_way) (*listener)->CallBegan(name);
    };
    connect(c.calls, c.under_way);
    for (int i = 0; i < 4; ++i) connect(1, false);
    // Room was made twice: from the ones that called once, or from the
    // oldest.
    EXPECT_EQ(clients[0]->ClosedWithin(c.kept ? 50ms : kLongWait), !c.kept);
    EXPECT_TRUE(clients[1]->ClosedWithin(kLongWait));
    EXPECT_EQ(clients[2]->ClosedWithin(c.kept ? kLongWait : 50ms), c.kept);
    EXPECT_EQ((*listener)->Counts().shut, 2u);
  }
}

// Newcomers yet to carry their first call, however fast they come, count
// from their hand-off and make no room within their grace: a connection
// that carries calls, told of before each of them came, keeps its place,
// and the next connection waits in the backlog while the one told of
// longest ago is such a newcomer; once none is, that one makes room.
TEST_F(ListenerTest, NewcomersMakeNoRoomBeforeTheirFirstCallNorPushOutAConnectionWithCalls) {
  auto listener =
      Start({.max_connections = 3,
             .first_byte_timeout = 60s,
             .handshake_grace = 0s,
             .call_credit = 600s,
             .first_call_grace = 600s});
  ASSERT_TRUE(listener);
  auto kept = Handed(*listener);
  for (int i = 0; i < 2; ++i) listener->CallEnded(GRPCName(*kept), listener->CallBegan(GRPCName(*kept)));
  auto first = Handed(*listener);
  auto second = Handed(*listener);
  Client next(listener->port());
  ASSERT_TRUE(next.Send(std::string(33, 'h')));
  EXPECT_EQ(served_.Wait(handed_ + 1, 200ms), -1) << "nobody makes room";
  // The first newcomer carries a call: the second, yet to carry one, is now
  // the one told of longest ago.
  listener->CallEnded(GRPCName(*first), listener->CallBegan(GRPCName(*first)));
  EXPECT_EQ(served_.Wait(handed_ + 1, 200ms), -1) << "nobody makes room";
  EXPECT_FALSE(kept->ClosedWithin(20ms));
  // The second carries one too: the first makes room.
  listener->CallEnded(GRPCName(*second), listener->CallBegan(GRPCName(*second)));
  EXPECT_GE(served_.Wait(++handed_), 0) << "served once room was made";
  EXPECT_TRUE(first->ClosedWithin(kLongWait));
  for (Client* c : {kept.get(), second.get()}) EXPECT_FALSE(c->ClosedWithin(20ms));
  EXPECT_EQ(listener->Counts().shut, 1u);
}

// A connection stuck in its handshake (fewer bytes than a real client's
// first write: the HTTP/2 client preface and nothing more, once handed on
// the grace ago) makes room before any other, however long ago that other
// was told of; within the grace it counts as any other.
TEST_F(ListenerTest, AConnectionStuckInItsHandshakeMakesRoomFirst) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string handshake = preface + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  for (const bool in_grace : {false, true}) {
    SCOPED_TRACE(in_grace ? "within the grace" : "past the grace");
    Served served;
    auto listener = BoundedListener::Listen("127.0.0.1:0", {.max_connections = 3,
                                                            .first_byte_timeout = 60s,
                                                            .handshake_grace = in_grace ? 600s : 0s});
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE((*listener)->Start(served.Handler()).ok());
    size_t n = 0;
    auto connect = [&](const std::string& send) {
      auto c = std::make_unique<Client>((*listener)->port());
      EXPECT_TRUE(c->Send(send));
      EXPECT_GE(served.Wait(++n), 0) << "served";
      return c;
    };
    auto idle = connect(handshake);
    auto stuck = connect(preface);
    auto whole = connect(handshake);
    auto newcomer = connect(handshake);
    EXPECT_TRUE((in_grace ? idle : stuck)->ClosedWithin(kLongWait));
    EXPECT_FALSE((in_grace ? stuck : idle)->ClosedWithin(20ms));
    EXPECT_FALSE(whole->ClosedWithin(20ms));
    EXPECT_EQ((*listener)->Counts().shut, 1u);
  }
}

// The server's threads tell of calls and messages while the listener's own
// thread hands connections on and shuts them down to make room.
TEST_F(ListenerTest, EventsFromTheServersThreadsBesideAChurningFlood) {
  auto listener = Start({.max_connections = 8, .first_byte_timeout = 60s, .handshake_grace = 0s});
  ASSERT_TRUE(listener);
  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu
  std::atomic<bool> done{false};
  std::vector<std::thread> server_threads;
  for (int t = 0; t < 4; ++t) {
    server_threads.emplace_back([&, t] {
      for (size_t i = 0; !done.load(); ++i) {
        std::string name;
        {
          std::lock_guard lock(mu);
          if (names.empty()) continue;
          name = names[(i * 7 + static_cast<size_t>(t)) % names.size()];
        }
        const uint64_t call = listener->CallBegan(name);
        listener->Message(name, call);
        listener->CallEnded(name, call);
      }
    });
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(listener->port()));
    ASSERT_TRUE(clients.back()->Send(std::string(33, 'h')));
    ASSERT_GE(served_.Wait(i + 1), 0);
    std::lock_guard lock(mu);
    names.push_back(GRPCName(*clients.back()));
  }
  done.store(true);
  for (auto& t : server_threads) t.join();
  EXPECT_EQ(listener->Counts().shut, 32u);
  EXPECT_TRUE(Eventually([&] { return listener->Handed() == 8; })) << listener->Handed();
}

// The events of a call that the server tells of after the listener let go
// of its connection belong to that connection, not to a newer one from the
// same address and port: the old call's late end takes nothing from the
// new connection's call under way, which keeps its credit.
TEST_F(ListenerTest, AnOldConnectionsLateEventsCountNothingForANewOneFromItsPort) {
  auto listener =
      Start({.max_connections = 2, .first_byte_timeout = 60s, .handshake_grace = 0s, .call_credit = 600s});
  ASSERT_TRUE(listener);
  auto connect = [&](int local_port) { return Handed(*listener, local_port); };
  auto name = GRPCName;

  // From a port below the system's range for ephemeral ones, so that no
  // other connection on the machine takes it up between the two.
  std::unique_ptr<Client> old;
  for (int port = 20000 + static_cast<int>(::getpid() % 8000); !old || !old->connected(); ++port) {
    ASSERT_LT(port, 28100) << "no free port";
    old = std::make_unique<Client>(listener->port(), AF_INET, port);
  }
  EXPECT_TRUE(old->Send(std::string(33, 'h')));
  ASSERT_GE(served_.Wait(++handed_), 0) << "served";
  const int port = old->local_port();
  const std::string old_name = name(*old);
  const uint64_t old_call = listener->CallBegan(old_name);
  old->Abort();  // the listener lets go of it at once; its call is still the server's
  ASSERT_TRUE(Eventually([&] { return listener->Handed() == 0; })) << listener->Handed();

  auto fresh = connect(port);
  ASSERT_EQ(name(*fresh), old_name);
  EXPECT_NE(listener->CallBegan(name(*fresh)), old_call);  // its first call, under way
  listener->CallEnded(old_name, old_call);                 // the old call's end, told late
  listener->Message(old_name, old_call);
  auto once = connect(0);
  listener->CallEnded(name(*once), listener->CallBegan(name(*once)));
  auto newcomer = connect(0);
  EXPECT_TRUE(once->ClosedWithin(kLongWait)) << "carried one call, none under way";
  EXPECT_FALSE(fresh->ClosedWithin(50ms)) << "a call under way";
  EXPECT_EQ(listener->Counts().shut, 1u);
}

// A stopping listener shuts down the handed connections with no call under
// way (gRPC's own stop would wait for one in its handshake); one with a
// call under way stays the server's to end, also once that call ended (its
// answer may not have left yet), until the server's stop will wait no
// longer (ShutHanded).
TEST_F(ListenerTest, StopShutsDownTheHandedConnectionsWithNoCallUnderWay) {
  auto listener = Start({.max_connections = 10, .first_byte_timeout = 60s});
  ASSERT_TRUE(listener);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(listener->port()));
    ASSERT_TRUE(clients.back()->Send("x"));
    ASSERT_GE(served_.Wait(static_cast<size_t>(i + 1)), 0);
  }
  auto name = [](const Client& c) { return "127.0.0.1:" + std::to_string(c.local_port()); };
  listener->CallEnded(name(*clients[1]), listener->CallBegan(name(*clients[1])));
  const uint64_t under_way = listener->CallBegan(name(*clients[2]));
  listener->Stop();
  EXPECT_TRUE(clients[0]->ClosedWithin(kLongWait)) << "never carried a call";
  EXPECT_TRUE(clients[1]->ClosedWithin(kLongWait)) << "idle";
  EXPECT_FALSE(clients[2]->ClosedWithin(50ms)) << "a call under way";
  listener->Message(name(*clients[2]), under_way);
  EXPECT_FALSE(clients[2]->ClosedWithin(50ms)) << "a message of its call";
  listener->CallEnded(name(*clients[2]), under_way);
  EXPECT_FALSE(clients[2]->ClosedWithin(50ms)) << "its call ended, its answer maybe not sent";
  EXPECT_EQ(listener->Handed(), 1u);
  listener->ShutHanded();
  EXPECT_TRUE(clients[2]->ClosedWithin(kLongWait)) << "the server's stop waits no longer";
  EXPECT_EQ(listener->Handed(), 0u);
}

// A peer is known by its address whatever the listening socket: IPv6, and
// an IPv4 client of a socket on every interface (which the system names as
// an IPv4 address mapped into IPv6, and gRPC as IPv4).
TEST_F(ListenerTest, APeerIsKnownOverIPv6AndOnEveryInterface) {
  struct Case {
    std::string addr;
    int family;
    std::string grpc_prefix;
  };
  for (const Case& c : {Case{"[::1]:0", AF_INET6, "ipv6:%5B::1%5D:"}, Case{":0", AF_INET, "ipv4:127.0.0.1:"}}) {
    SCOPED_TRACE(c.addr);
    auto listener = BoundedListener::Listen(
        c.addr, {.max_connections = 2, .first_byte_timeout = 60s, .handshake_grace = std::chrono::seconds(0)});
    if (!listener.ok()) {
      EXPECT_EQ(c.family, AF_INET6) << listener.error().message();
      continue;  // no IPv6 here
    }
    Served served;
    ASSERT_TRUE((*listener)->Start(served.Handler()).ok());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>((*listener)->port(), c.family));
      ASSERT_TRUE(clients.back()->Send("x"));
      ASSERT_GE(served.Wait(static_cast<size_t>(i + 1)), 0);
      if (i == 0) (*listener)->CallBegan(c.grpc_prefix + std::to_string(clients[0]->local_port()));
    }
    // Each sent a byte: stuck in its handshake but for the one the server
    // told of.
    EXPECT_TRUE(clients[1]->ClosedWithin(kLongWait)) << "stuck in its handshake";
    EXPECT_FALSE(clients[0]->ClosedWithin(20ms)) << "past its handshake, although the oldest";
  }
}

// Without a descriptor to accept with, a silent connection gives its own
// back; a client that speaks is still served.
TEST_F(ListenerTest, WithNoDescriptorLeftASilentConnectionGivesItsOwn) {
  EXPECT_EXIT(
      {
        auto listener = BoundedListener::Listen("127.0.0.1:0", {.max_connections = 1000, .first_byte_timeout = 60s});
        if (!listener.ok()) ::_exit(2);
        // Every client connects before the limit falls: the kernel holds
        // them in the backlog until the listener starts taking them.
        std::vector<std::unique_ptr<Client>> silent;
        for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<Client>((*listener)->port()));
        Client speaker((*listener)->port());
        if (!speaker.Send("x")) ::_exit(3);
        const int next = ::dup(0);
        ::close(next);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(next) + 6;  // the listener's own two, and a few connections
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(4);
        if (!(*listener)->Start(served_.Handler()).ok()) ::_exit(5);
        if (served_.Wait(1) < 0) ::_exit(6);
        if ((*listener)->Counts().no_descriptor == 0) ::_exit(7);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ListenTest, AddressesAndFailures) {
  auto taken = BoundedListener::Listen("127.0.0.1:0", {});
  ASSERT_TRUE(taken.ok());
  const std::string taken_addr = "127.0.0.1:" + std::to_string((*taken)->port());
  auto again = BoundedListener::Listen(taken_addr, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen tcp " + taken_addr + ": bind: address already in use");
  auto no_port = BoundedListener::Listen("127.0.0.1", {});
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error().message(), "listen tcp: address 127.0.0.1: missing port in address");
  auto bad_host = BoundedListener::Listen("no-such-host.invalid:0", {});
  ASSERT_FALSE(bad_host.ok());
  EXPECT_EQ(bad_host.error().message().rfind("listen tcp no-such-host.invalid:0: lookup: ", 0), 0u)
      << bad_host.error().message();

  // Every interface: IPv4 clients reach it (through IPv6 where there is one).
  auto any = BoundedListener::Listen(":0", {});
  ASSERT_TRUE(any.ok()) << any.error().message();
  Served served;
  ASSERT_TRUE((*any)->Start(served.Handler()).ok());
  Client client((*any)->port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("x"));
  EXPECT_GE(served.Wait(1), 0);
  (*any)->Stop();
  (*any)->Stop();
  EXPECT_FALSE(Client((*any)->port()).connected()) << "nothing listens after Stop";
}

}  // namespace
}  // namespace orvel::transport
