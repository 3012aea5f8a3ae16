// Test helpers: a server on a free loopback port, a raw connection for what
// an HTTP client library will not send (partial headers, pipelining), and
// clients that hold a server's places the way a hostile local program does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"

namespace orvel::httpserver::testing {

// The ceiling of a wait for something a test expects to happen: far beyond
// what it takes on two busy cores under a sanitizer, so that only a fault
// reaches it. A wait for what should not happen stays short instead.
inline constexpr std::chrono::seconds kLongWait{60};

// Waits until `done` holds, looking every millisecond, for at most `wait`.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds wait = kLongWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Lets a handler held on `latch` go when destroyed, so that it goes on,
// whatever a test's outcome, before the server stops.
struct LetGo {
  std::latch& latch;
  ~LetGo() { latch.count_down(); }
};

// Answers "done <path>"; "/hold" first counts `entered` down, then waits in
// the handler until `release` opens.
inline Handler Holding(std::latch& entered, std::latch& release) {
  return [&entered, &release](Request& req, Response& res) {
    if (req.path == "/hold") {
      entered.count_down();
      release.wait();
    }
    res.body = "done " + req.path;
  };
}

// A started server on 127.0.0.1 port 0; shut down (without grace) when
// destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, Options options = {})
      : server_(std::make_unique<Server>(std::move(handler), std::move(options))) {
    if (auto st = server_->Listen("127.0.0.1:0"); !st.ok()) throw std::runtime_error(st.error().message());
    if (auto st = server_->Start(); !st.ok()) throw std::runtime_error(st.error().message());
  }
  Server& server() { return *server_; }
  std::string addr() const { return server_->Addr(); }
  std::string url(std::string_view path = "") const { return "http://" + server_->Addr() + std::string(path); }
  int port() const { return std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1)); }

 private:
  std::unique_ptr<Server> server_;
};

// How a RawConn's socket is made before it connects.
struct SocketShape {
  // A receive window of a few KB and small segments, so that the server's
  // writes to a client that reads nothing stall after some 100 KB rather
  // than the few MB loopback's buffers take.
  bool small_window = false;
};

// One blocking TCP connection to 127.0.0.1.
class RawConn {
 public:
  // Connected to `port`; throws when it cannot connect.
  explicit RawConn(int port, SocketShape shape = {}) : RawConn(shape) {
    // Constructed by the delegate: the destructor closes the socket.
    if (!Connect(port)) throw std::runtime_error("connect failed");
  }
  // A socket not yet connected (see Connect), so that a test can make its
  // descriptors before it lowers the limit of open files.
  explicit RawConn(SocketShape shape) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (shape.small_window) {
      const int window = 4096, segment = 536;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }

  // Connects the socket made unconnected; false when it cannot.
  bool Connect(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until bytes from the peer (or its close) wait to be read; false
  // when `wait` passes first.
  bool WaitReadable(std::chrono::milliseconds wait = kLongWait) { return Readable(wait); }

  // Waits until the peer's system has taken every byte sent (acknowledged
  // it: the bytes wait in the peer's socket, or its program has read them);
  // false when `wait` passes first.
  bool WaitDelivered(std::chrono::milliseconds wait = kLongWait) {
    return WaitFor(
        [&] {
          int unsent = 0;
          return ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent == 0;
        },
        wait);
  }

  // Reads until the peer closes or `wait` passes without data; `closed`
  // tells which.
  std::string ReadAll(std::chrono::milliseconds wait, bool* closed = nullptr) {
    return ReadUntil([](const std::string&) { return false; }, wait, closed);
  }

  // Reads until what came makes `done` true, the peer closes, or `wait`
  // passes without data; `closed` tells whether the peer closed.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds wait = kLongWait, bool* closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    while (!done(out)) {
      if (!Readable(wait)) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads one answer: the head and a body of its Content-Length; nullopt
  // when the connection ends first or `wait` passes without data; `closed`
  // tells which.
  std::optional<std::string> ReadResponse(std::chrono::milliseconds wait = std::chrono::seconds(10),
                                          bool* closed = nullptr) {
    if (closed) *closed = false;
    while (true) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const std::string head = pending_.substr(0, end);
        if (const size_t at = Lower(head).find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 17));
        }
        if (pending_.size() >= end + 4 + length) {
          std::string one = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return one;
        }
      }
      if (!Readable(wait)) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int fd_ = -1;
  std::string pending_;
};

// What requests sent whole met: answered with 200, closed without an
// answer, or neither within the wait; and the longest an answered one took
// from its connect.
struct WholeRequests {
  int answered = 0;
  int closed = 0;
  int unanswered = 0;
  std::chrono::milliseconds slowest{0};
  // Requests sent again on a new connection: their client was held up
  // between its connect and its write, and the server closed the
  // connection as a silent one (see SendWholeRequests).
  int resent = 0;
  // What the first request not answered with 200 met, for the failure's
  // message: when its write ended and when the connection ended, from its
  // connect, and what came of an answer.
  std::string first_failure;
};

// Sends `request` `count` times, whole in one write on a new connection
// each time, from `clients` clients at once; each waits up to `wait` from
// its first connect for its answer. A server at its cap may close a
// connection that has sent nothing for `silent_after` (0: never): a client
// whose request reached the server's system that long after its connect
// began (a busy machine's scheduler can hold up the client's write, or the
// system's delivery of it) and that was closed without an answer was no
// client that sent its request at once, and sends it again on a new
// connection, as HTTP has a client do.
inline WholeRequests SendWholeRequests(int port, const std::string& request, int count, int clients,
                                       std::chrono::milliseconds wait,
                                       std::chrono::milliseconds silent_after = std::chrono::milliseconds(0)) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> answered{0}, closed{0}, unanswered{0}, resent{0};
  std::atomic<int64_t> slowest{0};
  std::mutex mu;
  std::string first_failure;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += clients) {
        const auto start = Clock::now();
        while (true) {
          const auto before = Clock::now();
          RawConn conn(port);
          // Late when the request reached the server's system (which a
          // busy machine can hold up after the write, too) `silent_after`
          // or more after the connect began.
          const bool sent = conn.Send(request) && conn.WaitDelivered(wait);
          const auto delivered = Clock::now();
          const bool late = silent_after.count() > 0 && delivered - before >= silent_after;
          const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(start + wait - Clock::now()),
                                     std::chrono::milliseconds(1));
          auto answer = sent ? conn.ReadResponse(left) : std::nullopt;
          if (answer && answer->starts_with("HTTP/1.1 200")) {
            ++answered;
            const int64_t took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            for (int64_t seen = slowest.load(); took > seen && !slowest.compare_exchange_weak(seen, took);) {
            }
            break;
          }
          bool gone = !sent;
          const std::string rest = sent ? conn.ReadAll(std::chrono::milliseconds(0), &gone) : "";
          if (gone && late && Clock::now() < start + wait) {
            ++resent;
            continue;
          }
          ++(gone ? closed : unanswered);
          std::lock_guard lock(mu);
          if (first_failure.empty()) {
            const auto ms = [&](Clock::time_point at) {
              return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - before).count());
            };
            const std::string got = answer.value_or("") + rest;
            first_failure = std::string(gone ? "closed" : "unanswered") + " " + ms(Clock::now()) +
                            " ms after its connect began, its request delivered at " + ms(delivered) + " ms; of an answer: \"" +
                            got.substr(0, 40) + "\" (" + std::to_string(got.size()) + " bytes)";
          }
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return {answered.load(), closed.load(), unanswered.load(), std::chrono::milliseconds(slowest.load()),
          resent.load(), first_failure};
}

// What requests sent one after another on one kept-alive connection met:
// answered with 200, the connection closed before any byte of the answer
// (the client then connects again for the next), or neither within the
// wait.
struct KeptAliveRequests {
  int answered = 0;
  int closed = 0;
  int unanswered = 0;
};

// Sends `request` `count` times on one connection, each once the answer
// before it has been read, as a browser's kept-alive connection does; each
// waits up to `wait` for its answer.
inline KeptAliveRequests SendOnOneConnection(int port, const std::string& request, int count,
                                             std::chrono::milliseconds wait) {
  KeptAliveRequests got;
  std::unique_ptr<RawConn> conn;
  for (int i = 0; i < count; ++i) {
    if (!conn) conn = std::make_unique<RawConn>(port);
    bool closed = !conn->Send(request);
    std::optional<std::string> answer;
    if (!closed) answer = conn->ReadResponse(wait, &closed);
    if (answer && answer->starts_with("HTTP/1.1 200")) {
      ++got.answered;
      continue;
    }
    ++(closed ? got.closed : got.unanswered);
    conn.reset();
  }
  return got;
}

// What a request sent at a pace met: its answer (nullopt when the
// connection closed first, or none came within the wait) and how long it
// took from the connect.
struct PacedRequest {
  std::optional<std::string> answer;
  std::chrono::milliseconds took{0};
};

// Sends `head` (a request's headers, naming the body's Content-Length),
// then `body` at `bytes_per_second`, a piece every 50 ms, on a new
// connection; waits up to `wait` for the answer.
inline PacedRequest SendAtPace(int port, const std::string& head, std::string_view body, size_t bytes_per_second,
                               std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  constexpr auto kEvery = std::chrono::milliseconds(50);
  const size_t piece = std::max<size_t>(bytes_per_second / 20, 1);
  PacedRequest out;
  RawConn conn(port);
  bool sent = conn.Send(head);
  auto next = start;
  while (sent && !body.empty()) {
    next += kEvery;
    std::this_thread::sleep_until(next);
    const size_t n = std::min(piece, body.size());
    sent = conn.Send(body.substr(0, n));
    body.remove_prefix(n);
  }
  out.answer = conn.ReadResponse(wait);  // at once when the connection was closed
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

// A steady upload: 100 KB to "/upload" at 50 KB a second, two seconds, well
// above the least pace.
inline PacedRequest SteadyUpload(int port, std::chrono::milliseconds wait) {
  constexpr size_t kBody = 100 * 1000;
  return SendAtPace(port,
                    "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n",
                    std::string(kBody, 'x'), 50 * 1000, wait);
}

// Connections that hold a server's places, connecting again at once
// whenever the server closes one, so that new connections keep arriving
// while every place is held. Each sends `send`, then as `how` says: one
// more byte every `trickle` (a request that never ends; its answer ends the
// connection too); or `then` after `gap`, reads the answer and begins
// again, kept alive (requests whose heads come in two writes); or, with
// `piece`, `send` again and again end to end, `piece` bytes of that stream
// every `trickle`, reading the answers as they come (pipelined requests,
// each next one begun as the one before is answered); or nothing more,
// reading nothing of the answers (nothing at all: connections that stay
// silent). Stopped when destroyed.
struct Holders {
  std::string send;
  // 0: nothing more is sent (but `then`), and nothing is read: the server's
  // answers to what `send` asked (pipelined requests for a large answer,
  // say) stall once the socket's buffers are full.
  std::chrono::milliseconds trickle{0};
  // The rest of each request, sent `gap` after `send`.
  std::string then;
  std::chrono::milliseconds gap{0};
  // Bytes of the stream of requests sent each `trickle` (see above); the
  // first piece is sent on connecting.
  size_t piece = 0;
  SocketShape shape;
};

class ChurningHolders {
 public:
  ChurningHolders(int port, int count, Holders how) : port_(port), how_(std::move(how)) {
    for (int i = 0; i < count; ++i) {
      holders_.push_back(Connect());
      // The first requests of holders that send `then` take from a moment
      // to `gap`, so that the holders' requests are spread over it, not all
      // ended together.
      holders_.back().then_at -= how_.gap * (count - 1 - i) / count;
    }
    thread_ = std::thread([this] { Run(); });
  }
  // Requests that trickle in: `head` (a request's headers and the start of
  // a body too long to finish), then one more byte every `every`.
  ChurningHolders(int port, int count, std::string head, std::chrono::milliseconds every)
      : ChurningHolders(port, count, Holders{.send = std::move(head), .trickle = every}) {}
  ~ChurningHolders() {
    stop_.store(true);
    thread_.join();
  }
  ChurningHolders(const ChurningHolders&) = delete;
  ChurningHolders& operator=(const ChurningHolders&) = delete;

  // Connections the server has closed (each replaced by a new one).
  int Closed() const { return closed_.load(); }
  // Requests answered (of holders that send `then`, or `piece` by piece).
  int Answered() const { return answered_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Holder {
    std::unique_ptr<RawConn> conn;
    Clock::time_point then_at;  // when `then` is due; max once sent
    size_t at = 0;              // where the next piece of the stream begins in `send`
  };

  // No connection when it could not be made (tried again next turn).
  Holder Connect() {
    try {
      auto conn = std::make_unique<RawConn>(port_, how_.shape);
      Holder h{nullptr, Clock::now() + how_.gap};
      const bool sent = how_.piece > 0 ? SendPiece(*conn, h.at) : conn->Send(how_.send);
      if (sent) h.conn = std::move(conn);
      return h;
    } catch (const std::runtime_error&) {
    }
    return {};
  }

  // Sends the next `piece` bytes of the stream of requests from `at`.
  bool SendPiece(RawConn& conn, size_t& at) const {
    std::string piece;
    while (piece.size() < how_.piece) {
      const size_t n = std::min(how_.piece - piece.size(), how_.send.size() - at);
      piece.append(how_.send, at, n);
      at = (at + n) % how_.send.size();
    }
    return conn.Send(piece);
  }

  void Run() {
    const bool trickling = how_.trickle.count() > 0;
    const bool pacing = !how_.then.empty();
    const bool streaming = how_.piece > 0;
    auto next_byte = Clock::now() + how_.trickle;
    // Closed, or answered (which the server closes after too, but for
    // holders that go on); a holder that reads nothing sees the close only
    // (answers wait unread).
    const short gone_on = static_cast<short>(trickling || pacing ? POLLIN : POLLRDHUP);
    std::vector<pollfd> fds;
    while (!stop_.load()) {
      fds.clear();
      for (auto& h : holders_) fds.push_back({h.conn ? h.conn->fd() : -1, gone_on, 0});
      ::poll(fds.data(), fds.size(), 10);
      const auto now = Clock::now();
      const bool trickle = trickling && now >= next_byte;
      if (trickle) next_byte += how_.trickle;
      for (size_t i = 0; i < holders_.size(); ++i) {
        Holder& h = holders_[i];
        bool gone = !h.conn || (fds[i].revents & (POLLHUP | POLLERR)) != 0;
        if (!gone && pacing) gone = !Pace(h, (fds[i].revents & POLLIN) != 0, now);
        if (!gone && streaming) gone = !ReadAnswers(h, (fds[i].revents & POLLIN) != 0);
        if (!gone && !pacing && !streaming) gone = (fds[i].revents & gone_on) != 0;
        if (!gone && trickle) gone = streaming ? !SendPiece(*h.conn, h.at) : !h.conn->Send(" ");
        if (!gone) continue;
        if (h.conn) closed_.fetch_add(1);
        h = Connect();
      }
    }
  }

  // A holder that sends `then` after `gap`: reads what came (an answer lets
  // it begin again), and sends `then` once due; false once closed.
  bool Pace(Holder& h, bool readable, Clock::time_point now) {
    if (readable) {
      bool closed = false;
      const auto answer = h.conn->ReadResponse(std::chrono::milliseconds(0), &closed);
      if (closed) return false;
      if (answer) {
        answered_.fetch_add(1);
        if (!h.conn->Send(how_.send)) return false;
        h.then_at = now + how_.gap;
      }
    }
    if (now < h.then_at) return true;
    h.then_at = Clock::time_point::max();
    return h.conn->Send(how_.then);
  }

  // A holder that streams requests: reads the answers that came; false
  // once closed.
  bool ReadAnswers(Holder& h, bool readable) {
    bool closed = false;
    while (readable) {
      if (!h.conn->ReadResponse(std::chrono::milliseconds(0), &closed)) break;
      answered_.fetch_add(1);
    }
    return !closed;
  }

  const int port_;
  const Holders how_;
  std::vector<Holder> holders_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace orvel::httpserver::testing
