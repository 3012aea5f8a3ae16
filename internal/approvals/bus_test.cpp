// The in-process bus: cache entries with expiry, and publications to
// bounded subscriber queues.
#include "internal/approvals/bus.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/approvals/test_util.h"

namespace orvel::approvals {
namespace {

using std::chrono::seconds;

using testing::kCtx;

class InProcBusTest : public ::testing::Test {
 protected:
  std::optional<std::string> Get(std::string_view key) {
    auto got = bus_.GetJSON(kCtx, key);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }

  base::ManualClock clock_;
  InProcBus bus_{&clock_};
};

TEST_F(InProcBusTest, CacheEntriesExpireOnlyWithAPositiveTimeToLive) {
  EXPECT_EQ(Get("never-set"), std::nullopt);

  ASSERT_TRUE(bus_.SetJSON(kCtx, "k", "v1", seconds(0)).ok());
  ASSERT_TRUE(bus_.SetJSON(kCtx, "neg", "v", seconds(-5)).ok());
  clock_.Advance(std::chrono::hours(1000));
  EXPECT_EQ(Get("k"), "v1");
  EXPECT_EQ(Get("neg"), "v");

  // A later store gives the key an expiry again.
  ASSERT_TRUE(bus_.SetJSON(kCtx, "k", "v2", seconds(10)).ok());
  clock_.Advance(seconds(10));
  EXPECT_EQ(Get("k"), "v2");  // not after the expiry yet
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Get("k"), std::nullopt);
  // The expired entry is gone: winding the clock back does not bring it back.
  clock_.Advance(-seconds(60));
  EXPECT_EQ(Get("k"), std::nullopt);

  // An empty value reads as none.
  ASSERT_TRUE(bus_.SetJSON(kCtx, "empty", "", seconds(0)).ok());
  EXPECT_EQ(Get("empty"), std::nullopt);
}

// Entries nobody reads again do not stay: a store a sweep interval after
// the last sweep drops every expired one, and keeps the rest.
TEST_F(InProcBusTest, StoresSweepExpiredEntries) {
  ASSERT_TRUE(bus_.SetJSON(kCtx, "first", "v", seconds(5)).ok());  // sweeps the empty cache
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(bus_.SetJSON(kCtx, "short-" + std::to_string(i), "v", seconds(5)).ok());
  }
  ASSERT_TRUE(bus_.SetJSON(kCtx, "long", "v", std::chrono::hours(2)).ok());
  ASSERT_TRUE(bus_.SetJSON(kCtx, "forever", "v", seconds(0)).ok());
  EXPECT_EQ(bus_.CacheSize(), 1003u);

  clock_.Advance(seconds(30));  // expired, but no sweep is due yet
  ASSERT_TRUE(bus_.SetJSON(kCtx, "new", "v", seconds(5)).ok());
  EXPECT_EQ(bus_.CacheSize(), 1004u);

  clock_.Advance(InProcBus::kSweepInterval);
  ASSERT_TRUE(bus_.SetJSON(kCtx, "newer", "v", seconds(5)).ok());
  EXPECT_EQ(bus_.CacheSize(), 3u);  // long, forever, newer
  EXPECT_EQ(Get("long"), "v");
  EXPECT_EQ(Get("forever"), "v");
}

TEST_F(InProcBusTest, CacheKeepsItsOwnCopies) {
  std::string value = "original";
  ASSERT_TRUE(bus_.SetJSON(kCtx, "k", value, seconds(0)).ok());
  value[0] = 'X';
  std::optional<std::string> got = Get("k");
  ASSERT_TRUE(got);
  (*got)[0] = 'Y';
  EXPECT_EQ(Get("k"), "original");
}

TEST_F(InProcBusTest, PublicationsReachOnlyCurrentSubscribers) {
  ASSERT_TRUE(bus_.Publish(kCtx, "ch", "before anyone listens").ok());
  auto a = bus_.Subscribe(kCtx, "ch");
  auto b = bus_.Subscribe(kCtx, "ch");
  auto other = bus_.Subscribe(kCtx, "other");
  ASSERT_TRUE(bus_.Publish(kCtx, "ch", "m1").ok());

  for (auto* sub : {a.get(), b.get()}) {
    auto msg = sub->Channel().TryPop();
    ASSERT_TRUE(msg);
    EXPECT_EQ(**msg, "m1");
    EXPECT_FALSE(sub->Channel().TryPop());
  }
  EXPECT_FALSE(other->Channel().TryPop());
}

TEST_F(InProcBusTest, AFullQueueDropsNewerMessagesUntilReadAgain) {
  auto sub = bus_.Subscribe(kCtx, "ch");
  for (size_t i = 0; i < InProcBus::kQueueCapacity + 1; ++i) {
    ASSERT_TRUE(bus_.Publish(kCtx, "ch", std::to_string(i)).ok());
  }
  EXPECT_EQ(sub->Channel().size(), 16u);
  EXPECT_EQ(**sub->Channel().TryPop(), "0");
  ASSERT_TRUE(bus_.Publish(kCtx, "ch", "late").ok());
  std::string last;
  while (auto msg = sub->Channel().TryPop()) last = **msg;
  EXPECT_EQ(last, "late");  // "16" was dropped, "late" queued
}

TEST_F(InProcBusTest, CloseEndsTheQueueOnceAndStopsDelivery) {
  auto sub = bus_.Subscribe(kCtx, "ch");
  ASSERT_TRUE(bus_.Publish(kCtx, "ch", "queued").ok());
  EXPECT_TRUE(sub->Close().ok());
  EXPECT_TRUE(sub->Close().ok());
  ASSERT_TRUE(bus_.Publish(kCtx, "ch", "after close").ok());
  // What was queued before the close is still read, then the end.
  auto msg = sub->Channel().Pop(kCtx);
  ASSERT_TRUE(msg);
  EXPECT_EQ(**msg, "queued");
  EXPECT_FALSE(sub->Channel().Pop(kCtx));
}

TEST_F(InProcBusTest, ASubscriptionMayOutliveItsBus) {
  auto bus = NewInProcBus(&clock_);
  auto sub = bus->Subscribe(kCtx, "ch");
  bus.reset();
  EXPECT_TRUE(sub->Close().ok());
  EXPECT_FALSE(sub->Channel().Pop(kCtx));
}

TEST(NoOpNotifierTest, NotifiesNobody) {
  NoOpNotifier n;
  EXPECT_TRUE(n.Notify(kCtx, Request{}).ok());
}

}  // namespace
}  // namespace orvel::approvals
