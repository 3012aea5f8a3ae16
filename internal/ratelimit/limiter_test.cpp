#include "internal/ratelimit/limiter.h"

#include <gtest/gtest.h>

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

TEST_F(LimiterTest, KeysByFirstForwardedHopElseByAddressElseByTenant) {
  for (int i = 0; i < 240; ++i) Send("10.0.0.1:1", "203.0.113.9 , 10.1.1.1");
  EXPECT_EQ(Send("10.0.0.2:2", "203.0.113.9").status, 429);         // same first hop, other proxy
  EXPECT_EQ(Send("10.0.0.1:3").status, 200);                        // the address itself is a key of its own
  EXPECT_EQ(Send("10.0.0.1:4").remaining, "238");                   // the port does not count
  EXPECT_EQ(Send("10.0.0.1:1", "203.0.113.9", "t-1").status, 200);  // a tenant has its own bucket
  EXPECT_EQ(ClientIP(*httpserver::Request::Make("GET", "/")), "127.0.0.1");
  auto v6 = httpserver::Request::Make("GET", "/");
  v6->remote_addr = "[::1]:4000";
  EXPECT_EQ(ClientIP(*v6), "[::1]");
  v6->headers.Set("X-Forwarded-For", ",a");
  EXPECT_EQ(ClientIP(*v6), ",a");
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
