// The server's waiting room: connections accepted beyond its places, held
// without one until one is free, and who among them goes first.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpserver/server.h"
#include "internal/httpserver/test_util.h"

namespace orvel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::ChurningHolders;
using testing::Holders;
using testing::Holding;
using testing::LetGo;
using testing::RawConn;
using testing::SocketShape;
using testing::TestServer;
using testing::WaitFor;

Handler Done() {
  return [](Request& req, Response& res) { res.body = "done " + req.path + " " + std::to_string(req.body.size()); };
}

constexpr const char* kFresh = "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n";

// Whether the server closed `c` within 20 s, having sent it nothing.
bool ClosedUnanswered(RawConn& c) {
  bool closed = false;
  return c.ReadAll(20s, &closed).empty() && closed;
}

// Connections beyond the places are accepted and wait without one, up to
// `max_waiting`; past that a new client waits in the listen backlog. One
// that has sent nothing holds nothing: a waiting connection that sends a
// whole request is given a place once a silent one has been open for an
// eighth of `slow_request`, and a new client arriving with every place and
// every seat of the waiting room held by silent connections is let in by
// closing the oldest silent one waiting.
TEST(ServerWaitingTest, ConnectionsBeyondThePlacesWaitWithoutOne) {
  constexpr int kCap = 2, kWaiting = 4;
  Options opts;
  opts.max_connections = kCap;
  opts.max_waiting = kWaiting;
  opts.slow_request = 800ms;
  TestServer srv(Done(), opts);
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < kCap + kWaiting; ++i) silent.push_back(std::make_unique<RawConn>(srv.port()));
  ASSERT_TRUE(WaitFor([&] {
    return srv.server().OpenConnections() == kCap && srv.server().WaitingConnections() == kWaiting;
  })) << srv.server().OpenConnections()
      << " open, " << srv.server().WaitingConnections() << " waiting";

  // One of those waiting sends a request: a silent place makes room.
  RawConn& waiting = *silent.back();
  ASSERT_TRUE(waiting.Send(kFresh));
  auto answer = waiting.ReadResponse(20s);
  ASSERT_TRUE(answer) << "the waiting connection was not answered";
  EXPECT_NE(answer->find("done /fresh"), std::string::npos) << *answer;

  // A new client with every seat taken again: one that sent nothing makes
  // room for it, the oldest waiting first.
  ASSERT_TRUE(WaitFor([&] { return srv.server().WaitingConnections() == kWaiting - 1; }));
  silent.push_back(std::make_unique<RawConn>(srv.port()));
  ASSERT_TRUE(WaitFor([&] { return srv.server().WaitingConnections() == kWaiting; }));
  const auto got = testing::SendWholeRequests(srv.port(), kFresh, 1, 1, 20s);
  EXPECT_EQ(got.answered, 1);
  EXPECT_LE(srv.server().OpenConnections(), kCap);
  EXPECT_LE(srv.server().WaitingConnections(), kWaiting);
  int closed_silent = 0;
  for (auto& c : silent) {
    bool closed = false;
    c->ReadAll(0ms, &closed);
    closed_silent += closed ? 1 : 0;
  }
  EXPECT_GE(closed_silent, 1);
}

// Every place held by uploads that keep a steady pace well above
// `min_rate`, each declaring a body far longer than the test, with as many
// again waiting beyond the places and their clients connecting again when
// closed: none of them is stuck, behind the pace, idle or near its end, so
// that before the waiting room a new client waited for their time-outs. A
// client that sends a whole request is let in within about `idle_grace`:
// the upload furthest from its end makes room for it.
TEST(ServerWaitingTest, AWholeRequestIsLetInBesidePacedUploadsBeyondThePlaces) {
  constexpr int kCap = 8, kUploads = 2 * kCap, kRequests = 6;
  Options opts;
  opts.max_connections = kCap;
  opts.max_waiting = 64;
  opts.slow_request = 800ms;
  opts.idle_grace = 200ms;
  opts.read_timeout = 120s;
  TestServer srv(Done(), opts);
  // 400 bytes every 50 ms, 8 KB a second: a megabyte takes two minutes.
  const std::string upload =
      "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000 * 1000, 'u');
  ChurningHolders uploads(srv.port(), kUploads, Holders{.send = upload, .trickle = 50ms, .piece = 400});
  ASSERT_TRUE(WaitFor([&] {
    return srv.server().OpenConnections() == kCap && srv.server().WaitingConnections() == kUploads - kCap;
  })) << srv.server().OpenConnections()
      << " open, " << srv.server().WaitingConnections() << " waiting";

  const auto got = testing::SendWholeRequests(srv.port(), kFresh, kRequests, kRequests, 20s);
  std::printf("%d of %d answered (the slowest in %lld ms), %d closed, %d not answered in 20 s; uploads closed %d\n",
              got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, got.unanswered,
              uploads.Closed());
  EXPECT_EQ(got.answered, kRequests);
  // An upload hears of its connection closed when it next sends.
  EXPECT_TRUE(WaitFor([&] { return uploads.Closed() > 0; })) << "no upload made room";
}

// Every place held, and many more connections waiting, by clients that
// keep sending whole requests, but not as one that sends its own at once
// and nothing more, which goes ahead of them all: kept-alive clients whose
// padded request heads come in two writes, the second a little under
// `slow_request` after the first, again and again; clients that pipeline
// requests for a large answer and read nothing, whose places each turn
// over only once their answers fall behind the pace (ahead of them, a new
// client would wait for every one of them in turn, far longer than the
// test waits).
TEST(ServerWaitingTest, ARequestSentAtOnceGoesAheadOfOtherWholeRequests) {
  constexpr int kRequests = 6;
  const std::string big(1 << 20, 'x');
  std::string pipelined;
  for (int i = 0; i < 3; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    int cap;
    int holders;
    std::chrono::milliseconds slow_request;
    Holders how;
  };
  const Case cases[] = {
      {"heads in two writes", 8, 160, 400ms,
       Holders{.send = "GET /held HTTP/1.1\r\nX-Pad: " + std::string(2048, 'p') + "\r\n",
               .then = "Host: h\r\n\r\n",
               .gap = 300ms}},
      {"pipelined, answers unread", 4, 300, 2s, Holders{.send = pipelined, .shape = {.small_window = true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.max_connections = c.cap;
    opts.max_waiting = 512;
    opts.slow_request = c.slow_request;
    opts.idle_grace = 200ms;
    TestServer srv([&big](Request& req, Response& res) { res.body = req.path == "/big" ? big : "done " + req.path; },
                   opts);
    ChurningHolders holders(srv.port(), c.holders, c.how);
    if (!c.how.then.empty()) {
      ASSERT_TRUE(WaitFor([&] { return holders.Answered() >= 2 * c.cap; })) << "the holders are not answered";
    }
    ASSERT_TRUE(WaitFor([&] { return srv.server().WaitingConnections() > c.holders / 2; }))
        << srv.server().WaitingConnections() << " waiting";

    const auto got = testing::SendWholeRequests(srv.port(), kFresh, kRequests, kRequests, 20s);
    std::printf(
        "%s: %d of %d answered (the slowest in %lld ms), %d closed, %d not answered in 20 s; holders answered %d, "
        "closed %d\n",
        c.name, got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, got.unanswered,
        holders.Answered(), holders.Closed());
    EXPECT_EQ(got.answered, kRequests);
  }
}

// With only requests trickling in or nothing at all waiting beyond the
// places, nobody waits with a whole request: an upload that keeps a steady
// pace is answered whole, however long it takes past `slow_request`.
TEST(ServerWaitingTest, ASteadyUploadIsKeptWhileNoWholeRequestWaits) {
  constexpr int kCap = 4;
  Options opts;
  opts.max_connections = kCap;
  opts.max_waiting = 64;
  opts.slow_request = 400ms;
  opts.idle_grace = 200ms;
  TestServer srv(Done(), opts);
  ChurningHolders trickles(srv.port(), kCap + 8, "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab",
                           50ms);
  ChurningHolders silent(srv.port(), 8, Holders{});
  ASSERT_TRUE(WaitFor([&] { return trickles.Closed() > 0; })) << "the trickles never filled the places";

  // Two seconds, five times `slow_request`.
  const auto upload = testing::SteadyUpload(srv.port(), 20s);
  std::printf("the upload took %lld ms; trickles closed %d times\n", static_cast<long long>(upload.took.count()),
              trickles.Closed());
  ASSERT_TRUE(upload.answer) << "the upload was cut";
  EXPECT_NE(upload.answer->find("done /upload 100000"), std::string::npos) << *upload.answer;
}

// A waiting connection is bound as a request in a place is: one that has
// not sent a whole head by `read_header_timeout` from its start is closed;
// one that sent a whole request and closed its side is answered once it
// has a place.
TEST(ServerWaitingTest, AWaitingConnectionIsBoundAsARequestIs) {
  Options opts;
  opts.max_connections = 1;
  opts.max_waiting = 8;
  opts.read_header_timeout = 1s;
  opts.slow_request = 0s;  // nothing is closed for its pace: only the time-outs and answers free the place
  std::latch entered(1), release(1);
  TestServer srv(Holding(entered, release), opts);
  LetGo let_go{release};
  RawConn held(srv.port());
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();

  RawConn trickle(srv.port());
  ASSERT_TRUE(trickle.Send("GET /slow HTTP/1.1\r\n"));
  RawConn half_closed(srv.port());
  ASSERT_TRUE(half_closed.Send("GET /half HTTP/1.1\r\nHost: h\r\n\r\n"));
  ::shutdown(half_closed.fd(), SHUT_WR);
  ASSERT_TRUE(WaitFor([&] { return srv.server().WaitingConnections() == 2; }));

  EXPECT_TRUE(ClosedUnanswered(trickle)) << "the head that never ended was not cut";

  release.count_down();
  auto first = held.ReadResponse(20s);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("done /hold"), std::string::npos);
  auto answer = half_closed.ReadResponse(20s);
  ASSERT_TRUE(answer) << "the request sent whole before its client closed its side was not answered";
  EXPECT_NE(answer->find("done /half"), std::string::npos) << *answer;
}

// Shutdown closes the waiting connections at once, whatever they sent, and
// ends within its grace.
TEST(ServerWaitingTest, ShutdownClosesTheWaitingConnections) {
  Options opts;
  opts.max_connections = 2;
  opts.max_waiting = 32;
  opts.slow_request = 0s;  // nothing is closed for its pace: every connection stays where it is
  auto server = std::make_unique<Server>(Done(), opts);
  ASSERT_TRUE(server->Listen("127.0.0.1:0").ok());
  ASSERT_TRUE(server->Start().ok());
  const int port = std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1));
  // Two silent ones in the places (a request begun in a place is let
  // finish), then eighteen waiting, half of them with part of a request.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    if (i == 1) {
      ASSERT_TRUE(WaitFor([&] { return server->OpenConnections() == 2; }));
    }
    if (i >= 2 && i % 2 == 1) {
      ASSERT_TRUE(conns.back()->Send("GET /part HTTP/1.1\r\n"));
    }
  }
  ASSERT_TRUE(WaitFor([&] { return server->WaitingConnections() == 18; }));
  EXPECT_TRUE(server->Shutdown(20s).ok());
  for (auto& c : conns) EXPECT_TRUE(ClosedUnanswered(*c));
}

// A stop does not wait for requests still coming, however slowly, nor for
// an answer its client does not read (long before the write time-out): a
// moment into it they are closed, while one read whole and being handled
// is let finish and answered.
TEST(ServerWaitingTest, ShutdownDoesNotWaitForRequestsStillComingOrAnswersUnread) {
  Options opts;
  opts.read_header_timeout = 60s;
  opts.read_timeout = 60s;
  opts.write_timeout = 60s;
  std::latch entered(1), release(1);
  const Handler holding = Holding(entered, release);
  TestServer srv(
      [&](Request& req, Response& res) {
        if (req.path == "/big") return void(res.body = std::string(4 << 20, 'x'));
        holding(req, res);
      },
      opts);
  LetGo let_go{release};
  RawConn head(srv.port());
  ASSERT_TRUE(head.Send("GET /slow HTTP/1.1\r\nHost: h\r\n"));
  RawConn body(srv.port());
  ASSERT_TRUE(body.Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab"));
  RawConn unread(srv.port(), {.small_window = true});
  ASSERT_TRUE(unread.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawConn busy(srv.port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();
  // The server has read what came on each.
  ASSERT_TRUE(WaitFor([&] { return srv.server().IdleConnections() == 0; }));

  base::Status result;
  std::thread stopper([&] { result = srv.server().Shutdown(20s); });
  for (RawConn* c : {&head, &body}) EXPECT_TRUE(ClosedUnanswered(*c));
  release.count_down();
  auto answer = busy.ReadResponse(20s);
  stopper.join();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("done /hold"), std::string::npos);
  EXPECT_TRUE(result.ok()) << result.error().message();
  bool closed = false;
  const std::string taken = unread.ReadAll(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(taken.size(), size_t{4 << 20}) << "the answer nobody read was sent whole";
}

// A stop lets an answer that its client keeps taking go on to its end,
// whatever the pace's window (`slow_request`, an eighth of which is a slot
// of the bytes' counts): a client that takes some every fifth of a second
// has taken some within the last half second at every look, while one that
// takes nothing is closed a moment into the stop. A client held off its
// processor for near half a second (two busy cores) has not kept that pace:
// a cut then says nothing, and the case is tried again.
TEST(ServerWaitingTest, AStopLetsAnAnswerTakenSteadilyEndWhateverThePacesWindow) {
  constexpr size_t kAnswer = 10 << 20, kBurst = 512 * 1024;
  constexpr auto kNotSteady = 400ms;
  constexpr int kTries = 5;
  struct Run {
    size_t body = 0;         // bytes of the answer the steady client got
    std::string end;         // how its connection ended: closed, or reset
    bool steady = true;      // no read of it came kNotSteady after the one two before
    bool unread_cut = true;  // the client that took nothing was closed early
  };
  const auto run_once = [&](std::chrono::milliseconds slow_request) {
    Run run;
    Options opts;
    opts.slow_request = slow_request;
    opts.write_timeout = 60s;
    TestServer srv([&](Request&, Response& res) { res.body = std::string(kAnswer, 'x'); }, opts);
    // A receive buffer of 64 KB: the server's write, past what its send
    // buffer takes (up to 4 MB), lasts as long as the client takes to
    // read, a few seconds.
    RawConn steady(SocketShape{});
    const int window = 64 * 1024;
    EXPECT_EQ(::setsockopt(steady.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    EXPECT_TRUE(steady.Connect(srv.port()));
    EXPECT_TRUE(steady.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    RawConn unread(srv.port(), {.small_window = true});
    EXPECT_TRUE(unread.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(steady.WaitReadable());
    EXPECT_TRUE(unread.WaitReadable());

    base::Status result;
    std::thread stopper([&] { result = srv.server().Shutdown(20s); });
    std::string got;
    bool closed = false;
    // A read may free too little of the client's buffer for its system to
    // offer the server room again: the server then sees nothing taken until
    // the read after. So the pace the server can see is kept while no read
    // comes kNotSteady after the one two before it.
    auto last_taken = std::chrono::steady_clock::now(), taken_before = last_taken;
    for (const auto give_up = last_taken + 60s; !closed && std::chrono::steady_clock::now() < give_up;) {
      // Half a megabyte each fifth of a second.
      size_t burst = 0;
      while (!closed && burst < kBurst && steady.WaitReadable(20s)) {
        char buf[64 * 1024];
        const ssize_t n = ::recv(steady.fd(), buf, std::min(sizeof buf, kBurst - burst), 0);
        const auto now = std::chrono::steady_clock::now();
        if (n <= 0) {
          closed = true;
          run.end = n == 0 ? "closed" : std::strerror(errno);
        } else {
          if (now - taken_before >= kNotSteady) run.steady = false;
          taken_before = std::exchange(last_taken, now);
          got.append(buf, static_cast<size_t>(n));
          burst += static_cast<size_t>(n);
        }
      }
      if (!closed) std::this_thread::sleep_for(200ms);
    }
    stopper.join();
    EXPECT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(closed);
    const size_t head = got.find("\r\n\r\n");
    EXPECT_NE(head, std::string::npos);
    if (head != std::string::npos) {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200");
      run.body = got.size() - head - 4;
    }
    bool unread_closed = false;
    const std::string taken = unread.ReadAll(20s, &unread_closed);
    EXPECT_TRUE(unread_closed);
    run.unread_cut = taken.size() < kAnswer;
    return run;
  };
  for (const std::chrono::milliseconds slow_request : {500ms, 2000ms, 4000ms, 8000ms}) {
    SCOPED_TRACE("slow_request " + std::to_string(slow_request.count()) + " ms");
    Run run;
    for (int i = 0; i < kTries; ++i) {
      run = run_once(slow_request);
      if (run.body == kAnswer || run.steady) break;
    }
    if (run.body != kAnswer && run.steady) {
      ADD_FAILURE() << "the answer taken steadily was cut at " << run.body << " of " << kAnswer << " (" << run.end
                    << ")";
    } else if (run.body != kAnswer) {
      ADD_FAILURE() << "the client was held off its processor in each of " << kTries << " tries";
    }
    EXPECT_TRUE(run.unread_cut) << "the answer nobody read was sent whole";
  }
}

}  // namespace
}  // namespace orvel::httpserver
