#include "internal/ratelimit/limiter.h"

#include <gtest/gtest.h>

#include "internal/httpserver/server.h"
#include "internal/httpserver/test_util.h"

namespace orvel::ratelimit {
namespace {

struct Answer {
  int status;
  std::string remaining, reset, retry_after, body;
};

class LimiterTest : public ::testing::Test {
 protected:
  // 03:04:30 UTC: half-way through a minute.
  base::ManualClock clock_{base::Time::FromCivil(2026, 1, 2, 3, 4, 30)};
  std::shared_ptr<MemLimiter> limiter_ = NewInMemoryLimiter({240, std::chrono::seconds(60)}, &clock_);
  httpserver::Handler handler_ =
      Middleware(TenantKey([](const httpserver::Request& r) { return std::string(r.headers.Get("X-Test-Tenant")); }),
                 limiter_, &clock_)([](httpserver::Request&, httpserver::Response& res) { res.body = "ok"; });

  Answer Send(std::string_view remote = "10.0.0.1:5555", std::string_view forwarded = "",
              std::string_view tenant = "") {
    auto req = httpserver::Request::Make("GET", "/api/v1/anything");
    req->remote_addr = remote;
    if (!forwarded.empty()) req->headers.Set("X-Forwarded-For", forwarded);
    if (!tenant.empty()) req->headers.Set("X-Test-Tenant", tenant);
    httpserver::Response res;
    handler_(*req, res);
    return {res.status, std::string(res.headers.Get("X-RateLimit-Remaining")),
            std::string(res.headers.Get("X-RateLimit-Reset")), std::string(res.headers.Get("Retry-After")), res.body};
  }
};

TEST_F(LimiterTest, The241stRequestOfAMinuteIsRefused) {
  const std::string next_minute = std::to_string(base::Time::FromCivil(2026, 1, 2, 3, 5, 0).UnixSeconds());
  for (int i = 1; i <= 239; ++i) ASSERT_EQ(Send().status, 200);
  Answer last = Send();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.remaining, "0");
  EXPECT_EQ(last.reset, next_minute);

  clock_.Advance(std::chrono::milliseconds(29'500));  // 0.5 s before the minute ends
  Answer refused = Send();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.remaining, "0");
  EXPECT_EQ(refused.retry_after, "1");  // at least 1
  EXPECT_EQ(refused.body, "{\"error\":\"rate limit exceeded\"}\n");

  clock_.Advance(std::chrono::seconds(1));
  Answer fresh = Send();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.remaining, "239");
}

TEST_F(LimiterTest, KeysByThePeerAddressWhateverItsForwardedHeaderSays) {
  // A new "X-Forwarded-For" each time does not make a new client.
  for (int i = 0; i < 240; ++i) ASSERT_EQ(Send("10.0.0.1:1", "203.0.113." + std::to_string(i)).status, 200);
  EXPECT_EQ(Send("10.0.0.1:2", "198.51.100.1").status, 429);        // the port does not count either
  EXPECT_EQ(Send("10.0.0.2:1", "203.0.113.1").remaining, "239");    // another peer is another client
  EXPECT_EQ(Send("10.0.0.1:1", "203.0.113.9", "t-1").status, 200);  // a tenant has its own bucket
}

TEST_F(LimiterTest, EveryLoopbackAddressIsOneClient) {
  // A local program may connect from any address of 127.0.0.0/8 (or ::1):
  // a new one for each request is still the same client.
  const std::vector<std::string> loopback = {"127.0.0.1:1", "[::1]:2", "[::ffff:127.0.0.1]:3",
                                             "127.255.255.254:4", "[::ffff:127.9.9.9]:5"};
  for (int i = 0; i < 235; ++i) {
    ASSERT_EQ(Send("127.0." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200) + ":1").status, 200);
  }
  for (const auto& remote : loopback) {
    SCOPED_TRACE(remote);
    EXPECT_EQ(Send(remote).status, 200);
  }
  for (const auto& remote : loopback) {
    SCOPED_TRACE(remote);
    EXPECT_EQ(Send(remote).status, 429);
  }
  // Other addresses are clients of their own.
  for (const std::string remote : {"10.0.0.1:1", "[::2]:1", "[::ffff:10.0.0.1]:1", "[2001:db8::1]:1"}) {
    SCOPED_TRACE(remote);
    EXPECT_EQ(Send(remote).remaining, "239");
  }
  // Behind a trusted proxy, a forwarded loopback address is the same one client.
  auto proxies = TrustedProxies::Parse({"10.0.0.9"});
  ASSERT_TRUE(proxies.ok());
  handler_ = Middleware(TenantKey(nullptr, *proxies), limiter_,
                        &clock_)([](httpserver::Request&, httpserver::Response& res) { res.body = "ok"; });
  EXPECT_EQ(Send("10.0.0.9:1", "127.3.2.1").status, 429);
}

TEST(TenantKeyTest, ThePagesOwnRequestsAreCountedApartFromTheClientsOthers) {
  const KeyFunc key =
      TenantKey([](const httpserver::Request& r) { return std::string(r.headers.Get("X-Test-Tenant")); }, {},
                [](const httpserver::Request& r) { return r.headers.Has("X-Test-Page"); });
  struct Case {
    std::string remote;
    bool page;
    std::string tenant, want;
  };
  const Case cases[] = {
      {"10.0.0.1:1", false, "", "ip:10.0.0.1"},
      {"10.0.0.1:1", true, "", "page:10.0.0.1"},
      {"127.0.0.5:1", true, "", "page:127.0.0.1"},  // every loopback address is still one client
      {"[::1]:1", true, "", "page:127.0.0.1"},
      {"10.0.0.1:1", true, "t-1", "tenant:t-1"},  // a tenant's budget is the tenant's, page or not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto req = httpserver::Request::Make("GET", "/");
    req->remote_addr = c.remote;
    if (c.page) req->headers.Set("X-Test-Page", "1");
    if (!c.tenant.empty()) req->headers.Set("X-Test-Tenant", c.tenant);
    EXPECT_EQ(key(*req), c.want);
  }
}

TEST(ClientIPTest, ForwardedAddressesCountOnlyFromTrustedProxies) {
  auto proxies = TrustedProxies::Parse({"10.0.0.1", "[::1]", " 10.0.0.2"});
  ASSERT_FALSE(proxies.ok()) << "an entry with blanks is not an address";
  EXPECT_EQ(proxies.error().message(), "trusted proxy \" 10.0.0.2\" is not an IP address");
  proxies = TrustedProxies::Parse({"10.0.0.1", "[::1]", "10.0.0.2"});
  ASSERT_TRUE(proxies.ok()) << proxies.error().message();
  struct Case {
    std::string remote;
    std::vector<std::string> forwarded;  // one header line each
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"[::2]:4000", {"203.0.113.9"}, "[::2]"},  // not a proxy: its header is not believed
      {"10.0.0.9:1", {"203.0.113.9"}, "10.0.0.9"},
      {"10.0.0.1:1", {}, "10.0.0.1"},  // a proxy that names nobody
      {"10.0.0.1:1", {" 203.0.113.9 "}, "203.0.113.9"},
      {"[::1]:4000", {"203.0.113.9"}, "203.0.113.9"},
      // The client may write anything before what the proxies appended.
      {"10.0.0.1:1", {"1.2.3.4, 203.0.113.9"}, "203.0.113.9"},
      {"10.0.0.1:1", {"1.2.3.4, 203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
      {"10.0.0.1:1", {"1.2.3.4", "203.0.113.9,10.0.0.2,"}, "203.0.113.9"},
      {"10.0.0.1:1", {"203.0.113.9", "10.0.0.2"}, "203.0.113.9"},
      {"10.0.0.1:1", {"10.0.0.2, ::1"}, "10.0.0.1"},  // only proxies: the peer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto req = httpserver::Request::Make("GET", "/");
    req->remote_addr = c.remote;
    for (const auto& f : c.forwarded) req->headers.Add("X-Forwarded-For", f);
    EXPECT_EQ(ClientIP(*req, *proxies), c.want);
    EXPECT_EQ(ClientIP(*req), c.remote.substr(0, c.remote.rfind(':'))) << "no proxies: the peer";
  }
}

TEST(TrustedProxiesTest, AnIPv4ProxyIsTheSameProxyWrittenEitherWay) {
  // A dual-stack listener names an IPv4 peer "::ffff:a.b.c.d".
  struct Case {
    std::string entry, peer;
    bool trusted;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "[::ffff:10.0.0.1]", true},
      {"10.0.0.1", "::ffff:a00:1", true},  // the same address in hexadecimal
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]", true},
      {"10.0.0.1", "::ffff:10.0.0.2", false},
      {"10.0.0.1", "::10.0.0.1", false},      // IPv4-compatible: another IPv6 address
      {"10.0.0.1", "64:ff9b::a00:1", false},  // translated, not mapped
      {"::ffff:10.0.0.1", "[::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " / " + c.peer);
    auto proxies = TrustedProxies::Parse({c.entry});
    ASSERT_TRUE(proxies.ok()) << proxies.error().message();
    EXPECT_EQ(proxies->Contains(c.peer), c.trusted);
    auto req = httpserver::Request::Make("GET", "/");
    req->remote_addr = (c.peer.front() == '[' ? c.peer : "[" + c.peer + "]") + ":4000";
    req->headers.Set("X-Forwarded-For", "203.0.113.9");
    EXPECT_EQ(ClientIP(*req, *proxies) == "203.0.113.9", c.trusted);
  }
}

// Through real listeners: the proxy's address as the server reports it.
TEST(TrustedProxiesTest, BehindAProxyOnADualStackListenerEachForwardedClientIsCountedAlone) {
  struct Case {
    std::string listen, proxy;
  };
  const Case cases[] = {{"127.0.0.1:0", "::ffff:127.0.0.1"}, {"[::]:0", "127.0.0.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " trusting " + c.proxy);
    auto proxies = TrustedProxies::Parse({c.proxy});
    ASSERT_TRUE(proxies.ok());
    base::ManualClock clock(base::Time::FromCivil(2026, 1, 2, 3, 4, 30));
    auto handler = Middleware(TenantKey(nullptr, *proxies), NewInMemoryLimiter({3, std::chrono::seconds(60)}, &clock),
                              &clock)([](httpserver::Request&, httpserver::Response& res) { res.body = "ok"; });
    httpserver::Server server(handler, {});
    if (auto st = server.Listen(c.listen); !st.ok()) {
      if (c.listen.front() == '[') GTEST_SKIP() << "no IPv6 here: " << st.error().message();
      FAIL() << st.error().message();
    }
    ASSERT_TRUE(server.Start().ok());
    httpserver::testing::RawConn conn(std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1)));
    auto status = [&](const std::string& forwarded) {
      EXPECT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + forwarded + "\r\n\r\n"));
      auto answer = conn.ReadResponse(std::chrono::seconds(10));
      return answer ? answer->substr(9, 3) : "none";
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(status("203.0.113." + std::to_string(i)), "200") << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status("198.51.100.1"), "200");
    EXPECT_EQ(status("198.51.100.1"), "429") << "one forwarded client is still limited";
    (void)server.Shutdown(std::chrono::seconds(5));
  }
}

TEST_F(LimiterTest, WhatAWindowKeepsIsBounded) {
  auto limiter = NewInMemoryLimiter({240, std::chrono::seconds(60), 100}, &clock_);
  auto proxies = TrustedProxies::Parse({"10.0.0.1"});
  ASSERT_TRUE(proxies.ok());
  handler_ = Middleware(TenantKey(nullptr, *proxies), limiter,
                        &clock_)([](httpserver::Request&, httpserver::Response& res) { res.body = "ok"; });
  // 2000 clients behind the proxy, each named by a 60 KB address.
  for (int i = 0; i < 2000; ++i) {
    Send("10.0.0.1:1", std::to_string(i) + std::string(60 * 1024, 'a'));
  }
  EXPECT_EQ(limiter->buckets(), 101u) << "100 keys and the one shared past them";
  EXPECT_LE(limiter->key_bytes(), 100u * (kMaxKeyBytes + 1));
  // The clients past the cap share one bucket: 1900 of them, 240 allowed.
  EXPECT_EQ(Send("10.0.0.1:1", "late").status, 429);
  // A client that has a bucket keeps it.
  EXPECT_EQ(Send("10.0.0.1:1", "0" + std::string(60 * 1024, 'a')).remaining, "238");

  // Long keys are told apart by their digest, short ones kept as they are.
  auto direct = NewInMemoryLimiter({2, std::chrono::seconds(60)}, &clock_);
  const std::string a(kMaxKeyBytes + 1, 'a'), b = std::string(kMaxKeyBytes, 'a') + "b";
  EXPECT_EQ(direct->Allow(base::Context(), a).remaining, 1);
  EXPECT_EQ(direct->Allow(base::Context(), b).remaining, 1);
  EXPECT_EQ(direct->Allow(base::Context(), a).remaining, 0);
  EXPECT_EQ(direct->Allow(base::Context(), std::string(kMaxKeyBytes, 'a')).remaining, 1);
  EXPECT_EQ(direct->key_bytes(), 2 * (1 + 64) + kMaxKeyBytes);

  // A new window starts empty.
  clock_.Advance(std::chrono::seconds(60));
  Send("10.0.0.2:1");
  EXPECT_EQ(limiter->buckets(), 1u);
  EXPECT_EQ(limiter->key_bytes(), std::string("ip:10.0.0.2").size());
}

TEST_F(LimiterTest, ADisabledLimiterAllowsEverythingWithoutHeaders) {
  handler_ = Middleware(TenantKey(nullptr), NewInMemoryLimiter({0, std::chrono::seconds(60)}, &clock_),
                        &clock_)([](httpserver::Request&, httpserver::Response&) {});
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Send().status, 200);
  EXPECT_EQ(Send().remaining, "");
  EXPECT_EQ(Send().reset, "");
}

TEST_F(LimiterTest, BucketsOfEndedWindowsAreDropped) {
  for (int i = 0; i < 1000; ++i)
    Send(("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1").c_str());
  EXPECT_EQ(limiter_->buckets(), 1000u);
  clock_.Advance(std::chrono::seconds(60));
  Send();
  EXPECT_EQ(limiter_->buckets(), 1u);
}

}  // namespace
}  // namespace orvel::ratelimit
