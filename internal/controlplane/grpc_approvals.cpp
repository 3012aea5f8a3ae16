// ApprovalService over the approvals workflow: submit a request, watch for
// its decision, decide it, list the pending ones.
//
// gRPC calls reach the daemon without an identity, so the tenant comes
// from the message and Decide, which needs an authenticated subject, never
// records a decision there (the REST endpoint does).
//
// What a request may carry is bounded (limits.h): identifiers, names and
// texts past their sizes and payloads past kMaxApprovalPayloadBytes are
// refused InvalidArgument; a time-out past kMaxApprovalTimeout is cut to
// it (the answer's expires_at tells); a tenant holding
// kMaxPendingApprovals pending requests is refused ResourceExhausted until
// some are decided or expire, and so is a watch past the open watches one
// tenant may hold (DecisionWatches).
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/text.h"
#include "internal/controlplane/approver.h"
#include "internal/controlplane/grpc_services.h"
#include "pkg/proto/verdict_mapping.h"

namespace orvel::controlplane {
namespace {

using tarnix::v1::ApprovalDecision;
using tarnix::v1::ApprovalStatus;

constexpr std::string_view kSubmitApproval = "/tarnix.v1.ApprovalService/SubmitApproval";
constexpr std::string_view kWatchDecision = "/tarnix.v1.ApprovalService/WatchDecision";
constexpr std::string_view kDecide = "/tarnix.v1.ApprovalService/Decide";
constexpr std::string_view kListPending = "/tarnix.v1.ApprovalService/ListPending";

// How long the look at the store at a request's expiry may take.
constexpr base::Duration kExpiryLookup = std::chrono::seconds(2);

// The page sizes of ListPending: the one taken for a limit of 0 or less,
// and the most one answer holds. A larger limit is answered as this many
// (the rest is read with `offset`), so that one call cannot make the daemon
// load every pending row of a tenant at once.
constexpr int kDefaultPendingPage = 50;
constexpr int kMaxPendingPage = 1000;

ApprovalStatus WireStatus(std::string_view status) {
  if (status == approvals::kStatusPending) return tarnix::v1::APPROVAL_STATUS_PENDING;
  if (status == approvals::kStatusApproved) return tarnix::v1::APPROVAL_STATUS_APPROVED;
  if (status == approvals::kStatusDenied) return tarnix::v1::APPROVAL_STATUS_DENIED;
  if (status == approvals::kStatusExpired) return tarnix::v1::APPROVAL_STATUS_EXPIRED;
  return tarnix::v1::APPROVAL_STATUS_UNSPECIFIED;
}

// The message of a settled request. A request that expired holds no
// decision time; the current time stands in for it.
ApprovalDecision SettledMessage(const approvals::Request& req, base::Time now) {
  ApprovalDecision m;
  m.set_request_id(req.id);
  m.set_status(WireStatus(req.status));
  m.set_decided_by(req.decided_by);
  m.set_notes(req.notes);
  m.set_decided_at((req.decided_at ? *req.decided_at : now).UnixMillis());
  return m;
}

// A watch refused before it waits: the stream ends with `status`.
class Refusal final : public grpc::ServerWriteReactor<ApprovalDecision> {
 public:
  explicit Refusal(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

}  // namespace

// ---- SubmitApproval, Decide, ListPending

grpc::Status Server::ApprovalRPC::SubmitApproval(grpc::ServerContext* ctx,
                                                 const tarnix::v1::SubmitApprovalRequest* request,
                                                 tarnix::v1::SubmitApprovalResponse* response) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kSubmitApproval, *request, &claims); !st.ok()) return st;
  if (auto st = CheckNames({{"tenant_id", request->tenant_id()},
                            {"agent_id", request->agent_id()},
                            {"session_id", request->session_id()},
                            {"server_id", request->server_id()},
                            {"tool_name", request->tool_name()}});
      !st.ok()) {
    return st;
  }
  if (auto st = CheckSize("raw_payload", request->raw_payload(), kMaxApprovalPayloadBytes); !st.ok()) return st;
  if (request->has_verdict()) {
    if (auto st = CheckVerdict("verdict", request->verdict()); !st.ok()) return st;
  }
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (tenant.empty()) return InvalidArgument("tenant_id is required");
  if (!cp_.approval_wf_) return FailedPrecondition("approval workflow not configured");

  approvals::Request req;
  req.tenant_id = tenant;
  req.agent_id = request->agent_id();
  req.session_id = request->session_id();
  req.server_id = request->server_id();
  req.tool_name = request->tool_name();
  req.raw_payload = request->raw_payload();
  req.verdict = proto::FromRPCVerdict(request->has_verdict() ? &request->verdict() : nullptr);
  if (request->timeout_seconds() > 0) {
    const auto timeout = std::min(std::chrono::seconds(request->timeout_seconds()), kMaxApprovalTimeout);
    req.expires_at = cp_.clock_->Now().Add(timeout);
  }
  auto id = cp_.approval_wf_->Submit(Call(*ctx), req);
  if (!id.ok()) {
    // The message names the bound: "... tenant <id> holds 1000 pending
    // requests, the most it may".
    if (id.error().Is(approvals::ErrTooManyPending())) {
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "submit approval: " + id.error().message()};
    }
    return Internal("submit approval: " + id.error().message());
  }
  response->set_request_id(*id);
  response->set_expires_at(req.expires_at.UnixMillis());
  return grpc::Status::OK;
}

grpc::Status Server::ApprovalRPC::Decide(grpc::ServerContext* ctx, const tarnix::v1::DecideRequest* request,
                                         tarnix::v1::DecideResponse* response) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kDecide, *request, &claims); !st.ok()) return st;
  if (request->request_id().empty()) return InvalidArgument("request_id is required");
  if (auto st = CheckNames({{"request_id", request->request_id()},
                            {"tenant_id", request->tenant_id()},
                            {"approver_user_id", request->approver_user_id()}});
      !st.ok()) {
    return st;
  }
  if (auto st = CheckSize("notes", request->notes(), kMaxTextBytes); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  approvals::Workflow* wf = cp_.approval_wf_.get();
  if (wf == nullptr) return FailedPrecondition("approval workflow not configured");
  const auto call = Call(*ctx);

  auto got = wf->Get(call, request->request_id());
  if (!got.ok()) return Internal("load approval: " + got.error().message());
  if (!tenant.empty() && *got && (*got)->tenant_id != tenant) return PermissionDenied("tenant scope mismatch");

  const ApprovalStatus decision = request->decision();
  if (decision != tarnix::v1::APPROVAL_STATUS_APPROVED && decision != tarnix::v1::APPROVAL_STATUS_DENIED) {
    return InvalidArgument("decision must be APPROVED or DENIED");
  }
  const std::string subject = claims ? std::string(base::TrimSpace(claims->subject())) : std::string();
  if (subject.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "authenticated subject is required"};
  // An unknown request has no tenant or status to take: the workflow's
  // answer is given without reading them.
  if (!*got) return Internal("decide approval: " + approvals::ErrNotFound().message());
  const approvals::Request& req = **got;
  if (tenant.empty()) tenant = req.tenant_id;
  const std::string previous_status = req.status;
  // With a server database the approver is the subject's user there;
  // without one the subject decides.
  std::string decider = subject;
  if (cp_.db_) {
    auto user = ResolveApproverUser(call, cp_.db_.get(), tenant, subject);
    if (!user.ok()) {
      if (user.error().Is(ErrApproverNotProvisioned())) {
        cp_.logger_.Warn("approvals: approver not provisioned", {{"subject", subject}, {"tenant", tenant}});
        return PermissionDenied(
            "approver is not provisioned; ensure the SSO user has been synced via /api/v1/users before deciding "
            "approvals");
      }
      return Internal("resolve approver: approvals: " + user.error().message());
    }
    decider = *user;
  }

  approvals::Decision d;
  d.request_id = request->request_id();
  d.status = decision == tarnix::v1::APPROVAL_STATUS_APPROVED ? approvals::kStatusApproved : approvals::kStatusDenied;
  d.decided_by = decider;
  d.decided_by_subject = subject;
  d.notes = request->notes();
  if (base::Status st = wf->Decide(call, d); !st.ok()) {
    if (st.error().Is(approvals::ErrAlreadyDecided())) {
      return {grpc::StatusCode::ABORTED, "decide approval: " + st.error().message()};
    }
    return Internal("decide approval: " + st.error().message());
  }

  if (cp_.event_recorder_ && !tenant.empty()) {
    events::AuditRecord audit;
    audit.tenant_id = tenant;
    audit.actor_id = decider;
    audit.actor_kind = "user";
    audit.action = "approval.decided";
    audit.resource_kind = "approval";
    audit.resource_id = d.request_id;
    audit.payload.emplace();
    audit.payload->emplace("status", d.status);
    audit.payload->emplace("previous_status", previous_status);
    audit.payload->emplace("decided_by", d.decided_by);
    audit.payload->emplace("decided_by_subject", d.decided_by_subject);
    audit.payload->emplace("decided_at", d.timestamp.FormatRFC3339Nano());
    audit.payload->emplace("notes", d.notes);
    if (base::Status st = cp_.event_recorder_->RecordAudit(call, audit); !st.ok()) {
      cp_.logger_.Warn("control-plane: audit write failed",
                       {{"action", "approval.decided"}, {"resource", d.request_id}, {"error", st.error()}});
    }
  }
  response->set_request_id(d.request_id);
  response->set_status(decision);
  return grpc::Status::OK;
}

grpc::Status Server::ApprovalRPC::ListPending(grpc::ServerContext* ctx, const tarnix::v1::ListPendingRequest* request,
                                              tarnix::v1::ListPendingResponse* response) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kListPending, *request, &claims); !st.ok()) return st;
  if (auto st = CheckNames({{"tenant_id", request->tenant_id()}}); !st.ok()) return st;
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return st;
  if (!cp_.approval_wf_) return grpc::Status::OK;
  if (tenant.empty()) return InvalidArgument("tenant_id is required");
  const int limit = request->limit() > 0 ? std::min(request->limit(), kMaxPendingPage) : kDefaultPendingPage;
  auto listed = cp_.approval_wf_->ListPending(Call(*ctx), tenant, limit, request->offset());
  if (!listed.ok()) return Internal("list pending approvals: " + listed.error().message());
  for (const approvals::Request& req : *listed) {
    tarnix::v1::PendingApproval* item = response->add_items();
    item->set_request_id(req.id);
    item->set_tenant_id(req.tenant_id);
    item->set_session_id(req.session_id);
    item->set_server_id(req.server_id);
    item->set_tool_name(req.tool_name);
    *item->mutable_verdict() = proto::ToRPCVerdict(req.verdict);
    item->set_created_at(req.created_at.UnixMillis());
    item->set_expires_at(req.expires_at.UnixMillis());
    item->set_status(WireStatus(req.status));
  }
  response->set_total(response->items_size());
  return grpc::Status::OK;
}

// ---- WatchDecision

grpc::ServerWriteReactor<ApprovalDecision>* Server::ApprovalRPC::WatchDecision(
    grpc::CallbackServerContext* ctx, const tarnix::v1::WatchDecisionRequest* request) {
  std::optional<auth::Claims> claims;
  if (auto st = Guard(*ctx, kWatchDecision, *request, &claims); !st.ok()) return new Refusal(st);
  if (request->request_id().empty()) return new Refusal(InvalidArgument("request_id is required"));
  if (auto st = CheckNames({{"request_id", request->request_id()}, {"tenant_id", request->tenant_id()}}); !st.ok()) {
    return new Refusal(st);
  }
  std::string tenant;
  if (auto st = RPCTenantID(claims, request->tenant_id(), &tenant); !st.ok()) return new Refusal(st);
  if (!cp_.approval_wf_) return new Refusal(FailedPrecondition("approval workflow not configured"));
  return watches_.Watch(ctx, request->request_id(), std::move(tenant));
}

// One watch as the thread of DecisionWatches sees it. The thread alone
// reads and changes it after the start; the events that name it keep it.
struct Server::DecisionWatches::State {
  std::string request_id;
  Stream* stream = nullptr;  // valid until finished: the stream is done only after its Finish
  std::unique_ptr<approvals::BusSubscription> subscription;
  std::optional<Deadlines::iterator> deadline;
  bool unknown = false;   // waits on a request known nowhere at the start
  bool started = false;   // the start event was handled
  bool finished = false;  // the stream was given its end
  // Counted among the watches that wait (DecisionWatches' bound), under
  // the tenant of its request, or among those of requests known nowhere
  // when `counted_tenant` is empty; set before the start event.
  bool counted = false;
  std::optional<std::string> counted_tenant;
};

struct Server::DecisionWatches::Event {
  enum Kind {
    kStart,     // the lookup's outcome, with the subscription
    kDecision,  // a decision was published
    kCancel,    // the client left (or the server stops)
    kDone,      // the stream is done
    kStop,      // the server stops: every watch ends
  };
  Kind kind;
  std::shared_ptr<State> watch;
  std::unique_ptr<approvals::BusSubscription> subscription;       // kStart
  grpc::Status status;                                            // kStart: a refusal
  std::optional<ApprovalDecision> message;                        // kStart: settled already; kDecision
  std::optional<std::chrono::steady_clock::time_point> deadline;  // kStart: when the wait ends at the latest
  bool unknown = false;                                           // kStart: the request is known nowhere
};

// The reactor; it deletes itself when its call is done.
class Server::DecisionWatches::Stream final : public grpc::ServerWriteReactor<ApprovalDecision> {
 public:
  Stream(DecisionWatches& hub, std::shared_ptr<State> watch) : hub_(hub), watch_(std::move(watch)) {}

  void OnCancel() override { hub_.Post(Event{.kind = Event::kCancel, .watch = watch_}); }
  void OnDone() override {
    hub_.Post(Event{.kind = Event::kDone, .watch = std::move(watch_)});
    delete this;
  }

  // The one message, then the end; or only the end.
  void End(const grpc::Status& status, std::optional<ApprovalDecision> message) {
    if (!message) {
      Finish(status);
      return;
    }
    message_ = std::move(*message);
    StartWriteAndFinish(&message_, grpc::WriteOptions(), status);
  }

 private:
  DecisionWatches& hub_;
  std::shared_ptr<State> watch_;
  ApprovalDecision message_;  // written from here until the call is done
};

Server::DecisionWatches::DecisionWatches(approvals::Workflow* workflow, const base::Clock& clock, base::Logger logger,
                                         base::Duration unknown_wait, size_t max_open)
    : workflow_(workflow), clock_(clock), log_(std::move(logger)), unknown_wait_(unknown_wait),
      max_open_(std::max<size_t>(max_open, 1)) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    error_ = base::Error::New(std::string("start thread: ") + e.what());
  }
}

Server::DecisionWatches::~DecisionWatches() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Server::DecisionWatches::Stop() { Post(Event{.kind = Event::kStop}); }

void Server::DecisionWatches::Post(Event event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
}

grpc::ServerWriteReactor<ApprovalDecision>* Server::DecisionWatches::Watch(grpc::CallbackServerContext* ctx,
                                                                           std::string request_id, std::string tenant) {
  auto watch = std::make_shared<State>();
  watch->request_id = request_id;
  auto* stream = new Stream(*this, watch);
  watch->stream = stream;
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  // The stream outlives this method: its end is the reactor's to tell.
  const base::Context call = CallContext(*ctx);

  // Subscribed before the lookup, so that a decision made meanwhile is not
  // missed.
  std::weak_ptr<State> weak = watch;
  auto subscription = workflow_->SubscribeDecision(call, request_id, [this, weak](approvals::WaitResult result) {
    std::shared_ptr<State> w = weak.lock();
    if (!w) return;
    Event e{.kind = Event::kDecision, .watch = w};
    if (!result.error.ok() && !result.error.Is(approvals::ErrDenied()) && !result.error.Is(approvals::ErrTimedOut())) {
      e.status = Internal("wait for decision: " + result.error.message());
    } else if (result.decision) {
      const approvals::Decision& d = *result.decision;
      ApprovalDecision m;
      m.set_request_id(d.request_id);
      m.set_status(WireStatus(d.status));
      m.set_decided_by(d.decided_by);
      m.set_notes(d.notes);
      m.set_decided_at((d.timestamp.IsZero() ? clock_.Now() : d.timestamp).UnixMillis());
      e.message = std::move(m);
    } else {
      e.message = ExpiredNow(w->request_id);
    }
    Post(std::move(e));
  });

  Event start{.kind = Event::kStart, .watch = watch, .subscription = std::move(subscription)};
  auto got = workflow_->Get(call, request_id);
  if (!got.ok()) {
    start.status = Internal((tenant.empty() ? "wait for decision: " : "load approval: ") + got.error().message());
  } else if (*got && !tenant.empty() && (*got)->tenant_id != tenant) {
    start.status = PermissionDenied("tenant scope mismatch");
  } else if (!start.subscription) {
    start.status = Internal("wait for decision: approvals: redis required for WaitForDecision");
  } else if (*got && (*got)->status != approvals::kStatusPending) {
    start.message = SettledMessage(**got, clock_.Now());
  } else if (*got) {
    // Nobody can decide the request after its expiry: the watch ends there
    // at the latest, also for a client without a deadline.
    start.deadline = std::chrono::steady_clock::now() + (*got)->expires_at.Sub(clock_.Now());
  } else {
    // A request known nowhere has no expiry to end the wait: it ends after
    // the workflow's time-out, so that watches of made-up identifiers do not
    // stay open for as long as their clients like.
    start.deadline = std::chrono::steady_clock::now() + unknown_wait_;
    start.unknown = true;
  }
  if (start.deadline) {
    // The watch is to wait: counted, or refused past the bound.
    std::optional<std::string> tenant_of;
    if (*got) tenant_of = (*got)->tenant_id;
    std::lock_guard lock(mu_);
    size_t& count = tenant_of ? waiting_by_tenant_[*tenant_of] : waiting_unknown_;
    if (count >= max_open_) {
      start.deadline.reset();
      start.status = {grpc::StatusCode::RESOURCE_EXHAUSTED,
                      tenant_of ? "watch decision: tenant " + *tenant_of + " holds " + std::to_string(max_open_) +
                                      " open watches, the most it may"
                                : "watch decision: " + std::to_string(max_open_) +
                                      " watches of requests known nowhere are open, the most there may be"};
    } else {
      ++count;
      watch->counted = true;
      watch->counted_tenant = std::move(tenant_of);
    }
  }
  Post(std::move(start));
  return stream;
}

ApprovalDecision Server::DecisionWatches::ExpiredNow(const std::string& request_id) const {
  ApprovalDecision m;
  m.set_request_id(request_id);
  m.set_status(tarnix::v1::APPROVAL_STATUS_EXPIRED);
  m.set_decided_at(clock_.Now().UnixMillis());
  return m;
}

void Server::DecisionWatches::Run() {
  std::vector<Event> batch;
  std::vector<std::shared_ptr<State>> due;
  std::unique_lock lock(mu_);
  for (;;) {
    if (events_.empty()) {
      if (stopping_ && open_ == 0) return;
      if (deadlines_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, deadlines_.begin()->first);
      }
    }
    batch.swap(events_);
    const auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      due.push_back(std::move(deadlines_.begin()->second));
      due.back()->deadline.reset();
      deadlines_.erase(deadlines_.begin());
    }
    lock.unlock();
    for (Event& e : batch) Handle(e);
    for (auto& w : due) {
      if (stopped_) {
        if (!w->finished) Complete(*w, ServerStopping(), std::nullopt);
      } else {
        Expire(w);
      }
    }
    batch.clear();
    due.clear();
    lock.lock();
  }
}

void Server::DecisionWatches::Handle(Event& e) {
  if (e.kind == Event::kStop) return EndAll();
  State& w = *e.watch;
  switch (e.kind) {
    case Event::kStart:
      w.started = true;
      if (w.finished) return;  // a decision came first; the subscription closes here
      w.subscription = std::move(e.subscription);
      if (!e.status.ok() || e.message) {
        Complete(w, e.status, std::move(e.message));
      } else if (stopped_) {
        Complete(w, ServerStopping(), std::nullopt);
      } else if (e.deadline) {
        w.unknown = e.unknown;
        SetDeadline(e.watch, *e.deadline);
        // The client learns that the watch waits (its initial metadata).
        w.stream->StartSendInitialMetadata();
      }
      return;
    case Event::kDecision:
      if (!w.finished) Complete(w, e.status, std::move(e.message));
      return;
    case Event::kCancel:
      // Nobody reads it any more; the stream still ends the way a wait
      // that ends undecided does.
      if (!w.finished) Complete(w, grpc::Status::OK, ExpiredNow(w.request_id));
      return;
    case Event::kDone: {
      std::lock_guard lock(mu_);
      --open_;
      if (w.counted) {
        if (!w.counted_tenant) {
          --waiting_unknown_;
        } else if (auto it = waiting_by_tenant_.find(*w.counted_tenant); --it->second == 0) {
          waiting_by_tenant_.erase(it);
        }
      }
      return;
    }
    case Event::kStop:  // handled above: it names no watch
      return;
  }
}

void Server::DecisionWatches::EndAll() {
  stopped_ = true;
  std::vector<std::shared_ptr<State>> waiting;
  {
    std::lock_guard lock(mu_);
    for (auto& [at, watch] : deadlines_) {
      watch->deadline.reset();
      waiting.push_back(std::move(watch));
    }
    deadlines_.clear();
  }
  for (auto& watch : waiting) {
    if (!watch->finished) Complete(*watch, ServerStopping(), std::nullopt);
  }
}

void Server::DecisionWatches::Expire(const std::shared_ptr<State>& watch) {
  State& w = *watch;
  if (w.finished) return;
  // The decision may have been made without its message reaching the bus.
  const base::Context ctx = base::Context::WithTimeout(base::Context(), kExpiryLookup);
  auto got = workflow_->Get(ctx, w.request_id);
  if (got.ok() && *got &&
      ((*got)->status == approvals::kStatusApproved || (*got)->status == approvals::kStatusDenied)) {
    Complete(w, grpc::Status::OK, SettledMessage(**got, clock_.Now()));
    return;
  }
  // A request that appeared while the watch waited is waited on until its
  // own expiry, as if it had been known at the start.
  if (w.unknown && got.ok() && *got && (*got)->status == approvals::kStatusPending) {
    w.unknown = false;
    const base::Duration left = (*got)->expires_at.Sub(clock_.Now());
    if (left > base::Duration::zero()) {
      SetDeadline(watch, std::chrono::steady_clock::now() + left);
      return;
    }
  }
  Complete(w, grpc::Status::OK, ExpiredNow(w.request_id));
}

void Server::DecisionWatches::SetDeadline(const std::shared_ptr<State>& watch,
                                          std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mu_);
  watch->deadline = deadlines_.emplace(at, watch);
}

void Server::DecisionWatches::Complete(State& w, const grpc::Status& status, std::optional<ApprovalDecision> message) {
  w.finished = true;
  w.subscription.reset();
  if (w.deadline) {
    std::lock_guard lock(mu_);
    deadlines_.erase(*w.deadline);
    w.deadline.reset();
  }
  w.stream->End(status, status.ok() ? std::move(message) : std::nullopt);
}

}  // namespace orvel::controlplane
