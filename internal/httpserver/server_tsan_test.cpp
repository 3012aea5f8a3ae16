#include "internal/httpserver/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdio>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"

namespace orvel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::ChurningHolders;
using testing::Holders;
using testing::Holding;
using testing::LetGo;
using testing::RawConn;
using testing::kLongWait;
using testing::TestServer;
using testing::WaitFor;

Handler Echo() {
  return [](Request& req, Response& res) {
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = req.method + " " + req.path + " q=" + std::string(req.QueryValue("q")) +
               " from=" + req.remote_addr.substr(0, req.remote_addr.rfind(':')) + " host=" + req.host +
               " x=" + std::string(req.headers.Get("x-test")) + " body=" + req.body;
  };
}

// How long a connection at the cap may send nothing before the server
// takes it for a silent one (an eighth of `slow_request`).
std::chrono::milliseconds SilentAfter(const Options& opts) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(opts.slow_request / 8);
}

TEST(ServerTest, AnswersOverARealClient) {
  TestServer srv(Echo());
  httpclient::Client client;
  auto res = client.Post(srv.url("/a%20b/c?q=x%26y&q=2"), {{"X-Test", "yes"}}, "hello");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /a b/c q=x&y from=127.0.0.1 host=" + srv.addr() + " x=yes body=hello");
  EXPECT_EQ(res->Get("Content-Length"), std::to_string(res->body.size()));
  EXPECT_FALSE(res->Get("Date").empty());
}

TEST(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer srv(Echo());
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = conn.ReadResponse();
  auto second = conn.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("GET /one"), std::string::npos);
  EXPECT_NE(second->find("GET /two"), std::string::npos);
  ASSERT_TRUE(conn.Send("GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto third = conn.ReadResponse();
  ASSERT_TRUE(third);
  EXPECT_NE(third->find("Connection: close"), std::string::npos);
  bool closed = false;
  conn.ReadAll(kLongWait, &closed);
  EXPECT_TRUE(closed);
}

TEST(ServerTest, RefusesBodiesBeyondTheLimitWith413) {
  Options opts;
  opts.max_body_bytes = 16;
  std::atomic<int> handled{0};
  TestServer srv([&](Request&, Response&) { handled++; }, opts);
  httpclient::Client client;

  auto ok = client.Post(srv.url("/"), {}, std::string(16, 'a'));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);

  auto big = client.Post(srv.url("/"), {}, std::string(17, 'a'));
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->Get("Content-Type"), "application/json");
  EXPECT_EQ(big->body, "{\"error\":\"request body too large\"}\n");

  // A chunked body has no length up front; the limit applies as it arrives.
  RawConn conn(srv.port());
  ASSERT_TRUE(
      conn.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
  auto chunked = conn.ReadResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Options opts;
  opts.max_body_bytes = 8;
  TestServer srv(Echo(), opts);
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(conn.Send("abcd"));
  auto final_answer = conn.ReadResponse();
  ASSERT_TRUE(final_answer);
  EXPECT_NE(final_answer->find("body=abcd"), std::string::npos);

  // A declared length beyond the limit is refused before the body is sent.
  RawConn big(srv.port());
  ASSERT_TRUE(big.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n"));
  auto refused = big.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->substr(0, 12), "HTTP/1.1 413");
}

TEST(ServerTest, MalformedRequestsAnswer400AndHugeHeaders431) {
  Options opts;
  opts.max_header_bytes = 1024;
  TestServer srv(Echo(), opts);
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
      {"GET /a HTTP/1.1\r\n\r\n", "400"},  // HTTP/1.1 without Host
      {"GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->substr(9, 3), c.status);
  }
}

TEST(ServerTest, HeadAnswersTheLengthWithoutTheBody) {
  TestServer srv([](Request&, Response& res) { res.body = "twelve bytes"; });
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The HEAD answer carries the length but no body, so the next answer
  // starts right after its head; read until the second's body has come.
  const std::string both =
      conn.ReadUntil([](const std::string& got) { return got.find("twelve bytes") != std::string::npos; });
  const size_t second = both.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_NE(both.substr(0, second).find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_EQ(both.substr(0, second).find("twelve"), std::string::npos);
  EXPECT_EQ(both.substr(both.size() - 12), "twelve bytes");
}

TEST(ServerTest, AnExceptionInAHandlerIs500AndServingGoesOn) {
  TestServer srv([](Request& req, Response& res) {
    if (req.path == "/boom") throw std::runtime_error("boom");
    res.body = "fine";
  });
  httpclient::Client client;
  auto boom = client.Get(srv.url("/boom"));
  ASSERT_TRUE(boom.ok());
  EXPECT_EQ(boom->status, 500);
  auto fine = client.Get(srv.url("/fine"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->body, "fine");
}

// Deferred work runs on the workers: with one I/O thread and every worker
// held by slow answers, other connections are still answered; the work sees
// what the handler set, middleware after the handler sees the complete
// answer, an exception in the work is a 500, and a shutdown lets the work
// still queued finish and be sent.
TEST(ServerTest, DeferredWorkRunsOffTheIOThreads) {
  Options opts;
  opts.io_threads = 1;
  opts.workers = 2;
  constexpr int kSlow = 4;
  std::latch started(opts.workers);  // by the first pieces only: one per worker
  std::atomic<int> began{0};
  std::latch release(1);
  std::atomic<int> logged{0};
  Handler handler = [&](Request& req, Response& res) {
    res.headers.Set("X-Set-By", "handler");
    if (req.path == "/quick") {
      res.body = "quick";
      return;
    }
    const bool boom = req.path == "/boom";
    res.deferred = [&, boom](Response& r) {
      if (boom) throw std::runtime_error("boom");
      if (++began <= opts.workers) started.count_down();
      release.wait();
      r.body = "slow, " + std::string(r.headers.Get("X-Set-By"));
    };
  };
  auto logging = [&](Handler next) -> Handler {
    return [&, next](Request& req, Response& res) {
      next(req, res);
      WhenComplete(res, [&](Response& r) {
        if (!r.body.empty()) ++logged;
      });
    };
  };
  TestServer srv(Chain({logging}, handler), opts);

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  started.wait();  // both workers held, two more pieces waiting
  httpclient::Client client({.timeout = kLongWait});
  for (int i = 0; i < 3; ++i) {
    auto quick = client.Get(srv.url("/quick"));
    ASSERT_TRUE(quick.ok()) << quick.error().message();
    EXPECT_EQ(quick->body, "quick");
  }
  EXPECT_EQ(logged.load(), 3) << "the slow answers are not complete yet";

  base::Status result;
  std::thread stopper([&] { result = srv.server().Shutdown(kLongWait); });
  release.count_down();
  for (auto& conn : slow) {
    auto answer = conn->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("HTTP/1.1 200"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("slow, handler"), std::string::npos) << *answer;
  }
  stopper.join();
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(logged.load(), 3 + kSlow);

  TestServer again(handler, opts);
  auto boom = client.Get(again.url("/boom"));
  ASSERT_TRUE(boom.ok()) << boom.error().message();
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(client.Get(again.url("/quick"))->body, "quick");
}

// Deferred work that waits runs on the wait workers, apart from the heavy
// answers: with every wait worker held and more such work queued behind
// them, a heavy answer and a quick one are still given at once; a shutdown
// lets the queued work run and be sent.
TEST(ServerTest, WorkThatWaitsHoldsUpNoHeavyAnswer) {
  Options opts;
  opts.io_threads = 1;
  opts.workers = 1;
  opts.wait_workers = 2;
  constexpr int kWaiting = 3;
  std::latch waiting(opts.wait_workers);
  std::atomic<int> began{0};
  std::latch release(1);
  Handler handler = [&](Request& req, Response& res) {
    if (req.path == "/quick") {
      res.body = "quick";
    } else if (req.path == "/heavy") {
      res.deferred = [](Response& r) { r.body = "heavy"; };
    } else {
      res.deferred_waits = true;
      res.deferred = [&](Response& r) {
        if (++began <= 2) waiting.count_down();
        release.wait();
        r.body = "waited";
      };
    }
  };
  TestServer srv(handler, opts);
  std::vector<std::unique_ptr<RawConn>> waits;
  for (int i = 0; i < kWaiting; ++i) {
    waits.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(waits.back()->Send("POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  }
  waiting.wait();  // both wait workers held, one more piece queued
  httpclient::Client client({.timeout = kLongWait});
  for (const char* path : {"/heavy", "/quick"}) {
    auto got = client.Get(srv.url(path));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, std::string(path).substr(1));
  }

  base::Status result;
  std::thread stopper([&] { result = srv.server().Shutdown(kLongWait); });
  release.count_down();
  for (auto& conn : waits) {
    auto answer = conn->ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("HTTP/1.1 200"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("waited"), std::string::npos) << *answer;
  }
  stopper.join();
  EXPECT_TRUE(result.ok()) << result.error().message();
}

TEST(ServerTest, AClientSlowToSendItsHeadersIsDisconnected) {
  Options opts;
  opts.read_header_timeout = 100ms;
  TestServer srv(Echo(), opts);
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  bool closed = false;
  const std::string got = conn.ReadAll(kLongWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
}

TEST(ServerTest, StopsAcceptingAtTheConnectionCapUntilOneCloses) {
  Options opts;
  opts.max_connections = 1;
  opts.slow_request = 0s;  // a request being read is never closed here
  TestServer srv(Echo(), opts);
  // A request whose body is still arriving keeps its connection busy.
  auto first = std::make_unique<RawConn>(srv.port());
  ASSERT_TRUE(first->Send("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  // The server's own view: open, its request begun.
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 1 && srv.server().IdleConnections() == 0; }));
  EXPECT_FALSE(first->ReadResponse(200ms));
  RawConn second(srv.port());  // queued by the kernel, not yet accepted
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(second.ReadResponse(200ms));
  EXPECT_EQ(srv.server().OpenConnections(), 1);
  first.reset();
  auto answer = second.ReadResponse(kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("GET /second"), std::string::npos);
}

TEST(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  Options opts;
  opts.max_connections = 3;
  opts.slow_request = 0s;  // a request being read is never closed here
  opts.read_timeout = 2 * kLongWait;  // nor cut by its time-out while the test waits
  TestServer srv(Echo(), opts);
  // The server marks a connection idle once its answer is written, which a
  // client can see before the server has: wait for the server's own view,
  // so the older connection is the longer idle one.
  auto idle = [&](int want) { return WaitFor([&] { return srv.server().IdleConnections() == want; }); };
  // Two kept-alive connections gone quiet after an answer (the older one
  // first), and one busy with a body still arriving.
  RawConn older(srv.port());
  ASSERT_TRUE(older.Send("GET /older HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(older.ReadResponse(kLongWait));
  ASSERT_TRUE(idle(1));
  RawConn newer(srv.port());
  ASSERT_TRUE(newer.Send("GET /newer HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(newer.ReadResponse(kLongWait));
  ASSERT_TRUE(idle(2));
  RawConn busy(srv.port());
  ASSERT_TRUE(busy.Send("POST /busy HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 3 && srv.server().IdleConnections() == 2; }));
  EXPECT_FALSE(busy.ReadResponse(200ms));

  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = fresh.ReadResponse(kLongWait);
  ASSERT_TRUE(answer) << "the new client is served at the cap";
  EXPECT_NE(answer->find("GET /fresh"), std::string::npos);
  bool closed = false;
  older.ReadAll(kLongWait, &closed);
  EXPECT_TRUE(closed) << "the longest-idle connection was closed";

  // The busy request and the newer idle connection go on.
  ASSERT_TRUE(busy.Send("defghij"));
  auto finished = busy.ReadResponse(kLongWait);
  ASSERT_TRUE(finished);
  EXPECT_NE(finished->find("body=abcdefghij"), std::string::npos);
  ASSERT_TRUE(newer.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto again = newer.ReadResponse(kLongWait);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("GET /again"), std::string::npos);
}

TEST(ServerTest, AConnectionThatGoesIdleMakesRoomForOneWaitingAtTheCap) {
  Options opts;
  opts.max_connections = 1;
  opts.slow_request = 0s;  // a request being read is never closed here
  TestServer srv(Echo(), opts);
  RawConn first(srv.port());
  ASSERT_TRUE(first.Send("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 1 && srv.server().IdleConnections() == 0; }));
  EXPECT_FALSE(first.ReadResponse(200ms));
  RawConn second(srv.port());
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(second.ReadResponse(200ms)) << "every connection is busy";
  // The first request ends and its connection waits for another: it is
  // closed for the one waiting.
  ASSERT_TRUE(first.Send("cd"));
  ASSERT_TRUE(first.ReadResponse(kLongWait));
  auto answer = second.ReadResponse(kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("GET /second"), std::string::npos);
}

TEST(ServerTest, AnArrivalWhileEveryConnectionIsBusyWaitsInTheBacklog) {
  Options opts;
  opts.max_connections = 2;
  opts.slow_request = 0s;  // a request being read is never closed here
  opts.read_timeout = 2 * kLongWait;  // nor cut by its time-out while the test waits
  TestServer srv(Echo(), opts);
  Server& server = srv.server();
  // One connection idle after an answer while the other is busy, so the
  // server goes on accepting; then the idle one begins a request too.
  RawConn first(srv.port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(first.ReadResponse(kLongWait));
  // The server's own view: the answer can reach the client before the
  // server marks the connection idle.
  ASSERT_TRUE(WaitFor([&] { return server.IdleConnections() == 1; }));
  RawConn second(srv.port());
  ASSERT_TRUE(second.Send("POST /second HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(WaitFor([&] { return server.OpenConnections() == 2 && server.IdleConnections() == 1; }));
  ASSERT_TRUE(first.Send("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(WaitFor([&] { return server.IdleConnections() == 0; }));

  // Every connection is busy when the third arrives: it waits.
  RawConn third(srv.port());
  ASSERT_TRUE(third.Send("GET /third HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(third.ReadResponse(300ms)) << "admitted over the limit";
  EXPECT_EQ(server.OpenConnections(), 2);

  // The first request ends; its connection, now idle, makes room.
  ASSERT_TRUE(first.Send("cd"));
  auto done = first.ReadResponse(kLongWait);
  ASSERT_TRUE(done);
  EXPECT_NE(done->find("body=abcd"), std::string::npos);
  auto answer = third.ReadResponse(kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("GET /third"), std::string::npos);
  EXPECT_LE(server.OpenConnections(), 2);
  bool closed = false;
  first.ReadAll(kLongWait, &closed);
  EXPECT_TRUE(closed) << "the idle connection made room";
  ASSERT_TRUE(second.Send("cd"));
  auto finished = second.ReadResponse(kLongWait);
  ASSERT_TRUE(finished);
  EXPECT_NE(finished->find("body=abcd"), std::string::npos);
}

TEST(ServerTest, UnderChurnTheOpenConnectionsNeverExceedTheLimit) {
  constexpr int kCap = 8;
  Options opts;
  opts.max_connections = kCap;
  opts.io_threads = 4;
  opts.slow_request = 20ms;  // requests sent in pieces are cut now and then
  std::atomic<int> served{0};
  TestServer srv(
      [&](Request& req, Response& res) {
        served++;
        if (req.path == "/slow") std::this_thread::sleep_for(2ms);
        res.body = "ok";
      },
      opts);
  Server& server = srv.server();

  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!stop.load()) {
      const int n = server.OpenConnections();
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::yield();
    }
  });
  // Clients that each open connections and use them differently: a quick
  // request and close, a request then a quiet keep-alive, a request whose
  // body comes after a pause, a handler that takes a while, a connection
  // that says nothing for a moment.
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      const auto until = std::chrono::steady_clock::now() + 2s;
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        RawConn conn(srv.port());
        switch ((t + i) % 5) {
          case 0:
            conn.Send("GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            conn.ReadResponse(2s);
            break;
          case 1:
            conn.Send("GET /kept HTTP/1.1\r\nHost: h\r\n\r\n");
            conn.ReadResponse(2s);
            std::this_thread::sleep_for(3ms);
            break;
          case 2:
            conn.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab");
            std::this_thread::sleep_for(1ms);
            conn.Send("cd");
            conn.ReadResponse(2s);
            break;
          case 3:
            conn.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
            conn.ReadResponse(2s);
            break;
          default:
            std::this_thread::sleep_for(2ms);
            conn.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
            conn.ReadResponse(2s);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  stop.store(true);
  sampler.join();
  EXPECT_LE(most.load(), kCap);
  EXPECT_GT(served.load(), 0);
  // Every client has gone: so have their connections, and a new one is served.
  EXPECT_TRUE(WaitFor([&] { return server.OpenConnections() == 0; })) << server.OpenConnections();
  httpclient::Client client;
  auto res = client.Get(srv.url("/after"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "ok");
}

// A connection that has sent nothing yet is no idle one: at the cap it makes
// room only once it has been open for an eighth of `slow_request`, as a
// request that has moved nothing that long would.
TEST(ServerTest, AtTheCapASilentConnectionMakesRoomOnlyOnceBehind) {
  Options opts;
  opts.max_connections = 1;
  opts.slow_request = 2s;
  opts.read_header_timeout = 2 * kLongWait;
  TestServer srv(Echo(), opts);
  const auto before = std::chrono::steady_clock::now();
  RawConn quiet(srv.port());
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 1; }));
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = fresh.ReadResponse(kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("GET /fresh"), std::string::npos);
  EXPECT_GE(std::chrono::steady_clock::now() - before, opts.slow_request / 8) << "closed before it fell behind";
  bool closed = false;
  EXPECT_EQ(quiet.ReadAll(kLongWait, &closed), "");
  EXPECT_TRUE(closed);
}

// A kept-alive connection picked to make room whose next request has been
// received meanwhile, before the server has looked at it, stays and is
// answered. With one I/O thread held by a handler, the new client arrives
// and then the next request, so that the server sees both at once.
TEST(ServerTest, AtTheCapAKeptAliveConnectionWhoseNextRequestCameIsNotClosed) {
  Options opts;
  opts.max_connections = 2;
  opts.io_threads = 1;
  std::latch entered(1);
  std::latch release(1);
  TestServer srv(Holding(entered, release), opts);
  std::optional<LetGo> let_go(std::in_place, release);
  RawConn kept(srv.port());
  ASSERT_TRUE(kept.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.ReadResponse(kLongWait));
  ASSERT_TRUE(WaitFor([&] { return srv.server().IdleConnections() == 1; }));
  RawConn held(srv.port());
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();
  // Each in the server's system before the next: the new client in the
  // backlog (its request taken), then the kept-alive one's next request.
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(fresh.WaitDelivered());
  ASSERT_TRUE(kept.Send("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.WaitDelivered());
  let_go.reset();

  for (auto [conn, path] : {std::pair{&kept, "/second"}, std::pair{&held, "/hold"}, std::pair{&fresh, "/fresh"}}) {
    SCOPED_TRACE(path);
    auto answer = conn->ReadResponse(kLongWait);
    ASSERT_TRUE(answer) << "closed without an answer";
    EXPECT_NE(answer->find(std::string("done ") + path), std::string::npos);
  }
}

// Every place held by requests trickling in, whose clients connect again as
// soon as they are closed, so that new connections keep arriving: ordinary
// clients sending a whole request at once are answered, every one. Room is
// made from requests arriving for longer than `slow_request` and from
// connections done with their answer, never from a new connection whose
// request has not been read yet.
TEST(ServerTest, BesideChurningHoldersEveryWholeRequestIsAnswered) {
  constexpr int kCap = 16;
  constexpr int kRequests = 600;
  Options opts;
  opts.max_connections = kCap;
  opts.slow_request = 300ms;
  TestServer srv(Echo(), opts);
  ChurningHolders holders(srv.port(), kCap + 4, "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab",
                          50ms);
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == kCap; }));

  const auto got =
      testing::SendWholeRequests(srv.port(), "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n", kRequests, 8, 30s,
                                 SilentAfter(opts));
  std::printf(
      "%d of %d answered, %d closed without an answer, %d not answered in 30 s, %d sent again; holders closed %d "
      "times\n",
      got.answered, kRequests, got.closed, got.unanswered, got.resent, holders.Closed());
  EXPECT_EQ(got.closed, 0) << "closed without an answer: " << got.first_failure;
  EXPECT_EQ(got.answered, kRequests) << got.first_failure;
  // A holder hears of its connection closed when it next sends or reads.
  EXPECT_TRUE(WaitFor([&] { return holders.Closed() > 0; })) << "the holders were never cut to make room";
}

// Every place held by clients that pipeline requests for a large answer
// and read nothing of it, connecting again as soon as they are closed:
// their answers stall, and each makes room once nothing of it has gone out
// for `slow_request`, long before the write time-out. Ordinary clients are
// answered, every one.
TEST(ServerTest, AtTheCapAnswersNobodyReadsMakeRoomOnceStuck) {
  constexpr int kCap = 8;
  constexpr int kRequests = 40;
  Options opts;
  opts.max_connections = kCap;
  opts.slow_request = 300ms;
  opts.idle_grace = 100ms;
  opts.write_timeout = 120s;
  TestServer srv([](Request& req, Response& res) { res.body = req.path == "/big" ? std::string(1 << 20, 'x') : "ok"; },
                 opts);
  std::string pipelined;
  for (int i = 0; i < 3; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  ChurningHolders holders(srv.port(), kCap + 4, Holders{.send = pipelined, .shape = {.small_window = true}});
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == kCap; }));

  const auto got = testing::SendWholeRequests(srv.port(), "GET /small HTTP/1.1\r\nHost: h\r\n\r\n", kRequests, 4,
                                             30s, SilentAfter(opts));
  std::printf(
      "%d of %d answered, %d closed without an answer, %d not answered in 30 s, %d sent again; holders closed %d "
      "times\n",
      got.answered, kRequests, got.closed, got.unanswered, got.resent, holders.Closed());
  EXPECT_EQ(got.closed, 0) << "closed without an answer: " << got.first_failure;
  EXPECT_EQ(got.answered, kRequests) << got.first_failure;
  EXPECT_TRUE(WaitFor([&] { return holders.Closed() > 0; })) << "no stuck answer made room";
}

// An answer the client takes at its own pace, however long the whole takes,
// is not cut to make room: the client taking bytes is progress, even while
// the socket's buffer is too full for the server's write to go on, and
// while a write that has put more in it has not ended yet.
TEST(ServerTest, AtTheCapAnAnswerTakenSlowlyIsNotCut) {
  constexpr size_t kSize = 8 << 20;
  Options opts;
  opts.max_connections = 1;
  opts.slow_request = 500ms;
  TestServer srv([&](Request& req, Response& res) { res.body = req.path == "/big" ? std::string(kSize, 'x') : "ok"; },
                 opts);
  RawConn reader(srv.port());
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 1 && srv.server().IdleConnections() == 0; }));
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  // About 2.5 MB a second: the whole takes some seconds, far beyond
  // `slow_request`, and the server's write waits up to a second at a time
  // for the socket's buffer to drain.
  size_t got = 0;
  bool closed = false;
  while (!closed && got < kSize) {
    char buf[64 * 1024];
    const ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
    if (n <= 0) closed = true;
    got += n > 0 ? static_cast<size_t>(n) : 0;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_FALSE(closed) << "cut after " << got << " bytes";
  EXPECT_GE(got, kSize);
  auto answer = fresh.ReadResponse(kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("HTTP/1.1 200"), std::string::npos);
}

// A connection that went idle just now is the last to make room: beside
// requests trickling into every other place, whose clients connect again
// as soon as they are closed, a client's next request on its kept-alive
// connection is not cut, request after request.
TEST(ServerTest, AtTheCapAConnectionThatWentIdleJustNowGoesLast) {
  constexpr int kCap = 8;
  constexpr int kRequests = 200;
  Options opts;
  opts.max_connections = kCap;
  opts.slow_request = 300ms;
  TestServer srv(Echo(), opts);
  ChurningHolders holders(srv.port(), kCap + 4, "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab",
                          50ms);
  ASSERT_TRUE(WaitFor([&] { return holders.Closed() > 0; })) << "the holders never filled the places";

  const auto got = testing::SendOnOneConnection(srv.port(), "GET /kept HTTP/1.1\r\nHost: h\r\n\r\n", kRequests, 30s);
  std::printf("%d of %d answered, %d closed without an answer, %d not answered in 30 s; holders closed %d times\n",
              got.answered, kRequests, got.closed, got.unanswered, holders.Closed());
  EXPECT_LE(got.closed, 2) << "the kept-alive connection was taken for the one idle longest";
  EXPECT_EQ(got.unanswered, 0);
}

// Every place held by kept-alive connections whose requests each come in
// two writes, the second a little under `slow_request` after the first,
// again and again, their clients connecting again when closed: a request
// being read anywhere at every moment, none of them for `slow_request`.
// New clients sent at once are answered, every one: requests that come
// slower than the pace make room, and so, once room has been wanted for
// `idle_grace`, do connections that keep the pace as they go idle.
TEST(ServerTest, AtTheCapRequestsEndingJustUnderTheMarkDoNotLockOutNewClients) {
  constexpr int kCap = 8;
  constexpr int kRequests = 6;
  struct Case {
    std::string name;
    std::string first;  // the first write of each request
  };
  const Case cases[] = {
      {"heads slower than the pace", "GET /held HTTP/1.1\r\n"},
      {"heads that keep the pace", "GET /held HTTP/1.1\r\nX-Pad: " + std::string(2048, 'p') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.max_connections = kCap;
    opts.slow_request = 400ms;
    opts.idle_grace = 200ms;
    TestServer srv(Echo(), opts);
    ChurningHolders holders(srv.port(), kCap, Holders{.send = c.first, .then = "Host: h\r\n\r\n", .gap = 300ms});
    ASSERT_TRUE(WaitFor([&] { return holders.Answered() >= 2 * kCap; })) << "the holders are not answered";

    const auto got =
        testing::SendWholeRequests(srv.port(), "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n", kRequests, kRequests, 30s,
                                   SilentAfter(opts));
    std::printf(
        "%s: %d of %d answered (the slowest in %lld ms), %d closed, %d not answered in 30 s, %d sent again; "
        "holders answered %d times, closed %d times\n",
        c.name.c_str(), got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed,
        got.unanswered, got.resent, holders.Answered(), holders.Closed());
    EXPECT_EQ(got.answered, kRequests) << got.first_failure;
    EXPECT_TRUE(WaitFor([&] { return holders.Closed() > 0; })) << "no holder made room";
  }
}

// Every place held by kept-alive connections that pipeline requests
// without end, each request keeping the pace and the next one begun before
// the one ahead is answered, so that no connection ever waits idle for a
// request, and none is behind; more such clients wait in the backlog,
// connecting again when closed. Once room has been wanted for `idle_grace`,
// the next answer tells its client the connection closes after it, and so
// at once for each client waiting behind: new clients behind them all are
// answered long before each could have waited `idle_grace` in turn.
TEST(ServerTest, AtTheCapPipelinedRequestsThatKeepThePaceDoNotLockOutNewClients) {
  constexpr int kCap = 8;
  constexpr int kWaiting = 16;
  constexpr int kRequests = 6;
  Options opts;
  opts.max_connections = kCap;
  TestServer srv(Echo(), opts);
  // 1001 bytes a request, 8 KB a second in pieces of 400 bytes: a piece
  // ends where a request does once in 400 requests.
  std::string request = "GET /held HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  request += std::string(1001 - request.size() - 4, 'p') + "\r\n\r\n";
  ChurningHolders holders(srv.port(), kCap + kWaiting, Holders{.send = request, .trickle = 50ms, .piece = 400});
  ASSERT_TRUE(WaitFor([&] { return holders.Answered() >= 4 * kCap; })) << "the holders are not answered";

  // Behind some 16 clients, with `idle_grace` a second: 16 s and more were
  // each to wait for it in turn.
  const auto got =
      testing::SendWholeRequests(srv.port(), "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n", kRequests, kRequests, 10s,
                                 SilentAfter(opts));
  std::printf(
      "%d of %d answered (the slowest in %lld ms), %d closed, %d not answered in 10 s, %d sent again; holders "
      "answered %d times, closed %d times\n",
      got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, got.unanswered, got.resent,
      holders.Answered(), holders.Closed());
  EXPECT_EQ(got.answered, kRequests) << got.first_failure;
}

// A body sent at a steady pace well above `min_rate` beside requests
// trickling into every other place, whose clients connect again as soon as
// they are closed: the trickles make room, the upload is answered whole,
// however long it takes past `slow_request`.
TEST(ServerTest, AtTheCapASteadySlowUploadBesideTricklesIsKept) {
  constexpr int kCap = 8;
  Options opts;
  opts.max_connections = kCap;
  opts.slow_request = 400ms;
  TestServer srv(
      [](Request& req, Response& res) { res.body = "done " + req.path + " " + std::to_string(req.body.size()); }, opts);
  ChurningHolders holders(srv.port(), kCap + 4, "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nab",
                          50ms);
  ASSERT_TRUE(WaitFor([&] { return holders.Closed() > 0; })) << "the holders never filled the places";

  // Two seconds, five times `slow_request`.
  const auto upload = testing::SteadyUpload(srv.port(), 10s);
  std::printf("the upload took %lld ms; holders closed %d times\n", static_cast<long long>(upload.took.count()),
              holders.Closed());
  ASSERT_TRUE(upload.answer) << "the upload was cut";
  EXPECT_NE(upload.answer->find("done /upload 100000"), std::string::npos) << *upload.answer;
}

// Every place held by connections that send nothing, their clients
// connecting again as soon as they are closed, with many more waiting in
// the backlog: the oldest silent connection makes room once it has been
// open for an eighth of `slow_request`, so the backlog drains fast and new
// clients behind it are answered long before each place could turn over
// at `slow_request`.
TEST(ServerTest, AtTheCapASilentFloodDrainsFast) {
  constexpr int kCap = 16;
  constexpr int kSilent = 240;
  constexpr int kRequests = 3;
  Options opts;
  opts.max_connections = kCap;
  opts.slow_request = 800ms;
  TestServer srv(Echo(), opts);
  ChurningHolders silent(srv.port(), kSilent, Holders{});
  ASSERT_TRUE(WaitFor([&] { return silent.Closed() >= kCap; })) << "the silent connections never made room";

  // Behind some 220 silent connections in the backlog: about 1.4 s at 16
  // places every 100 ms, where one place every 50 ms would take 11 s.
  const auto got =
      testing::SendWholeRequests(srv.port(), "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n", kRequests, kRequests, 6s,
                                 SilentAfter(opts));
  std::printf(
      "%d of %d answered (the slowest in %lld ms), %d closed, %d not answered in 6 s, %d sent again; silent ones "
      "closed %d times\n",
      got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, got.unanswered, got.resent,
      silent.Closed());
  EXPECT_EQ(got.answered, kRequests) << got.first_failure;
}

// At the cap, the connection closed for a new client is the first there is
// of: one idle for over `idle_grace` after its answer; a request arriving,
// or an answer the client takes nothing of, for over `slow_request`; one
// that went idle just now. The one not picked goes on.
TEST(ServerTest, AtTheCapRoomIsMadeInItsOrder) {
  enum class Kind { kIdle, kArriving, kStuck };
  struct Case {
    std::string name;
    Kind first, second;    // made in this order, the first one oldest
    base::Duration grace;  // Options::idle_grace
    int closed;            // which of the two is closed: 0 or 1
  };
  const Case cases[] = {
      {"idle for a moment before a request arriving longer", Kind::kArriving, Kind::kIdle, 200ms, 1},
      {"idle for a moment before an answer stuck longer", Kind::kStuck, Kind::kIdle, 200ms, 1},
      {"a request arriving before a connection idle just now", Kind::kIdle, Kind::kArriving, 60s, 1},
      {"an answer stuck before a connection idle just now", Kind::kIdle, Kind::kStuck, 60s, 1},
      {"the request arriving longest first", Kind::kArriving, Kind::kStuck, 60s, 0},
      {"the answer stuck longest first", Kind::kStuck, Kind::kArriving, 60s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.max_connections = 2;
    opts.slow_request = 200ms;
    opts.idle_grace = c.grace;
    opts.write_timeout = 120s;
    TestServer srv(
        [](Request& req, Response& res) {
          res.body = req.path == "/big" ? std::string(1 << 20, 'x') : "done " + req.path + " body=" + req.body;
        },
        opts);
    Server& server = srv.server();
    std::unique_ptr<RawConn> conns[2];
    for (int i = 0; i < 2; ++i) {
      const Kind kind = i == 0 ? c.first : c.second;
      conns[i] = std::make_unique<RawConn>(srv.port(), testing::SocketShape{.small_window = kind == Kind::kStuck});
      switch (kind) {
        case Kind::kIdle:
          ASSERT_TRUE(conns[i]->Send("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n"));
          ASSERT_TRUE(conns[i]->ReadResponse(kLongWait));
          break;
        case Kind::kArriving:
          ASSERT_TRUE(conns[i]->Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
          break;
        case Kind::kStuck:
          ASSERT_TRUE(conns[i]->Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
          // The answer under way: its first bytes have come.
          ASSERT_TRUE(conns[i]->WaitReadable());
          break;
      }
      // The server's own view: open, and (for the idle one) idle.
      const int idle = (c.first == Kind::kIdle) + (i == 1 && c.second == Kind::kIdle);
      ASSERT_TRUE(WaitFor([&] { return server.OpenConnections() == i + 1 && server.IdleConnections() == idle; }));
      // Stuck for a while, or arriving, or idle, before the next: an age,
      // which only grows on a busy machine.
      std::this_thread::sleep_for(300ms);
    }
    RawConn fresh(srv.port());
    ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answer = fresh.ReadResponse();
    ASSERT_TRUE(answer) << "no room made";
    EXPECT_NE(answer->find("done /fresh"), std::string::npos);

    // The one picked is closed (what it was sent unread, for a stuck
    // answer); the other goes on.
    bool closed = false;
    conns[c.closed]->ReadAll(10s, &closed);
    EXPECT_TRUE(closed) << "the wrong one was closed";
    RawConn& kept = *conns[1 - c.closed];
    const Kind kept_kind = c.closed == 0 ? c.second : c.first;
    switch (kept_kind) {
      case Kind::kIdle: {
        ASSERT_TRUE(kept.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto again = kept.ReadResponse(kLongWait);
        ASSERT_TRUE(again) << "the wrong one was closed";
        EXPECT_NE(again->find("done /again"), std::string::npos);
        break;
      }
      case Kind::kArriving: {
        ASSERT_TRUE(kept.Send("cd"));
        auto finished = kept.ReadResponse(kLongWait);
        ASSERT_TRUE(finished) << "the wrong one was closed";
        EXPECT_NE(finished->find("body=abcd"), std::string::npos);
        break;
      }
      case Kind::kStuck: {
        auto whole = kept.ReadResponse(kLongWait);
        ASSERT_TRUE(whole) << "the wrong one was closed";
        EXPECT_EQ(whole->size() - whole->find("\r\n\r\n") - 4, size_t{1} << 20);
        break;
      }
    }
  }
}

// Lowers this process's soft limit of open files so that exactly `room`
// more descriptors can be opened; puts it back when destroyed.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    std::set<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("opendir failed");
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    open.erase(::dirfd(dir));
    ::closedir(dir);
    // A new descriptor takes the lowest free number below the limit.
    int limit = 0;
    for (int free = 0; free < room; ++limit) free += open.count(limit) == 0 ? 1 : 0;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;

 private:
  rlimit saved_{};
};

// `holders` clients that ask once and stay, kept alive, reading nothing;
// then `clients` that each send a whole request: how many of those were
// answered within 30 s. A client whose request reached the server's system
// `silent_after` or more after its connect began, and that was closed
// without an answer, sends again once on a new connection (see
// testing::SendWholeRequests). Every socket and
// thread is made first; then, when `room` is above 0, this process's limit
// of open files is lowered so that only `room` more descriptors can be
// opened (only the server's accepts meet it), and put back before the end.
int HoldersThenClients(int port, int holders, int clients, int room, std::chrono::milliseconds silent_after) {
  std::vector<std::unique_ptr<RawConn>> held, fresh;
  for (int i = 0; i < holders; ++i) held.push_back(std::make_unique<RawConn>(testing::SocketShape{}));
  // Two a client: the second for a request sent again.
  for (int i = 0; i < 2 * clients; ++i) fresh.push_back(std::make_unique<RawConn>(testing::SocketShape{}));
  std::latch go(1);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, conns = std::array{fresh[2 * i].get(), fresh[2 * i + 1].get()}] {
      go.wait();
      for (RawConn* conn : conns) {
        using Clock = std::chrono::steady_clock;
        const auto before = Clock::now();
        if (!conn->Connect(port)) {
          std::printf("a client could not connect\n");
          return;
        }
        const bool sent = conn->Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n") && conn->WaitDelivered();
        const auto delivered = Clock::now();
        const bool late = delivered - before >= silent_after;
        bool closed = !sent;
        auto answer = sent ? conn->ReadResponse(30s, &closed) : std::nullopt;
        if (answer && answer->find("GET /fresh") != std::string::npos) {
          ++answered;
          return;
        }
        const auto ms = [&](Clock::time_point t) {
          return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - before).count());
        };
        std::printf("a client %s %lld ms after its connect began, its request delivered at %lld ms%s; answer: %s\n",
                    closed ? "closed" : "not answered", ms(Clock::now()), ms(delivered),
                    late ? " (late: sent again)" : "", answer ? answer->substr(0, 40).c_str() : "none");
        if (!closed || !late) return;
      }
    });
  }
  {
    std::optional<DescriptorRoom> lowered;
    if (room > 0) lowered.emplace(room);
    for (auto& h : held) {
      if (h->Connect(port)) (void)h->Send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    go.count_down();
    for (auto& t : threads) t.join();
  }
  return answered.load();
}

// The process runs out of descriptors long before the connection cap: the
// server makes room as it does at the cap, so that clients kept alive after
// an answer do not lock out new ones, and it neither spins nor fills the
// log while accepting is refused.
TEST(ServerTest, OutOfDescriptorsRoomIsMadeAsAtTheCap) {
  constexpr int kRoom = 4, kHolders = 12, kClients = 8;
  constexpr std::string_view kRefused = "http: accepts refused for want of descriptors";
  Options opts;
  opts.slow_request = 300ms;
  opts.idle_grace = 100ms;
  // At a cap of that many first. This also takes the paths the server and
  // the test take below once before the limit is lowered: UBSan checks a
  // call through a base class once per pair of types, the first time with
  // a pipe, which a process out of descriptors cannot make.
  {
    Options at_cap = opts;
    at_cap.max_connections = kRoom;
    TestServer srv(Echo(), at_cap);
    EXPECT_EQ(HoldersThenClients(srv.port(), kHolders, kClients, 0, SilentAfter(at_cap)), kClients);
  }
  auto log = std::make_shared<base::CapturingSink>();
  opts.logger = base::Logger(log);
  // The same for what only refusals meet: a line logged, the cause's text.
  opts.logger.Info("before");
  EXPECT_FALSE(boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
  std::optional<TestServer> srv(std::in_place, Echo(), opts);

  EXPECT_EQ(HoldersThenClients(srv->port(), kHolders, kClients, kRoom, SilentAfter(opts)), kClients);
  EXPECT_EQ(log->Count(kRefused), 1u) << "no line, or more than one within a minute";
  srv.reset();
  // The count not yet written is written at the stop. Each refusal came
  // from a try that something prompted (a connection closing, going idle,
  // answering) or from a pause that doubles: a few per connection.
  int64_t refused = 0;
  for (const auto& r : log->records()) {
    if (r.message == kRefused) refused += std::get<int64_t>(r.Find("refused")->value);
  }
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, 10 * (kHolders + kClients)) << "accepting spun";
}

TEST(ServerTest, AtTheCapTheRequestArrivingLongestMakesRoomOnceSlow) {
  Options opts;
  opts.max_connections = 3;
  opts.slow_request = 300ms;
  // No time-out frees a connection while the test waits.
  opts.read_header_timeout = 2 * kLongWait;
  opts.read_timeout = 2 * kLongWait;
  std::latch release(1);
  TestServer srv(
      [&](Request& req, Response& res) {
        if (req.path == "/held") release.wait();
        res.body = "done " + req.path + " body=" + req.body;
      },
      opts);
  Server& server = srv.server();
  // The held request goes on, whatever the outcome, before the server stops.
  std::optional<LetGo> let_go(std::in_place, release);
  // A request in its handler, headers trickling, and (newer) a body trickling.
  RawConn held(srv.port());
  ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawConn headers(srv.port());
  ASSERT_TRUE(headers.Send("GET /headers HTTP/1.1\r\nHost: h\r\nX-Slow: a"));
  ASSERT_TRUE(WaitFor([&] { return server.OpenConnections() == 2 && server.IdleConnections() == 0; }));
  RawConn body(srv.port());
  ASSERT_TRUE(body.Send("POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(WaitFor([&] { return server.OpenConnections() == 3 && server.IdleConnections() == 0; }));

  // A new client is let in once the oldest request being read is slow: the
  // one trickling its headers.
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = fresh.ReadResponse(kLongWait);
  ASSERT_TRUE(answer) << "a slow request could not make room";
  EXPECT_NE(answer->find("done /fresh"), std::string::npos);
  bool closed = false;
  const std::string got = headers.ReadAll(kLongWait, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "") << "cut without an answer";
  EXPECT_LE(server.OpenConnections(), 3);

  // The newer body and the request in its handler go on.
  ASSERT_TRUE(body.Send("cd"));
  auto finished = body.ReadResponse(kLongWait);
  ASSERT_TRUE(finished);
  EXPECT_NE(finished->find("done /body body=abcd"), std::string::npos);
  let_go.reset();
  auto held_answer = held.ReadResponse(kLongWait);
  ASSERT_TRUE(held_answer);
  EXPECT_NE(held_answer->find("done /held"), std::string::npos);
}

// A new client arrives at the cap while the only connection is in its
// handler, with nothing to close and no request being read; the connection
// then goes straight on to its next request, sent with the first, whose
// headers never end. It makes room once that request has been arriving for
// `slow_request`, not at its header time-out.
TEST(ServerTest, AtTheCapAPipelinedRequestThatStallsMakesRoomOnceSlow) {
  Options opts;
  opts.max_connections = 1;
  opts.slow_request = 300ms;
  opts.read_header_timeout = 2 * kLongWait;
  std::latch entered(1);
  std::latch release(1);
  TestServer srv(Holding(entered, release), opts);
  std::optional<LetGo> let_go(std::in_place, release);
  RawConn held(srv.port());
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n"));
  entered.wait();
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(fresh.ReadResponse(200ms)) << "let in past the cap";
  const auto released = std::chrono::steady_clock::now();
  let_go.reset();
  auto first = held.ReadResponse(kLongWait);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("done /hold"), std::string::npos);

  auto answer = fresh.ReadResponse(kLongWait);
  ASSERT_TRUE(answer) << "no room made for it";
  EXPECT_NE(answer->find("done /fresh"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - released, opts.read_header_timeout / 2) << "room made at the time-out";
  bool closed = false;
  EXPECT_EQ(held.ReadAll(kLongWait, &closed), "");
  EXPECT_TRUE(closed);
}

TEST(ServerTest, AtTheCapARequestArrivingAtAnOrdinaryPaceIsNotCut) {
  Options opts;
  opts.max_connections = 1;
  opts.slow_request = 2s;
  opts.idle_grace = 100ms;
  TestServer srv(
      [](Request& req, Response& res) { res.body = "done " + req.path + " " + std::to_string(req.body.size()); }, opts);
  const std::string piece(4096, 'x');
  RawConn upload(srv.port());
  ASSERT_TRUE(upload.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 12288\r\n\r\n" + piece));
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 1 && srv.server().IdleConnections() == 0; }));
  // A new client waits while the upload goes on in pieces, well above the
  // least pace, though room has been wanted for longer than the grace.
  RawConn fresh(srv.port());
  ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(fresh.ReadResponse(300ms));
    ASSERT_TRUE(upload.Send(piece));
  }
  auto done = upload.ReadResponse(kLongWait);
  ASSERT_TRUE(done) << "the upload was cut";
  EXPECT_NE(done->find("done /upload 12288"), std::string::npos);
  // Idle now, it makes room.
  auto answer = fresh.ReadResponse(kLongWait);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("done /fresh"), std::string::npos);
}

TEST(ServerTest, TimeOutsCutUnfinishedBodiesIdleConnectionsAndSlowReaders) {
  Options opts;
  opts.read_header_timeout = 2 * kLongWait;
  opts.read_timeout = 300ms;
  opts.idle_timeout = 300ms;
  opts.write_timeout = 300ms;
  TestServer srv([](Request& req, Response& res) { res.body = req.path == "/big" ? std::string(64 << 20, 'x') : "ok"; },
                 opts);
  struct Case {
    std::string name;
    std::string send;
    std::chrono::seconds within = kLongWait;
  };
  const Case cases[] = {
      {"a body that never finishes", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"},
      {"a chunked body that never finishes", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      // The shorter read time-out bounds the headers as well, long before
      // the header time-out.
      {"headers that never finish", "GET / HTTP/1.1\r\nHost: h\r\nX-A: b", kLongWait / 2},
      {"a kept-alive connection that stays quiet", "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      // The answer is far larger than the socket buffers, and the client
      // never reads it.
      {"a client that does not read its answer", "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.send));
    // The server takes the connection, then lets go of it on its own (the
    // client reads nothing, so a write that stalls stays stalled).
    const auto deadline = std::chrono::steady_clock::now() + c.within;
    auto wait_until = [&](auto done) {
      while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      return done();
    };
    EXPECT_TRUE(wait_until([&] { return srv.server().OpenConnections() == 1; }));
    EXPECT_TRUE(wait_until([&] { return srv.server().OpenConnections() == 0; }));
  }
}

// Framing this server does not read is refused and the connection closed,
// so a body is never taken for the next request.
TEST(ServerTest, TransferEncodingsOtherThanChunkedAloneAreRefused) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer srv([&](Request& req, Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.path);
    res.body = "body=" + req.body;
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  struct Case {
    std::string head;  // the request up to its blank line
    std::string status;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n", "400"},
      {"POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", "400"},
      // Chunked last, over a coding this server does not decode.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n", "501"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501"},
      // Refused before as well.
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n folded\r\nTransfer-Encoding: gzip\r\n", "400"},
      {"POST / HTTP/1.1\nHost: h\nTransfer-Encoding: gzip\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.Send(c.head + "\r\n" + smuggled + chunk));
    bool closed = false;
    const std::string got = conn.ReadAll(kLongWait, &closed);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << got;
    EXPECT_TRUE(closed);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty()) << seen.front();
  }

  // Chunked alone is read, in any case and with blanks around it.
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto res = conn.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(res->find("body=abc"), std::string::npos);
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  std::latch entered(1);
  std::latch release(1);
  TestServer srv(Holding(entered, release));
  RawConn idle(srv.port());
  ASSERT_TRUE(idle.Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse());
  RawConn busy(srv.port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.wait();

  base::Status result;
  std::thread stopper([&] { result = srv.server().Shutdown(kLongWait); });
  bool idle_closed = false;
  idle.ReadAll(kLongWait, &idle_closed);
  EXPECT_TRUE(idle_closed);
  release.count_down();
  auto answer = busy.ReadResponse();
  stopper.join();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("done /hold"), std::string::npos);
  EXPECT_NE(answer->find("Connection: close"), std::string::npos);
  EXPECT_TRUE(result.ok()) << result.error().message();

  // Nothing listens any more.
  httpclient::Client client;
  EXPECT_FALSE(client.Get(srv.url("/")).ok());
}

TEST(ServerTest, ShutdownCutsWhatOutlastsTheGrace) {
  TestServer srv(Echo());
  RawConn half(srv.port());
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\n"));  // headers never finished
  // The server has the first bytes before it stops.
  ASSERT_TRUE(WaitFor([&] { return srv.server().OpenConnections() == 1 && srv.server().IdleConnections() == 0; }));
  const base::Status st = srv.server().Shutdown(50ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "http: shutdown deadline exceeded");
  bool closed = false;
  half.ReadAll(kLongWait, &closed);
  EXPECT_TRUE(closed);
}

TEST(ServerTest, ManyClientsAtOnce) {
  std::atomic<int> served{0};
  TestServer srv([&](Request&, Response& res) {
    served++;
    res.body = "ok";
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      httpclient::Client client;
      for (int j = 0; j < 20; ++j) {
        auto res = client.Get(srv.url("/"));
        EXPECT_TRUE(res.ok() && res->body == "ok");
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 160);
}

TEST(ServerTest, ListenReportsABadOrTakenAddress) {
  TestServer first(Echo());
  Server second(Echo(), {});
  auto st = second.Listen(first.addr());
  ASSERT_FALSE(st.ok());
  // The cause of the failed bind, not the result of closing after it.
  EXPECT_EQ(st.error().message(), "listen " + first.addr() + ": Address already in use");
  Server third(Echo(), {});
  EXPECT_EQ(third.Listen("nonsense").error().message(), "listen nonsense: missing port in address");
}

}  // namespace
}  // namespace orvel::httpserver
