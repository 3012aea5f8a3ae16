// Approvals under concurrent use: racing deciders, many waiters, expiry
// racing a decision, publications racing closes, notifications racing the
// workflow's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "internal/approvals/bus.h"
#include "internal/approvals/sqlite_store.h"
#include "internal/approvals/test_util.h"
#include "internal/approvals/workflow.h"

namespace orvel::approvals {
namespace {

using std::chrono::seconds;
using testing::kTenantA;

using testing::kCtx;
constexpr base::Duration kTimeout = std::chrono::seconds(300);

class ApprovalsRaceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Workflow> NewWorkflow(std::shared_ptr<Store> store, std::shared_ptr<Notifier> notifier = nullptr) {
    return NewWorkflowWithBus(bus_, std::move(notifier), std::move(store), kTimeout, {.clock = &clock_});
  }

  static std::string Submit(Workflow& wf) {
    Request r;
    r.tenant_id = kTenantA;
    r.tool_name = "exec";
    auto id = wf.Submit(kCtx, r);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  static Decision DecisionFor(const std::string& id, int who) {
    Decision d;
    d.request_id = id;
    d.status = who % 2 == 0 ? "approved" : "denied";
    d.decided_by = "reviewer-" + std::to_string(who);
    return d;
  }

  base::ManualClock clock_;
  testing::TestDB db_;
  std::shared_ptr<InProcBus> bus_ = std::make_shared<InProcBus>(&clock_);
  std::shared_ptr<SQLiteStore> store_ = NewSQLiteStore(db_.handle(), clock_);
};

TEST_F(ApprovalsRaceTest, ManyDecidersExactlyOneWins) {
  constexpr int kDeciders = 12;
  // With the store settling the race, and without a store.
  for (bool with_store : {true, false}) {
    SCOPED_TRACE(with_store);
    auto wf = NewWorkflow(with_store ? store_ : nullptr);
    for (int round = 0; round < 4; ++round) {
      const std::string id = Submit(*wf);
      std::atomic<int> won{0};
      std::atomic<int> already{0};
      std::atomic<int> winner{-1};
      std::latch go(kDeciders);
      {
        std::vector<std::jthread> deciders;
        for (int i = 0; i < kDeciders; ++i) {
          deciders.emplace_back([&, i] {
            Decision d = DecisionFor(id, i);
            go.arrive_and_wait();
            base::Status st = wf->Decide(kCtx, d);
            if (st.ok()) {
              ++won;
              winner = i;
            } else if (st.error().Is(ErrAlreadyDecided())) {
              EXPECT_EQ(st.error().message(), "approvals: approval already decided");
              ++already;
            } else {
              ADD_FAILURE() << st.error().message();
            }
          });
        }
      }
      EXPECT_EQ(won.load(), 1);
      EXPECT_EQ(already.load(), kDeciders - 1);
      auto got = wf->Get(kCtx, id);
      ASSERT_TRUE(got.ok() && *got);
      EXPECT_EQ((*got)->decided_by, "reviewer-" + std::to_string(winner.load()));
    }
  }
}

TEST_F(ApprovalsRaceTest, EveryWaiterLearnsTheOneDecision) {
  auto counting = std::make_shared<testing::CountingStore>(store_);
  auto wf = NewWorkflow(counting);
  constexpr int kWaiters = 8;
  const std::string id = Submit(*wf);
  // Bounded, so that a fault fails the test instead of hanging it.
  const base::Context ctx = base::Context::WithTimeout(kCtx, std::chrono::seconds(60));
  std::vector<std::future<WaitResult>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return wf->WaitForDecision(ctx, id); }));
  }
  counting->AwaitReads(kWaiters);  // all are listening
  // More waiters arrive while the decision is made.
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return wf->WaitForDecision(ctx, id); }));
  }
  Decision d = DecisionFor(id, 1);  // denied
  ASSERT_TRUE(wf->Decide(kCtx, d).ok());
  for (auto& w : waiters) {
    WaitResult got = w.get();
    EXPECT_EQ(got.error, ErrDenied());
    ASSERT_TRUE(got.decision);
    EXPECT_EQ(got.decision->status, "denied");
    EXPECT_EQ(got.decision->decided_by, "reviewer-1");
    EXPECT_EQ(got.decision->timestamp, d.timestamp);
  }
}

// A read that expires a request lazily and a decision racing it: exactly
// one of them takes effect, and an expiry never overwrites a decision.
TEST_F(ApprovalsRaceTest, ExpiryAndDecisionNeverBothTakeEffect) {
  base::ManualClock later;
  later.Set(clock_.Now().Add(kTimeout + seconds(1)));
  auto late_reader = NewSQLiteStore(db_.handle(), later);
  auto wf = NewWorkflow(store_);
  for (int round = 0; round < 10; ++round) {
    const std::string id = Submit(*wf);
    std::latch go(2);
    base::Status decided;
    std::thread decider([&] {
      Decision d = DecisionFor(id, 0);
      go.arrive_and_wait();
      decided = wf->Decide(kCtx, d);
    });
    std::thread reader([&] {
      go.arrive_and_wait();
      (void)late_reader->GetRequest(kCtx, id);
    });
    decider.join();
    reader.join();
    const std::string status = db_.Column(id, "status");
    if (decided.ok()) {
      EXPECT_EQ(status, "approved");
    } else {
      EXPECT_TRUE(decided.error().Is(ErrAlreadyDecided())) << decided.error().message();
      EXPECT_EQ(status, "expired");
    }
  }
}

TEST_F(ApprovalsRaceTest, PublicationsRaceClosesSafely) {
  constexpr int kSubscribers = 8;
  constexpr int kMessages = 200;
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    for (int i = 0; !stop.load(); ++i) (void)bus_->Publish(kCtx, "ch", std::to_string(i));
  });
  std::vector<std::jthread> subscribers;
  std::atomic<int> received{0};
  for (int s = 0; s < kSubscribers; ++s) {
    subscribers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto sub = bus_->Subscribe(kCtx, "ch");
        for (int i = 0; i < kMessages / 20; ++i) {
          if (sub->Channel().TryPop()) ++received;
        }
        if (round % 2 == 0) {
          (void)sub->Close();
          // After the close the queue drains and ends.
          while (sub->Channel().Pop(kCtx)) {
          }
        }  // else closed by its destructor
      }
    });
  }
  for (auto& s : subscribers) s.join();
  stop = true;
  publisher.join();
  // Every channel entry went with its last subscription.
  auto probe = bus_->Subscribe(kCtx, "ch");
  ASSERT_TRUE(bus_->Publish(kCtx, "ch", "last").ok());
  EXPECT_EQ(**probe->Channel().TryPop(), "last");
}

// Submissions and reads from many threads: with a store every request is
// read back from it and none is kept a second time in the cache; without
// one the cache holds each (stores into it sweep expired entries as they
// go, the clock moving past the sweep interval).
TEST_F(ApprovalsRaceTest, ConcurrentSubmissionsAndReads) {
  class CountingNotifier final : public Notifier {
   public:
    base::Status Notify(const base::Context&, const Request&) override {
      ++count;
      return {};
    }
    std::atomic<int> count{0};
  };
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  for (const bool with_store : {true, false}) {
    SCOPED_TRACE(with_store ? "with a store" : "without a store");
    auto notifier = std::make_shared<CountingNotifier>();
    {
      auto wf = NewWorkflow(with_store ? store_ : nullptr, notifier);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            const std::string id = Submit(*wf);
            auto got = wf->Get(kCtx, id);
            EXPECT_TRUE(got.ok() && *got);
            auto cached = bus_->GetJSON(kCtx, ApprovalKey(id));
            EXPECT_TRUE(cached.ok());
            EXPECT_EQ(cached.ok() && *cached, !with_store);
            clock_.Advance(std::chrono::seconds(2));
          }
        });
      }
    }  // the workflow joins its notifications here
    EXPECT_EQ(notifier->count.load(), kThreads * kEach);
  }
  auto pending = store_->ListPending(kCtx, kTenantA, 1000, 0);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orvel::approvals
