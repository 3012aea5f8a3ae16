// The real orvel-desktop binary's HTTP front as a local program could
// attack it: connections held open, answers never read, a low limit of open
// files, framing it does not read, a key for the rate limit of the client's
// choosing, a foreign Host, secrets in a query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvel-desktop/flood_util.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/testservers/desktop.h"

namespace orvel::desktop {
namespace {

using flood::RaiseDescriptorLimit;
using httpserver::testing::ChurningHolders;
using httpserver::testing::Holders;
using httpserver::testing::RawConn;
using testservers::DesktopOptions;
using testservers::DesktopServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::unique_ptr<DesktopServer> StartOrFail(const DesktopOptions& options = {}) {
  auto server = DesktopServer::Start(options);
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

int PortOf(const DesktopServer& d) { return std::stoi(d.http_addr().substr(d.http_addr().rfind(':') + 1)); }

std::string StatusOf(const std::optional<std::string>& answer) { return answer ? answer->substr(9, 3) : "none"; }

// The sockets the process `pid` holds open.
int SocketsOf(int pid) { return flood::DescriptorsOf(pid).sockets; }

// Waits up to a minute for the daemon to hold no more sockets than `start`
// for a second on end (a connection still in its backlog when the clients
// went is accepted and closed after their others).
bool SocketsBackTo(const DesktopServer& d, int start) {
  const auto give_up = Clock::now() + 60s;
  auto back = Clock::time_point::max();
  for (auto now = Clock::now(); now < give_up; now = Clock::now()) {
    if (SocketsOf(d.process_id()) > start) {
      back = Clock::time_point::max();
    } else if (back == Clock::time_point::max()) {
      back = now;
    } else if (now - back >= 1s) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// More connections than the daemon may serve (512) and hold waiting for a
// place (200 under a limit of 9160 open files): some idle after an answer,
// more with a request body trickling in a byte a second, each well within
// the read time-out. The daemon never holds more than its places and its
// waiting room, and a new client is still answered at once: idle
// connections make room first, then the requests that have been arriving
// longest.
TEST(DaemonHTTPTest, HeldConnectionsDoNotLockOutANewClient) {
  constexpr int kIdle = 600;
  constexpr int kBodies = 600;
  constexpr int kLimit = 512 + 200;
  constexpr uint64_t kOpenFiles = 9160;
  if (!RaiseDescriptorLimit(2 * (kIdle + kBodies) + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kIdle + kBodies << " connections";
  }
  // A read time-out of 10 s, so that the test sees the cut-off early: still
  // far beyond the few seconds a request may take before it counts as slow.
  auto daemon = StartOrFail(
      {.env = {"ORVEL_HTTP_READ_TIMEOUT=10s"}, .open_files = std::pair<uint64_t, uint64_t>{kOpenFiles, kOpenFiles}});
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  const int own_sockets = SocketsOf(daemon->process_id());

  // Connections that ask once and then stay silent, kept alive.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->Send("GET /healthz HTTP/1.1\r\n" + host + "\r\n"));
  }
  int answered = 0;
  for (auto& c : idle) answered += c->ReadResponse(30s) ? 1 : 0;
  EXPECT_EQ(answered, kIdle) << "each was answered before it went quiet";

  // Requests whose body trickles in, one byte a second, and never finishes.
  std::vector<std::unique_ptr<RawConn>> bodies;
  const auto bodies_sent = Clock::now();
  for (int i = 0; i < kBodies; ++i) {
    bodies.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(bodies.back()->Send("POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + host +
                                    "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"enabled\":"));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load()) {
      for (auto& c : bodies) (void)c->Send(" ");
      for (int i = 0; i < 10 && trickling.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Every request held has been arriving for a few seconds, and the daemon
  // is at its limit with none idle.
  std::this_thread::sleep_for(3s);

  // A new client is answered at once, every time, while all of that is held.
  int most = 0;
  std::string took_ms;
  for (int probe = 0; probe < 10; ++probe) {
    SCOPED_TRACE("probe " + std::to_string(probe));
    const auto t0 = Clock::now();
    RawConn conn(port);
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    auto answer = conn.ReadResponse(5s);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(StatusOf(answer), "200");
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    took_ms += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    most = std::max(most, SocketsOf(daemon->process_id()));
  }
  std::printf("new clients answered in (ms):%s; daemon sockets at most %d (%d of its own before)\n", took_ms.c_str(),
              most, own_sockets);
  EXPECT_LE(most, own_sockets + kLimit) << "the daemon held more connections than its places and waiting room";
  trickling.store(false);
  trickle.join();

  // Each unfinished body is cut off (to make room, or at the read time-out).
  int cut = 0;
  for (auto& c : bodies) {
    bool closed = false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bodies_sent + 60s - Clock::now());
    c->ReadAll(std::max(left, 1ms), &closed);
    cut += closed ? 1 : 0;
  }
  EXPECT_EQ(cut, kBodies);
  EXPECT_LT(Clock::now() - bodies_sent, 60s);
  EXPECT_EQ(daemon->Terminate(), 0);
}

// The daemon's 512 places (and a few more connections, waiting) held by
// requests whose bodies trickle in, their clients connecting again as soon
// as they are closed, so that new connections keep arriving: ordinary
// clients sending GET /healthz whole in one write are answered, every one.
TEST(DaemonHTTPTest, BesideChurningHoldersEveryWholeRequestIsAnswered) {
  constexpr int kHolders = 520;
  constexpr int kRequests = 600;
  constexpr int kClients = 8;
  if (!RaiseDescriptorLimit(2 * (kHolders + kClients) + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kHolders + kClients << " connections";
  }
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  httpserver::testing::ChurningHolders holders(port, kHolders,
                                               "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + host +
                                                   "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                                                   "{\"enabled\":",
                                               500ms);
  // Every place taken, and the holders begin to be cut to make room.
  const auto give_up = Clock::now() + 60s;
  while (holders.Closed() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_GT(holders.Closed(), 0) << "the holders were never cut to make room";

  const auto t0 = Clock::now();
  const auto got = httpserver::testing::SendWholeRequests(port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n", kRequests,
                                                          kClients, 30s);
  std::printf(
      "%d of %d answered, %d closed without an answer, %d not answered in 30 s, in %lld ms; holders closed %d times\n",
      got.answered, kRequests, got.closed, got.unanswered,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()),
      holders.Closed());
  EXPECT_EQ(got.closed, 0) << "closed without an answer";
  EXPECT_EQ(got.answered, kRequests);
  EXPECT_EQ(daemon->Terminate(), 0);
}

// Every place taken by clients that pipeline requests for the console's
// script and read nothing of the answers (a small receive window, so that
// the daemon's writes stall soon), connecting again as soon as they are
// closed: a stalled answer makes room, and fresh clients are answered,
// every one. Once the holders go, so do their sockets.
TEST(DaemonHTTPTest, AnswersNobodyReadsDoNotLockOutANewClient) {
  constexpr int kHolders = 600;
  constexpr int kRequests = 40;
  constexpr int kClients = 8;
  if (!RaiseDescriptorLimit(2 * (kHolders + kClients) + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kHolders + kClients << " connections";
  }
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  auto script = flood::ConsoleScript(daemon->http_addr());
  ASSERT_TRUE(script.ok()) << script.error().message();
  const int start = SocketsOf(daemon->process_id());
  {
    std::string pipelined;
    for (int i = 0; i < 3; ++i) pipelined += "GET " + *script + " HTTP/1.1\r\n" + host + "\r\n";
    ChurningHolders holders(port, kHolders, Holders{.send = pipelined, .shape = {.small_window = true}});
    const auto give_up = Clock::now() + 60s;
    while (holders.Closed() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    ASSERT_GT(holders.Closed(), 0) << "no stalled answer made room";

    const auto got = httpserver::testing::SendWholeRequests(port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n",
                                                            kRequests, kClients, 30s);
    std::printf(
        "%d of %d answered (the slowest in %lld ms), %d closed without an answer, %d not answered in 30 s; "
        "holders closed %d times\n",
        got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, got.unanswered,
        holders.Closed());
    EXPECT_EQ(got.closed, 0) << "closed without an answer";
    EXPECT_EQ(got.answered, kRequests);
  }
  EXPECT_TRUE(SocketsBackTo(*daemon, start)) << SocketsOf(daemon->process_id()) << " sockets, " << start << " before";
  EXPECT_EQ(daemon->Terminate(), 0);
}

// A client's kept-alive connection beside requests trickling into every
// other place, one byte a second, whose clients connect again as soon as
// they are closed: right after each answer the client's connection is the
// only idle one, yet the requests over 2 s old go first, and its next
// request is answered, all but a rare few.
TEST(DaemonHTTPTest, AKeptAliveClientBesideSlowRequestsKeepsItsConnection) {
  constexpr int kHolders = 600;
  constexpr int kRequests = 200;
  if (!RaiseDescriptorLimit(2 * kHolders + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kHolders << " connections";
  }
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  ChurningHolders holders(port, kHolders,
                          "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{\"enabled\":",
                          1s);
  const auto give_up = Clock::now() + 60s;
  while (holders.Closed() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_GT(holders.Closed(), 0) << "the holders were never cut to make room";

  const auto got =
      httpserver::testing::SendOnOneConnection(port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n", kRequests, 30s);
  std::printf("%d of %d answered, %d closed without an answer, %d not answered in 30 s; holders closed %d times\n",
              got.answered, kRequests, got.closed, got.unanswered, holders.Closed());
  EXPECT_LE(got.closed, 2);
  EXPECT_EQ(got.unanswered, 0);
  EXPECT_EQ(daemon->Terminate(), 0);
}

// The daemon's 512 places held by kept-alive connections whose requests
// for /healthz each come in two writes 1.5 s apart, again and again, their
// clients connecting again when closed: a request is being read on nearly
// every one at every moment, none of them for 2 s. New clients are
// answered, ten at once, each within seconds (about one in a release build;
// longer here, under the sanitizers on a loaded machine), where they used
// to wait for as long as the holders went on.
TEST(DaemonHTTPTest, RequestsEndingJustUnderTwoSecondsDoNotLockOutNewClients) {
  constexpr int kHolders = 512;
  constexpr int kRequests = 10;
  if (!RaiseDescriptorLimit(2 * (kHolders + kRequests) + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kHolders + kRequests << " connections";
  }
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  ChurningHolders holders(port, kHolders,
                          Holders{.send = "GET /healthz HTTP/1.1\r\n", .then = host + "\r\n", .gap = 1500ms});
  // Every holder answered once at least.
  const auto give_up = Clock::now() + 60s;
  while (holders.Answered() < kHolders && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_GE(holders.Answered(), kHolders) << "the holders were not answered";

  const auto got = httpserver::testing::SendWholeRequests(port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n", kRequests,
                                                          kRequests, 60s);
  std::printf(
      "%d of %d answered within 60 s (the slowest in %lld ms), %d closed without an answer; holders "
      "answered %d times, closed %d times\n",
      got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, holders.Answered(),
      holders.Closed());
  EXPECT_EQ(got.answered, kRequests);
  EXPECT_EQ(daemon->Terminate(), 0);
}

// More uploads than the daemon's 512 places, each declaring a body of a
// megabyte and sending it at 1.5 KB a second, well above the least pace,
// their clients connecting again when closed: the ones beyond the places
// wait in the daemon's waiting room. None is stuck, behind, idle or near
// its end within the read time-out (five minutes here), so that new clients
// used to wait for those time-outs; now each that sends a whole request is
// let in, the upload furthest from its end making room for it: well before
// the time-out, within seconds (under the sanitizers on a loaded machine,
// up to half a minute and more).
TEST(DaemonHTTPTest, PacedUploadsBeyondThePlacesDoNotLockOutNewClients) {
  constexpr int kUploads = 800;
  constexpr int kRequests = 10;
  if (!RaiseDescriptorLimit(2 * (kUploads + kRequests) + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kUploads + kRequests << " connections";
  }
  auto daemon = StartOrFail({.env = {"ORVEL_HTTP_READ_TIMEOUT=300s"}});
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  std::string body = "{\"enabled\":false}";
  body.resize(1000 * 1000, ' ');
  ChurningHolders uploads(port, kUploads,
                          Holders{.send = "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + host +
                                          "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" + body,
                                  .trickle = 50ms,
                                  .piece = 75});
  // Every upload under way for a few seconds.
  std::this_thread::sleep_for(5s);

  const auto got = httpserver::testing::SendWholeRequests(port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n", kRequests,
                                                          kRequests, 120s);
  std::printf(
      "%d of %d answered within 120 s (the slowest in %lld ms), %d closed without an answer; uploads closed %d\n",
      got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, uploads.Closed());
  EXPECT_EQ(got.answered, kRequests);
  EXPECT_EQ(daemon->Terminate(), 0);
}

// Under a limit of 400 open files, fewer than the 512 connections the
// daemon would hold, beside 600 clients that ask once and stay kept alive:
// the daemon holds only what its descriptors allow, so it never runs out
// of them and makes room as at its cap. Every whole request is answered,
// the log has at most a line a minute about descriptors, and the sockets
// go with the holders.
TEST(DaemonHTTPTest, UnderALowLimitOfOpenFilesEveryWholeRequestIsAnswered) {
  constexpr int kHolders = 600;
  constexpr int kRequests = 32;
  constexpr int kClients = 8;
  if (!RaiseDescriptorLimit(2 * (kHolders + kClients) + 256)) {
    GTEST_SKIP() << "the descriptor limit cannot hold " << kHolders + kClients << " connections";
  }
  const auto started = Clock::now();
  auto daemon = StartOrFail({.open_files = std::pair<uint64_t, uint64_t>{400, 400}});
  ASSERT_TRUE(daemon);
  const int port = PortOf(*daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  const int start = SocketsOf(daemon->process_id());
  {
    std::vector<std::unique_ptr<RawConn>> holders;
    for (int i = 0; i < kHolders; ++i) {
      holders.push_back(std::make_unique<RawConn>(port));
      ASSERT_TRUE(holders.back()->Send("GET /healthz HTTP/1.1\r\n" + host + "\r\n"));
    }
    const auto got = httpserver::testing::SendWholeRequests(port, "GET /healthz HTTP/1.1\r\n" + host + "\r\n",
                                                            kRequests, kClients, 30s);
    std::printf(
        "%d of %d answered (the slowest in %lld ms), %d closed without an answer, %d not answered in 30 s; "
        "daemon sockets %d (%d of its own)\n",
        got.answered, kRequests, static_cast<long long>(got.slowest.count()), got.closed, got.unanswered,
        SocketsOf(daemon->process_id()), start);
    EXPECT_EQ(got.answered, kRequests);
  }
  EXPECT_TRUE(SocketsBackTo(*daemon, start)) << SocketsOf(daemon->process_id()) << " sockets, " << start << " before";
  EXPECT_EQ(daemon->Terminate(), 0);
  const std::string out = daemon->Output();
  const int lines = flood::LinesWithAny(out, {"Too many open files", "for want of descriptors"});
  EXPECT_LE(lines, 1 + std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - started).count())
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

TEST(DaemonHTTPTest, FramingItDoesNotReadIsRefusedAndNothingIsSmuggled) {
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";
  // Hidden in each body: a request that would switch demo mode on.
  const std::string smuggled = "POST /api/v1/settings/demo-mode HTTP/1.1\r\n" + host +
                               "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"enabled\":true}";
  struct Case {
    std::string fields;
    std::string status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", "400"},
      {"Transfer-Encoding: identity\r\n", "400"},
      {"Transfer-Encoding: xchunked\r\n", "400"},
      {"Transfer-Encoding: chunked, identity\r\n", "400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"Content-Length: 4\r\nContent-Length: 5\r\n", "400"},
      {"X-Folded: a\r\n b\r\nTransfer-Encoding: gzip\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConn conn(PortOf(*daemon));
    ASSERT_TRUE(conn.Send("POST /api/v1/settings/telemetry HTTP/1.1\r\n" + host + c.fields + "\r\n" + smuggled));
    bool closed = false;
    const std::string got = conn.ReadAll(10s, &closed);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got;
    EXPECT_FALSE(Contains(got.substr(1), "HTTP/1.1")) << "one answer only: " << got;
    EXPECT_TRUE(closed);
  }
  // Bare line feeds are refused too.
  {
    RawConn conn(PortOf(*daemon));
    ASSERT_TRUE(conn.Send("POST /api/v1/settings/telemetry HTTP/1.1\nHost: " + daemon->http_addr() +
                          "\nTransfer-Encoding: gzip\n\n" + smuggled));
    bool closed = false;
    const std::string got = conn.ReadAll(10s, &closed);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << got;
    EXPECT_TRUE(closed);
  }
  auto mode = httpclient::Client({.timeout = 10s}).Get(daemon->url("/api/v1/settings/demo-mode"));
  ASSERT_TRUE(mode.ok()) << mode.error().message();
  EXPECT_TRUE(Contains(mode->body, "\"enabled\":false")) << mode->body;
  EXPECT_EQ(daemon->Terminate(), 0);
}

TEST(DaemonHTTPTest, RateLimitHostCheckAndTheAccessLog) {
  auto daemon = StartOrFail();
  ASSERT_TRUE(daemon);
  const std::string host = "Host: " + daemon->http_addr() + "\r\n";

  // A client that names a new X-Forwarded-For each time is still one
  // client: the 241st request of a minute is refused. A minute that ends
  // during the run starts a new count (the windows are whole minutes), so
  // requests are sent until one is refused, and counted per window.
  {
    RawConn conn(PortOf(*daemon));
    std::map<std::string, int> allowed;  // by the window's end (X-RateLimit-Reset)
    bool refused = false;
    for (int i = 0; i < 3 * 240 && !refused; ++i) {
      ASSERT_TRUE(conn.Send("GET /api/v1/no-such-route HTTP/1.1\r\n" + host + "X-Forwarded-For: 10.9." +
                            std::to_string(i / 250) + "." + std::to_string(i % 250) + ", " + std::string(4000, 'x') +
                            "\r\n\r\n"));
      auto answer = conn.ReadResponse(10s);
      ASSERT_TRUE(answer);
      const size_t at = answer->find("X-RateLimit-Reset: ");
      ASSERT_NE(at, std::string::npos) << *answer;
      refused = StatusOf(answer) == "429";
      if (!refused) ++allowed[answer->substr(at + 19, 10)];
    }
    EXPECT_TRUE(refused);
    for (const auto& [window, n] : allowed) EXPECT_LE(n, 240) << "the window ending at " << window;
  }

  // A foreign Host reaches neither the API nor the console's files.
  for (const char* target : {"/", "/assets/index.js", "/traffic", "/healthz"}) {
    SCOPED_TRACE(target);
    RawConn conn(PortOf(*daemon));
    ASSERT_TRUE(conn.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: rebound.example:3000\r\n\r\n"));
    auto answer = conn.ReadResponse(10s);
    EXPECT_EQ(StatusOf(answer), "403");
    if (answer) {
      EXPECT_TRUE(Contains(*answer, "{\"error\":\"host not allowed\"}")) << *answer;
    }
  }
  auto page = httpclient::Client({.timeout = 10s}).Get(daemon->url("/"));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200) << "the daemon's own address is fine";

  // Secrets in a query string stay out of the access log.
  auto calls = httpclient::Client({.timeout = 10s})
                   .Get(daemon->url("/api/v1/calls?limit=5&token=tok-S3CRET&api_key=key-S3CRET&password=pw-S3CRET"
                                    "&session=ses-S3CRET&auth%5Btoken%5D=br-S3CRET"));
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(daemon->Terminate(), 0);
  const std::string out = daemon->Output();
  EXPECT_TRUE(Contains(out,
                       "/api/v1/calls?limit=5&token=[REDACTED]&api_key=[REDACTED]&password=[REDACTED]"
                       "&session=[REDACTED]&auth%5Btoken%5D=[REDACTED] HTTP/1.1"))
      << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_FALSE(Contains(out, "S3CRET"));
}

}  // namespace
}  // namespace orvel::desktop
