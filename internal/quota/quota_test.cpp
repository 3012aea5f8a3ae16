/*
 * Drives the quota middleware with a manual clock set to 2026-03-09 18:00 UTC and an in-memory
 * store. The tests cover the free plan's daily limit and its headers, the day and month rollovers,
 * unlimited and tenant-less requests, a refusal that waits for the earlier reset, and a failing
 * store. Each request goes through Send, which records the status, the body and only the quota and
 * retry headers.
 */
#include "internal/quota/quota.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"

namespace orvel::quota {
namespace {

struct Answer {
  int status;
  std::map<std::string, std::string> headers;  // the quota and retry headers
  std::string body;
};

// The clock starts six hours before midnight, so a day refusal waits 21600 seconds. The manager
// uses the fixture's store and clock, with "free" as the default plan.
class QuotaTest : public ::testing::Test {
 protected:
  base::ManualClock clock_{base::Time::FromCivil(2026, 3, 9, 18, 0, 0)};
  std::shared_ptr<InMemoryStore> store_ = NewInMemoryStore();
  std::shared_ptr<Manager> mgr_ = NewManager(store_, {}, "free", &clock_);

  // Without a middleware argument it builds one whose extractor always returns this call's tenant
  // and plan. The extractor refers to Send's own parameters, which is fine because it is used only
  // inside Send.
  Answer Send(std::string tenant, std::string plan, httpserver::Middleware mw = {}) {
    if (!mw) mw = Middleware([&](const httpserver::Request&) { return std::pair{tenant, plan}; }, mgr_);
    auto req = httpserver::Request::Make("GET", "/api/v1/calls");
    httpserver::Response res;
    // The inner handler writes "ok", so any other body means the middleware answered itself.
    mw([](httpserver::Request&, httpserver::Response& r) { r.body = "ok"; })(*req, res);
    Answer a{res.status, {}, res.body};
    for (const auto& [k, v] : res.headers.fields()) {
      if (k.starts_with("X-Quota-") || k == "Retry-After") a.headers[k] = v;
    }
    return a;
  }
};

TEST_F(QuotaTest, FreePlanDailyLimitWithItsHeaders) {
  const std::string midnight = std::to_string(base::Time::FromCivil(2026, 3, 10).UnixSeconds());
  const std::string april = std::to_string(base::Time::FromCivil(2026, 4, 1).UnixSeconds());
  // Requests 1 to 9999; the next one is the 10000th.
  for (int i = 1; i < 10000; ++i) ASSERT_EQ(Send("t-1", "free").status, 200);
  // Exactly at the limit is still allowed: daily Remaining is 0, and monthly Remaining is 100000 -
  // 10000 = 90000.
  Answer last = Send("t-1", "free");
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.headers, (std::map<std::string, std::string>{{"X-Quota-Daily-Limit", "10000"},
                                                              {"X-Quota-Daily-Remaining", "0"},
                                                              {"X-Quota-Daily-Reset", midnight},
                                                              {"X-Quota-Monthly-Limit", "100000"},
                                                              {"X-Quota-Monthly-Remaining", "90000"},
                                                              {"X-Quota-Monthly-Reset", april}}));
  // The 10001st request is refused, and the refused request is counted as well.
  Answer refused = Send("t-1", "");  // the empty plan is the default plan
  EXPECT_EQ(refused.status, 429);
  // The trailing newline comes from the text error writer.
  EXPECT_EQ(refused.body, "{\"error\":\"quota exceeded\"}\n");
  EXPECT_EQ(refused.headers["Retry-After"], std::to_string(6 * 3600));

  // A new day: the daily count restarts, the monthly one keeps growing;
  // Get reads without counting.
  clock_.Advance(std::chrono::hours(6));
  // At 00:00 on the 10th the stored bucket's day is stale, so the daily count reads 0, while the
  // month holds 10001, including the refused request.
  auto got = mgr_->Get(base::Context(), "t-1", "free");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first.daily, 0);
  EXPECT_EQ(got->first.monthly, 10001);
  // Counts the 10002nd request of the month and the 1st of the day.
  Answer next_day = Send("t-1", "unknown-plan");  // an unknown plan takes the default's limits
  EXPECT_EQ(next_day.status, 200);
  EXPECT_EQ(next_day.headers["X-Quota-Daily-Remaining"], "9999");
  EXPECT_EQ(next_day.headers["X-Quota-Monthly-Remaining"], std::to_string(100000 - 10002));

  // The first of the month restarts both, and drops other tenants' buckets.
  Send("t-2", "pro");
  EXPECT_EQ(store_->buckets(), 2u);
  // The first Increment of April sweeps the March buckets, dropping t-2 and restarting t-1.
  clock_.Set(base::Time::FromCivil(2026, 4, 1, 0, 0, 1));
  Answer april_first = Send("t-1", "free");
  EXPECT_EQ(april_first.headers["X-Quota-Monthly-Remaining"], "99999");
  EXPECT_EQ(store_->buckets(), 1u);
}

// Enterprise has zero limits, so no headers are set; an empty tenant bypasses counting entirely.
TEST_F(QuotaTest, UnlimitedPlansAndTheLocalIdentity) {
  for (int i = 0; i < 3; ++i) {
    Answer enterprise = Send("t-1", "enterprise");
    EXPECT_EQ(enterprise.status, 200);
    EXPECT_TRUE(enterprise.headers.empty());
    Answer local = Send("", "");
    EXPECT_EQ(local.status, 200);
    EXPECT_TRUE(local.headers.empty());
  }
  EXPECT_EQ(store_->buckets(), 1u);  // the empty tenant is never counted
}

TEST_F(QuotaTest, BothPeriodsExceededWaitForTheEarlierReset) {
  // A tiny plan of 2 a day and 3 a month makes both periods easy to exceed.
  mgr_ = NewManager(store_, {{"tiny", {2, 3}}}, "free", &clock_);
  clock_.Set(base::Time::FromCivil(2026, 3, 9, 12, 0, 0));
  Send("t-1", "tiny");
  Send("t-1", "tiny");
  clock_.Advance(std::chrono::hours(24));  // the 10th, noon
  // The new day restarts the daily count: daily 1, monthly 3, both within their limits.
  EXPECT_EQ(Send("t-1", "tiny").status, 200);
  Answer month_over = Send("t-1", "tiny");  // daily 2 of 2, monthly 4 of 3
  EXPECT_EQ(month_over.status, 429);
  EXPECT_EQ(month_over.headers["Retry-After"],
            std::to_string(base::Time::FromCivil(2026, 4, 1).UnixSeconds() - clock_.Now().UnixSeconds()));
  Answer both = Send("t-1", "tiny");  // daily 3 of 2, monthly 5 of 3: the day ends first
  EXPECT_EQ(both.status, 429);
  EXPECT_EQ(both.headers["Retry-After"], std::to_string(12 * 3600));
}

TEST_F(QuotaTest, AFailingStoreRefusesWith503) {
  // A store that fails every call, to drive the 503 path.
  class Failing final : public Store {
   public:
    base::Result<Usage> Get(const base::Context&, std::string_view, base::Time) override {
      return base::Error::New("down");
    }
    base::Result<Usage> Increment(const base::Context&, std::string_view, base::Time) override {
      return base::Error::New("down");
    }
  };
  // Captures log records, so the test can check the warning and its tenant field.
  auto sink = std::make_shared<base::CapturingSink>();
  mgr_ = NewManager(std::make_shared<Failing>(), {}, "free", &clock_);
  Answer a = Send("t-1", "free",
                  Middleware(
                      [](const httpserver::Request&) {
                        return std::pair<std::string, std::string>{"t-1", "free"};
                      },
                      mgr_, base::Logger(sink)));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"error\":\"quota unavailable\"}\n");
  auto rec = sink->Find("quota: store failure, denying request");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Find("tenant")->Text(), "t-1");
}

}  // namespace
}  // namespace orvel::quota
