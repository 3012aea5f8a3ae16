// The workflow over a real SQLite store and the in-process bus, with a
// manual clock.
#include "internal/approvals/workflow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "internal/approvals/sqlite_store.h"
#include "internal/approvals/test_util.h"
#include "internal/base/test_util.h"
#include "internal/base/uuid.h"

namespace orvel::approvals {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::kTenantA;

using testing::kCtx;
// Equal to kDefaultTimeout but passed explicitly, so Submit sets expires_at to now plus 300 s;
// tests advance by kTimeout + 1 s to land one second past the expiry.
constexpr base::Duration kTimeout = std::chrono::seconds(300);

// A bus that counts its subscriptions, so a test knows a waiter listens.
class CountingBus final : public Bus {
 public:
  // The inner bus is built on the test's clock, so anything it times by the clock moves with
  // clock_.Advance.
  explicit CountingBus(const base::Clock* clock) : inner_(clock) {}
  base::Result<std::optional<std::string>> GetJSON(const base::Context& ctx, std::string_view key) override {
    return inner_.GetJSON(ctx, key);
  }
  base::Status Publish(const base::Context& ctx, std::string_view channel, std::string_view payload) override {
    return inner_.Publish(ctx, channel, payload);
  }
  base::Status SetJSON(const base::Context& ctx, std::string_view key, std::string_view value,
                       base::Duration ttl) override {
    return inner_.SetJSON(ctx, key, value, ttl);
  }
  std::unique_ptr<BusSubscription> Subscribe(const base::Context& ctx, std::string_view channel) override {
    auto sub = inner_.Subscribe(ctx, channel);
    // Counted only after the inner subscription exists, so once AwaitSubscriptions returns, a
    // publish reaches the waiter instead of being missed.
    ++subscriptions;
    return sub;
  }
  std::unique_ptr<BusSubscription> SubscribeFunc(const base::Context& ctx, std::string_view channel,
                                                 BusHandler handler) override {
    auto sub = inner_.SubscribeFunc(ctx, channel, std::move(handler));
    ++subscriptions;
    return sub;
  }
  // Spins without a limit: a waiter that never subscribes hangs the test here.
  void AwaitSubscriptions(int n) const {
    while (subscriptions.load() < n) std::this_thread::yield();
  }

  // Public so a test can read a baseline before starting a waiter and then await baseline + 1.
  std::atomic<int> subscriptions{0};

 private:
  InProcBus inner_;
};

// A notifier that hands each request to the test.
class RecordingNotifier final : public Notifier {
 public:
  base::Status Notify(const base::Context&, const Request& request) override {
    // A promise can be satisfied once, so a second Notify on the same notifier throws
    // std::future_error; each RecordingNotifier serves a single notified Submit.
    notified.set_value(request);
    return {};
  }
  std::promise<Request> notified;
};

class WorkflowTest : public ::testing::Test {
 protected:
  // The default workflow runs over the counting bus and the counting wrapper of the SQLite store,
  // with no notifier.
  WorkflowTest() { Build(bus_, counting_); }

  // Assigning wf_ destroys the previous workflow first, which joins its notification thread before
  // the new one is used.
  void Build(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store, std::shared_ptr<Notifier> notifier = nullptr) {
    wf_ = NewWorkflowWithBus(std::move(bus), std::move(notifier), std::move(store), kTimeout,
                             {.clock = &clock_, .logger = base::Logger(logs_)});
  }

  // Fills in a tenant and tool when absent; on failure it records a non-fatal failure and returns
  // an empty identifier so the test can continue.
  std::string Submit(Request r = {}) {
    if (r.tenant_id.empty()) r.tenant_id = kTenantA;
    if (r.tool_name.empty()) r.tool_name = "exec";
    auto id = wf_->Submit(kCtx, r);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  Decision DecisionFor(const std::string& id, const std::string& status) {
    Decision d;
    d.request_id = id;
    d.status = status;
    d.decided_by = "local";
    d.decided_by_subject = "local";
    d.notes = "checked";
    return d;
  }

  base::Status Decide(const std::string& id, const std::string& status) {
    Decision d = DecisionFor(id, status);
    return wf_->Decide(kCtx, d);
  }

  // Gives nullopt both for an unknown request and for a failed lookup; the failure is reported by
  // the EXPECT.
  std::optional<Request> Get(const std::string& id) {
    auto got = wf_->Get(kCtx, id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
  }

  // Declaration order matters: clock_ and db_ must be initialised before bus_ and store_, which
  // use them, and wf_ is declared last so it is destroyed before the bus and store it holds.
  base::ManualClock clock_;
  std::shared_ptr<base::CapturingSink> logs_ = std::make_shared<base::CapturingSink>();
  testing::TestDB db_;
  std::shared_ptr<CountingBus> bus_ = std::make_shared<CountingBus>(&clock_);
  std::shared_ptr<SQLiteStore> store_ = NewSQLiteStore(db_.handle(), clock_);
  std::shared_ptr<testing::CountingStore> counting_ = std::make_shared<testing::CountingStore>(store_);
  std::unique_ptr<Workflow> wf_;
};

TEST_F(WorkflowTest, SubmitFillsInIdentifierStatusAndTimes) {
  Request r;
  r.tenant_id = kTenantA;
  r.tool_name = "exec";
  auto id = wf_->Submit(kCtx, r);
  ASSERT_TRUE(id.ok());
  // The generated identifier must parse as a version 4 UUID and print back unchanged.
  auto uuid = base::Uuid::Parse(*id);
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(uuid->Version(), 4);
  EXPECT_EQ(uuid->String(), *id);
  EXPECT_EQ(r.id, *id);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.created_at, clock_.Now());
  EXPECT_EQ(r.expires_at, clock_.Now().Add(kTimeout));

  // Stored, and not kept a second time in memory.
  EXPECT_EQ(*store_->GetRequest(kCtx, *id), r);
  // With a store present the bus cache stays empty.
  EXPECT_EQ(*bus_->GetJSON(kCtx, ApprovalKey(*id)), std::nullopt);
  auto created = logs_->Find("approvals: created");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Find("request_id")->Text(), *id);
  // The expiry is logged in RFC 3339 form with nanoseconds.
  EXPECT_EQ(created->Find("expires_at")->Text(), r.expires_at.FormatRFC3339Nano());

  // The caller's identifier and expiry stay.
  Request own;
  own.id = "00000000-0000-4000-8000-00000000000a";
  own.expires_at = clock_.Now().Add(seconds(60));
  EXPECT_EQ(Submit(own), own.id);
  // The caller's 60 s expiry is kept rather than replaced by now + kTimeout.
  EXPECT_EQ(Get(own.id)->expires_at, clock_.Now().Add(seconds(60)));
}

// Notifications run on one worker thread; when the system cannot start it,
// Submit answers an error value and the workflow still shuts down.
TEST_F(WorkflowTest, SubmitReportsANotificationThatCannotStart) {
  // Runs in a child process because ForbidNewThreads changes the process; exit codes 2, 3 and 4
  // tell which step failed, and reaching 0 also shows that destroying the workflow returns without
  // a worker thread.
  EXPECT_EXIT(
      {
        if (!base::testing::ForbidNewThreads()) ::_exit(2);
        Build(bus_, nullptr, std::make_shared<RecordingNotifier>());
        Request r;
        r.tenant_id = kTenantA;
        r.tool_name = "exec";
        auto id = wf_->Submit(kCtx, r);
        if (id.ok() || id.error().message().rfind("approvals: notify: worker: start thread: ", 0) != 0) ::_exit(3);
        if (!logs_->Find("approvals: notify failed")) ::_exit(4);
        wf_.reset();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A submission the store did not keep could never be decided, and its
// waiters would never hear of it: it fails, leaving nothing behind.
TEST_F(WorkflowTest, SubmitFailsWhenTheStoreCannotKeepTheRequest) {
  auto notifier = std::make_shared<RecordingNotifier>();
  Build(bus_, store_, notifier);
  Request r;
  r.id = "r1";
  r.tenant_id = kTenantA;
  r.session_id = "no-such-session";  // refused by the foreign key
  auto id = wf_->Submit(kCtx, r);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "approvals: db persist: approvals sqlite: save request: FOREIGN KEY constraint failed");
  EXPECT_TRUE(logs_->Find("approvals: db persist failed"));
  // Nothing is left behind, neither in the store nor in the cache.
  EXPECT_EQ(Get("r1"), std::nullopt);
  EXPECT_EQ(*bus_->GetJSON(kCtx, ApprovalKey("r1")), std::nullopt);
  EXPECT_FALSE(logs_->Find("approvals: created"));
  wf_.reset();  // joins any notification
  // A zero wait that times out shows the notifier was never called for the refused request.
  EXPECT_EQ(notifier->notified.get_future().wait_for(seconds(0)), std::future_status::timeout);
}

TEST_F(WorkflowTest, DecideRecordsAndPublishesOneDecision) {
  const std::string id = Submit();
  // Advancing 7 s makes the decision time differ from the creation time, so the check below proves
  // Decide stamped it.
  clock_.Advance(seconds(7));
  // Subscribing before Decide means the published message is already queued for the non-blocking
  // TryPop.
  auto sub = bus_->Subscribe(kCtx, ApprovalDecisionChannel(id));
  Decision d = DecisionFor(id, "approved");
  ASSERT_TRUE(wf_->Decide(kCtx, d).ok());
  EXPECT_EQ(d.tenant_id, kTenantA);
  EXPECT_EQ(d.timestamp, clock_.Now());

  auto msg = sub->Channel().TryPop();
  ASSERT_TRUE(msg);
  // The payload is the decision as Decide completed it, with tenant and timestamp filled in.
  EXPECT_EQ(**msg, *base::ToJson(d));
  std::optional<Request> got = Get(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "approved");
  EXPECT_EQ(got->decided_by, "local");
  EXPECT_EQ(got->decided_at, clock_.Now());
  EXPECT_EQ(got->notes, "checked");
  EXPECT_EQ(*bus_->GetJSON(kCtx, ApprovalKey(id)), std::nullopt);  // the store holds it
  EXPECT_TRUE(logs_->Find("approvals: decided"));

  base::Status second = Decide(id, "denied");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrAlreadyDecided()));
  EXPECT_EQ(second.error().message(), "approvals: approval already decided");
  // The refused second decision leaves the first one in place.
  EXPECT_EQ(Get(id)->status, "approved");
}

TEST_F(WorkflowTest, DecideRefusesUnknownAndOverdueRequests) {
  base::Status unknown = Decide("nope", "approved");
  // Compared for equality, so the not-found error must come back as is, without a prefix.
  EXPECT_EQ(unknown.error(), ErrNotFound());  // not wrapped

  const std::string id = Submit();
  // Expiry was at creation + 300 s; now is creation + 301 s, one second past it.
  clock_.Advance(kTimeout + seconds(1));
  base::Status late = Decide(id, "approved");
  EXPECT_TRUE(late.error().Is(ErrAlreadyDecided()));
  EXPECT_EQ(Get(id)->status, "expired");
  // The expired status is written to the database row, not only reported by Get.
  EXPECT_EQ(db_.Column(id, "status"), "expired");
}

TEST_F(WorkflowTest, StoreFailuresAreReturned) {
  Build(bus_, std::make_shared<testing::FailingStore>());
  auto got = wf_->Get(kCtx, "r1");
  // The store's error is wrapped with the operation and request identifier, and stays matchable
  // with Is.
  EXPECT_EQ(got.error().message(), "approvals: get r1: disk I/O error");
  EXPECT_TRUE(got.error().Is(testing::FailingStore::Failure()));
  // Decide fails through the same lookup, so it carries the same message.
  EXPECT_EQ(Decide("r1", "approved").error().message(), "approvals: get r1: disk I/O error");
  EXPECT_FALSE(wf_->ListPending(kCtx, kTenantA, 0, 0).ok());
}

TEST_F(WorkflowTest, WaitersBeforeAndAfterTheDecisionLearnIt) {
  const std::string id = Submit();
  // Baseline read count; AwaitReads(reads + 1) then waits until the waiter has done its lookup.
  const int reads = counting_->reads.load();
  auto before = std::async(std::launch::async, [&] { return wf_->WaitForDecision(kCtx, id); });
  counting_->AwaitReads(reads + 1);  // it found the request pending and listens
  // Moves the clock so the decision's timestamp differs from the request's creation time.
  clock_.Advance(seconds(3));
  Decision d = DecisionFor(id, "approved");
  ASSERT_TRUE(wf_->Decide(kCtx, d).ok());

  WaitResult early = before.get();
  EXPECT_TRUE(early.error.ok()) << early.error.message();
  ASSERT_TRUE(early.decision);
  EXPECT_EQ(early.decision->status, "approved");
  EXPECT_EQ(early.decision->tenant_id, kTenantA);
  EXPECT_EQ(early.decision->timestamp, d.timestamp);

  // A wait begun after the decision answers at once from the settled request.
  WaitResult late = wf_->WaitForDecision(kCtx, id);
  EXPECT_TRUE(late.error.ok());
  ASSERT_TRUE(late.decision);
  EXPECT_EQ(late.decision->request_id, id);
  EXPECT_EQ(late.decision->tenant_id, kTenantA);
  EXPECT_EQ(late.decision->decided_by, "local");
  EXPECT_EQ(late.decision->notes, "checked");
  EXPECT_EQ(late.decision->timestamp, d.timestamp);
}

// A waiter learns a denial from ErrDenied() whichever way the decision
// reaches it: settled before the wait, published during it, or recovered
// from the store after the message was lost.
TEST_F(WorkflowTest, ADenialComesWithErrDeniedOnEveryPath) {
  auto lossy = std::make_shared<testing::LossyBus>(&clock_);
  enum class Path { kBeforeWait, kMessage, kRecovered };
  for (Path path : {Path::kBeforeWait, Path::kMessage, Path::kRecovered}) {
    SCOPED_TRACE(static_cast<int>(path));
    // Only the recovered path uses the lossy bus; the first two use the default counting bus.
    if (path == Path::kRecovered) Build(lossy, counting_);
    const std::string id = Submit();
    WaitResult got;
    if (path == Path::kBeforeWait) {
      ASSERT_TRUE(Decide(id, "denied").ok());
      got = wf_->WaitForDecision(kCtx, id);
    } else {
      base::Context ctx = base::Context::WithCancel(kCtx);
      const int reads = counting_->reads.load();
      auto waiter = std::async(std::launch::async, [&] { return wf_->WaitForDecision(ctx, id); });
      counting_->AwaitReads(reads + 1);  // it found the request pending and listens
      ASSERT_TRUE(Decide(id, "denied").ok());
      // The lossy bus drops the message, so ending the context forces the waiter's last look at
      // the store.
      if (path == Path::kRecovered) ctx.Cancel();  // the message never comes
      got = waiter.get();
    }
    EXPECT_EQ(got.error, ErrDenied());
    ASSERT_TRUE(got.decision);
    EXPECT_EQ(got.decision->status, "denied");
    EXPECT_EQ(got.decision->request_id, id);
  }
  // Only one decision was published over the lossy bus, on the recovered path.
  EXPECT_EQ(lossy->lost.load(), 1);
  // The recovery through the store is logged.
  EXPECT_TRUE(logs_->Find("approvals: decision recovered from Postgres after pub/sub timeout"));
}

TEST_F(WorkflowTest, ALostApprovalIsRecoveredFromTheStore) {
  auto lossy = std::make_shared<testing::LossyBus>(&clock_);
  Build(lossy, counting_);
  const std::string id = Submit();
  base::Context ctx = base::Context::WithCancel(kCtx);
  const int reads = counting_->reads.load();
  auto waiter = std::async(std::launch::async, [&] { return wf_->WaitForDecision(ctx, id); });
  counting_->AwaitReads(reads + 1);
  ASSERT_TRUE(Decide(id, "approved").ok());
  // Cancelling here, after the lost message, leaves the store as the only source of the approval.
  ctx.Cancel();
  WaitResult got = waiter.get();
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  ASSERT_TRUE(got.decision);
  EXPECT_EQ(got.decision->status, "approved");
  EXPECT_EQ(got.decision->decided_by, "local");
}

TEST_F(WorkflowTest, WaitsOnUndecidedRequestsEndTimedOut) {
  // The caller's context ends while the request is pending.
  const std::string pending = Submit();
  base::Context ctx = base::Context::WithCancel(kCtx);
  const int reads = counting_->reads.load();
  auto waiter = std::async(std::launch::async, [&] { return wf_->WaitForDecision(ctx, pending); });
  counting_->AwaitReads(reads + 1);
  // Cancelled after the waiter found the request pending, so the wait ends by context, without a
  // decision.
  ctx.Cancel();
  WaitResult a = waiter.get();
  EXPECT_EQ(a.error, ErrTimedOut());
  EXPECT_FALSE(a.decision);

  // An identifier known nowhere is waited on until the context ends.
  WaitResult b = wf_->WaitForDecision(base::Context::WithTimeout(kCtx, milliseconds(5)), "nowhere");
  EXPECT_EQ(b.error, ErrTimedOut());
  EXPECT_FALSE(b.decision);

  // A context that ends before the lookup is answered (here, before it
  // begins) ends the wait as one that ends later does: timed out, or with
  // the decision the store holds by then.
  base::Context ended = base::Context::WithCancel(kCtx);
  // The context is already over before any lookup begins.
  ended.Cancel();
  for (const std::string& id : {pending, std::string("nowhere")}) {
    SCOPED_TRACE(id);
    WaitResult got = wf_->WaitForDecision(ended, id);
    EXPECT_EQ(got.error, ErrTimedOut()) << got.error.message();
    EXPECT_FALSE(got.decision);
  }
  const std::string decided = Submit();
  ASSERT_TRUE(Decide(decided, "approved").ok());
  // An already ended context still yields the decision the store holds.
  WaitResult d = wf_->WaitForDecision(ended, decided);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  ASSERT_TRUE(d.decision);
  EXPECT_EQ(d.decision->status, "approved");

  // A request that expired before the wait answers at once, as timed out.
  clock_.Advance(kTimeout + seconds(1));
  WaitResult c = wf_->WaitForDecision(kCtx, pending);
  EXPECT_EQ(c.error, ErrTimedOut());
  ASSERT_TRUE(c.decision);
  // An expired request comes with both ErrTimedOut and a decision whose status is expired.
  EXPECT_EQ(c.decision->status, "expired");
}

// Nobody can decide a request after its expiry, so a wait without a
// deadline ends there instead of hanging.
TEST_F(WorkflowTest, AWaitWithoutDeadlineEndsWhenTheRequestExpires) {
  Request r;
  r.expires_at = clock_.Now().Add(milliseconds(20));
  const std::string id = Submit(r);
  auto waiter = std::async(std::launch::async, [&] { return wf_->WaitForDecision(kCtx, id); });
  // A bounded wait turns a hang into a test failure instead of a stuck test.
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  WaitResult got = waiter.get();
  EXPECT_EQ(got.error, ErrTimedOut());
  EXPECT_FALSE(got.decision);
}

TEST_F(WorkflowTest, MessagesAreDecodedAsDecisions) {
  // Published straight onto the channel of a request the workflow does not
  // know, so the message is the only way the waiter can learn it.
  const Decision denied{"x1", kTenantA, "denied", "bob", "", "", clock_.Now()};
  // One payload that decodes to a denial, and one that is not JSON and must fail with the decoding
  // prefix.
  const std::pair<std::string, std::string> cases[] = {
      {*base::ToJson(denied), ""},
      {"not json", "approvals: decode decision: "},
  };
  for (const auto& [payload, error_prefix] : cases) {
    const int subs = bus_->subscriptions.load();
    auto waiter = std::async(std::launch::async, [&] { return wf_->WaitForDecision(kCtx, "x1"); });
    // Publishing before the waiter subscribes would lose the message and leave it waiting forever.
    bus_->AwaitSubscriptions(subs + 1);
    ASSERT_TRUE(bus_->Publish(kCtx, ApprovalDecisionChannel("x1"), payload).ok());
    WaitResult got = waiter.get();
    if (error_prefix.empty()) {
      EXPECT_EQ(got.error, ErrDenied());
      EXPECT_EQ(got.decision, denied);
    } else {
      // rfind at position 0 checks that the message starts with the prefix.
      EXPECT_EQ(got.error.message().rfind(error_prefix, 0), 0u) << got.error.message();
      EXPECT_FALSE(got.decision);
    }
  }
}

TEST_F(WorkflowTest, WithoutAStoreTheCacheHoldsRequests) {
  Build(bus_, nullptr);
  // Without a store, listing succeeds and is empty.
  auto list = wf_->ListPending(kCtx, kTenantA, 0, 0);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());

  const std::string id = Submit();
  EXPECT_EQ(Get(id)->status, "pending");
  ASSERT_TRUE(Decide(id, "denied").ok());
  EXPECT_EQ(Get(id)->status, "denied");
  EXPECT_TRUE(Decide(id, "approved").error().Is(ErrAlreadyDecided()));
  WaitResult got = wf_->WaitForDecision(kCtx, id);
  EXPECT_EQ(got.error, ErrDenied());

  // The cache entry lapses with the request.
  const std::string other = Submit();
  clock_.Advance(kTimeout + seconds(1));
  // Without a store, the cache entry lapses at the expiry, so the request becomes unknown rather
  // than expired.
  EXPECT_EQ(Get(other), std::nullopt);
  // Hence ErrNotFound here, where a stored request would give ErrAlreadyDecided.
  EXPECT_EQ(Decide(other, "approved").error(), ErrNotFound());
}

TEST_F(WorkflowTest, WithoutABusNothingWaits) {
  Build(nullptr, store_);
  const std::string id = Submit();
  EXPECT_EQ(Get(id)->status, "pending");
  // Without a bus, waiting fails at once with an error instead of blocking; deciding still works.
  WaitResult got = wf_->WaitForDecision(kCtx, id);
  EXPECT_EQ(got.error.message(), "approvals: redis required for WaitForDecision");
  ASSERT_TRUE(Decide(id, "approved").ok());
  EXPECT_EQ(Get(id)->status, "approved");
}

TEST_F(WorkflowTest, NotificationsRunBesideSubmit) {
  auto notifier = std::make_shared<RecordingNotifier>();
  Build(bus_, store_, notifier);
  const std::string id = Submit();
  auto notified = notifier->notified.get_future();
  // A 30 s bound, since the notification runs on the worker thread, not inside Submit.
  ASSERT_EQ(notified.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(notified.get().id, id);

  // A failing notifier is a warning only.
  class Failing final : public Notifier {
   public:
    base::Status Notify(const base::Context&, const Request&) override { return base::Error::New("no route"); }
  };
  Build(bus_, store_, std::make_shared<Failing>());
  Submit();
  // Destroying the workflow joins the worker, so the warning is logged before it is looked up.
  wf_.reset();  // joins the notification
  auto warn = logs_->Find("approvals: notify failed");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Find("error")->Text(), "no route");
}

// A notification still running when the workflow goes away sees its
// context end and is joined before the notifier is released.
TEST_F(WorkflowTest, DestroyingTheWorkflowEndsRunningNotifications) {
  class Blocking final : public Notifier {
   public:
    base::Status Notify(const base::Context& ctx, const Request&) override {
      started.count_down();
      // Blocks until the workflow's destruction ends the notification's context.
      ctx.Wait();
      ended = true;
      return ctx.Err();
    }
    std::latch started{1};
    std::atomic<bool> ended{false};
  };
  auto notifier = std::make_shared<Blocking>();
  Build(bus_, store_, notifier);
  Submit();
  // Waiting for the start ensures the reset below happens while Notify is still running.
  notifier->started.wait();
  wf_.reset();
  // ended is set before reset returns, showing the notification was joined, not abandoned.
  EXPECT_TRUE(notifier->ended.load());
}

}  // namespace
}  // namespace orvel::approvals
