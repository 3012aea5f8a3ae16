#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <latch>

#include "internal/httpserver/test_util.h"

namespace orvel::httpclient {
namespace {

using namespace std::chrono_literals;

TEST(ClientTest, SendsHeadersAndBodyAndReadsTheAnswer) {
  httpserver::testing::TestServer srv([](httpserver::Request& req, httpserver::Response& res) {
    res.status = req.path == "/missing" ? 404 : 201;
    res.headers.Add("X-Seen", std::string(req.headers.Get("X-Agent-Secret")));
    res.headers.Add("X-Seen", req.method);
    res.body = req.body;
  });
  Client client;
  auto res = client.Post(srv.url("/r"), {{"X-Agent-Secret", "s"}, {"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->status_text, "201 Created");
  EXPECT_EQ(res->body, "{}");
  EXPECT_EQ(res->Values("x-seen"), (std::vector<std::string_view>{"s", "POST"}));

  auto missing = client.Get(srv.url("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status_text, "404 Not Found");

  auto patched = client.Do({"PATCH", srv.url("/p"), {}, "x"});
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(patched->Values("X-Seen").back(), "PATCH");
}

TEST(ClientTest, FailuresNameTheRequestButNeverThePassword) {
  httpserver::testing::TestServer srv(
      [](httpserver::Request&, httpserver::Response& res) { res.body = std::string(100, 'x'); });
  Client small({.max_response_bytes = 10});
  auto big = small.Get(srv.url("/"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "Get \"" + srv.url("/") + "\": response body exceeds 10 bytes");

  const int port = srv.port();
  srv.server().Shutdown(0s).ok();
  Client client;
  auto refused = client.Get("http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Get \"http://user:xxxxx@127.0.0.1:", 0), 0u) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("hunter2"), std::string::npos);

  EXPECT_FALSE(client.Get("file:///etc/passwd").ok());
}

TEST(ClientTest, TheOverallTimeOutEndsASlowAnswer) {
  std::latch release(1);
  httpserver::testing::TestServer srv([&](httpserver::Request&, httpserver::Response&) { release.wait(); });
  Client client({.timeout = 100ms});
  auto res = client.Get(srv.url("/slow"));
  release.count_down();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrTimeout())) << res.error().message();
}

TEST(ClientTest, ACancelledContextEndsTheRequest) {
  std::latch entered(1);
  std::latch release(1);
  httpserver::testing::TestServer srv([&](httpserver::Request&, httpserver::Response&) {
    entered.count_down();
    release.wait();
  });
  base::Context ctx = base::Context::WithCancel(base::Context());
  std::thread canceller([&] {
    entered.wait();
    ctx.Cancel();
  });
  Client client;
  auto res = client.Get(srv.url("/"), {}, ctx);
  canceller.join();
  release.count_down();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(base::Canceled())) << res.error().message();
}

}  // namespace
}  // namespace orvel::httpclient
