#include "internal/approvals/workflow.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "internal/base/uuid.h"
#include "internal/base/worker.h"

namespace orvel::approvals {
namespace {

// How long a decided request, or one seen expired in the cache, stays cached.
constexpr base::Duration kSettledCacheTTL = std::chrono::hours(1);
// Notifications waiting for the notifier; more fail their submission.
constexpr size_t kNotificationBacklog = 256;
// How long the look at the store after a wait may take.
constexpr base::Duration kRecoveryTimeout = std::chrono::seconds(2);

// Serialises decisions per request where no store does (the cache path
// has no conditional update): a second decider of one request waits until
// the first has finished, then sees its outcome.
class DecidingLocks {
 public:
  class Held {
   public:
    Held(DecidingLocks& locks, std::string id) : locks_(locks), id_(std::move(id)) {
      std::unique_lock lock(locks_.mu_);
      locks_.cv_.wait(lock, [&] { return !locks_.ids_.contains(id_); });
      locks_.ids_.insert(id_);
    }
    ~Held() {
      std::lock_guard lock(locks_.mu_);
      locks_.ids_.erase(id_);
      locks_.cv_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    DecidingLocks& locks_;
    std::string id_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string, std::less<>> ids_;
};

// The decision a settled request carries.
Decision DecisionOf(const Request& req) {
  Decision d;
  d.request_id = req.id;
  d.tenant_id = req.tenant_id;
  d.status = req.status;
  d.decided_by = req.decided_by;
  d.notes = req.notes;
  if (req.decided_at) d.timestamp = *req.decided_at;
  return d;
}

// The same outcome on every path: a denial comes with ErrDenied(), an
// expiry with ErrTimedOut().
WaitResult Settled(Decision d) {
  base::Error err;
  if (d.status == kStatusDenied) {
    err = ErrDenied();
  } else if (d.status == kStatusExpired) {
    err = ErrTimedOut();
  }
  return {std::move(d), std::move(err)};
}

WaitResult Failed(base::Error err) { return {std::nullopt, std::move(err)}; }

class workflowImpl final : public Workflow {
 public:
  workflowImpl(std::shared_ptr<Bus> bus, std::shared_ptr<Notifier> notifier, std::shared_ptr<Store> store,
               base::Duration timeout, WorkflowOptions options)
      : bus_(std::move(bus)),
        notifier_(std::move(notifier)),
        store_(std::move(store)),
        timeout_(timeout > base::Duration::zero() ? timeout : kDefaultTimeout),
        clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
        log_(std::move(options.logger)),
        background_(base::Context::WithCancel(base::Context())) {}

  ~workflowImpl() override {
    // Notifications still running see their context end, and are joined
    // before the collaborators they use go away.
    background_.Cancel();
    notifications_.Close();
  }

  base::Result<std::string> Submit(const base::Context& ctx, Request& req) override {
    if (req.id.empty()) req.id = base::NewUUID();
    const base::Time now = clock_.Now();
    req.status = kStatusPending;
    req.created_at = now;
    if (req.expires_at.IsZero()) req.expires_at = now.Add(timeout_);

    // The durable record first: a request the store does not hold could
    // never be decided, so its failure fails the submission.
    if (store_) {
      if (base::Status st = store_->SaveRequest(ctx, req); !st.ok()) {
        // A tenant at its bound is the caller's to hear of, not a fault of
        // the daemon: a client past it would fill the log.
        if (!st.error().Is(ErrTooManyPending())) {
          log_.Warn("approvals: db persist failed", {{"request_id", req.id}, {"error", st.error()}});
        }
        return base::Error::Wrap(st.error(), "approvals: db persist");
      }
    }
    if (base::Status st = Cache(ctx, req, req.expires_at.Sub(now)); !st.ok()) {
      return base::Error::Wrap(st.error(), "approvals: persist");
    }
    if (notifier_) {
      base::Status posted = notifications_.Post([this, req] {
        if (base::Status st = notifier_->Notify(background_, req); !st.ok()) {
          log_.Warn("approvals: notify failed", {{"request_id", req.id}, {"error", st.error()}});
        }
      });
      if (!posted.ok()) {
        log_.Warn("approvals: notify failed", {{"request_id", req.id}, {"error", posted.error()}});
        return base::Error::Wrap(posted.error(), "approvals: notify");
      }
    }
    log_.Info("approvals: created", {{"request_id", req.id},
                                     {"tenant_id", req.tenant_id},
                                     {"tool_name", req.tool_name},
                                     {"expires_at", req.expires_at.FormatRFC3339Nano()}});
    return req.id;
  }

  base::Result<std::optional<Request>> Get(const base::Context& ctx, std::string_view id) override {
    if (store_) {
      auto got = store_->GetRequest(ctx, id);
      if (!got.ok()) return base::Error::Wrap(got.error(), "approvals: get " + std::string(id));
      if (*got) return got;
    }
    if (!bus_) return std::optional<Request>();
    auto raw = bus_->GetJSON(ctx, ApprovalKey(id));
    if (!raw.ok()) return base::Error::Wrap(raw.error(), "approvals: get " + std::string(id));
    if (!*raw) return std::optional<Request>();
    auto parsed = base::ParseJson(**raw);
    if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "approvals: unmarshal");
    auto req = Request::FromJson(*parsed);
    if (!req.ok()) return base::Error::Wrap(req.error(), "approvals: unmarshal");
    if (req->status == kStatusPending && clock_.Now() > req->expires_at) {
      req->status = kStatusExpired;
      (void)Cache(ctx, *req, kSettledCacheTTL);
    }
    return std::optional<Request>(std::move(*req));
  }

  base::Result<std::vector<Request>> ListPending(const base::Context& ctx, std::string_view tenant_id, int limit,
                                                 int offset) override {
    if (!store_) return std::vector<Request>();
    return store_->ListPending(ctx, tenant_id, limit, offset);
  }

  base::Status Decide(const base::Context& ctx, Decision& decision) override {
    decision.timestamp = clock_.Now();
    // Without a store nothing else settles races between deciders.
    std::optional<DecidingLocks::Held> held;
    if (!store_) held.emplace(deciding_, decision.request_id);

    auto got = Get(ctx, decision.request_id);
    if (!got.ok()) return got.error();
    if (!*got) return ErrNotFound();
    Request& req = **got;
    decision.tenant_id = req.tenant_id;

    if (store_) {
      // The conditional update decides; the status read above is not
      // consulted (an overdue request was marked expired by that read).
      if (base::Status st = store_->UpdateDecision(ctx, decision); !st.ok()) {
        return base::Error::Wrap(st.error(), "approvals");
      }
      Apply(decision, req);
      if (base::Status st = Publish(ctx, decision); !st.ok()) return st;
      if (base::Status st = Cache(ctx, req, kSettledCacheTTL); !st.ok()) {
        log_.Warn("approvals: cache refresh failed after durable commit; decision is final in Postgres",
                  {{"approval_id", req.id}, {"error", st.error()}});
      }
    } else {
      if (req.status != kStatusPending) return base::Error::Wrap(ErrAlreadyDecided(), "approvals");
      Apply(decision, req);
      if (base::Status st = Cache(ctx, req, kSettledCacheTTL); !st.ok()) {
        return base::Error::Wrap(st.error(), "approvals: update");
      }
      if (base::Status st = Publish(ctx, decision); !st.ok()) return st;
    }
    log_.Info("approvals: decided",
              {{"request_id", decision.request_id}, {"status", decision.status}, {"decided_by", decision.decided_by}});
    return {};
  }

  WaitResult WaitForDecision(const base::Context& ctx, std::string_view id) override {
    if (!bus_) return Failed(base::Error::New("approvals: redis required for WaitForDecision"));
    // Subscribed before the lookup, so that a decision published meanwhile
    // is not missed; closed on every way out.
    std::unique_ptr<BusSubscription> sub = bus_->Subscribe(ctx, ApprovalDecisionChannel(id));

    auto got = Get(ctx, id);
    // A context that ends during the lookup ends the wait there, as one
    // that ends later does: the store is looked at once more, then the wait
    // is timed out (the lookup's own error is the context's).
    if (!got.ok()) return ctx.Done() ? Recover(id, clock_.Now()) : Failed(got.error());
    base::Context wait_ctx = ctx;
    if (*got) {
      const Request& req = **got;
      if (req.status != kStatusPending) return Settled(DecisionOf(req));
      // Nobody can decide the request after its expiry: the wait ends there
      // at the latest, also for a caller without a deadline.
      wait_ctx = base::Context::WithTimeout(ctx, req.expires_at.Sub(clock_.Now()));
    }

    const base::Time began = clock_.Now();
    if (std::optional<BusMessage> msg = sub->Channel().Pop(wait_ctx)) return Decode(**msg);
    return Recover(id, began);
  }

  std::unique_ptr<BusSubscription> SubscribeDecision(const base::Context& ctx, std::string_view id,
                                                     std::function<void(WaitResult)> on_decision) override {
    if (!bus_) return nullptr;
    return bus_->SubscribeFunc(
        ctx, ApprovalDecisionChannel(id),
        [on_decision = std::move(on_decision)](const BusMessage& msg) { on_decision(Decode(*msg)); });
  }

 private:
  // A message of a decision channel.
  static WaitResult Decode(const std::string& message) {
    auto parsed = base::ParseJson(message);
    if (!parsed.ok()) return Failed(base::Error::Wrap(parsed.error(), "approvals: decode decision"));
    auto decision = Decision::FromJson(*parsed);
    if (!decision.ok()) return Failed(base::Error::Wrap(decision.error(), "approvals: decode decision"));
    return Settled(std::move(*decision));
  }

  // A wait that saw no message: the decision may still be in the store
  // (the message was lost, or came after the wait ended).
  WaitResult Recover(std::string_view id, base::Time began) {
    if (!store_) return Failed(ErrTimedOut());
    // Not the caller's context: it has usually ended already.
    const base::Context ctx = base::Context::WithTimeout(base::Context(), kRecoveryTimeout);
    auto got = store_->GetRequest(ctx, id);
    if (!got.ok()) {
      log_.Warn("approvals: decision recovery from Postgres failed after pub/sub timeout",
                {{"approval_id", std::string(id)}, {"error", got.error()}});
      return Failed(ErrTimedOut());
    }
    if (!*got || (*got)->status == kStatusPending || (*got)->status == kStatusExpired) {
      return Failed(ErrTimedOut());
    }
    log_.Info("approvals: decision recovered from Postgres after pub/sub timeout",
              {{"approval_id", std::string(id)}, {"down_for", clock_.Now().Sub(began)}});
    return Settled(DecisionOf(**got));
  }

  static void Apply(const Decision& d, Request& req) {
    req.status = d.status;
    req.decided_by = d.decided_by;
    req.decided_at = d.timestamp;
    req.notes = d.notes;
  }

  // With a store nothing is cached: every read asks the store first, which
  // holds every request it was given, so a copy in memory would only grow
  // with the requests waiting (and their payloads) and never be read.
  base::Status Cache(const base::Context& ctx, const Request& req, base::Duration ttl) {
    if (!bus_ || store_) return {};
    auto json = base::ToJson(req);
    if (!json.ok()) return json.error();
    return bus_->SetJSON(ctx, ApprovalKey(req.id), *json, ttl);
  }

  // Publishes the decision; a failure is logged and returned as
  // "approvals: %w" (the decision itself stays as recorded).
  base::Status Publish(const base::Context& ctx, const Decision& d) {
    if (!bus_) return {};
    base::Status st;
    if (auto json = base::ToJson(d); !json.ok()) {
      st = json.error();
    } else {
      st = bus_->Publish(ctx, ApprovalDecisionChannel(d.request_id), *json);
    }
    if (st.ok()) return st;
    log_.Warn("approvals: publish decision failed", {{"approval_id", d.request_id}, {"error", st.error()}});
    return base::Error::Wrap(st.error(), "approvals");
  }

  const std::shared_ptr<Bus> bus_;
  const std::shared_ptr<Notifier> notifier_;
  const std::shared_ptr<Store> store_;
  const base::Duration timeout_;
  const base::Clock& clock_;
  const base::Logger log_;
  const base::Context background_;  // the notifications' context; ends with the workflow
  DecidingLocks deciding_;
  base::Worker notifications_{kNotificationBacklog};
};

}  // namespace

std::unique_ptr<Workflow> NewWorkflowWithBus(std::shared_ptr<Bus> bus, std::shared_ptr<Notifier> notifier,
                                             std::shared_ptr<Store> store, base::Duration timeout,
                                             WorkflowOptions options) {
  return std::make_unique<workflowImpl>(std::move(bus), std::move(notifier), std::move(store), timeout,
                                        std::move(options));
}

}  // namespace orvel::approvals
