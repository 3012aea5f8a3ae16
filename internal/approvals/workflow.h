// The approvals workflow: holds approval requests from their creation to
// their decision.
//
// Submit creates a pending request with an expiry time and stores it (on
// the bus cache only when there is no store: the store is the one copy);
// Decide accepts exactly one decision per request
// (the store's conditional update settles races) and publishes it; any
// number of parties may WaitForDecision. A pending request whose expiry has
// passed reads as "expired" and can no longer be decided.
//
//   auto wf = approvals::NewWorkflowWithBus(bus, notifier, store, std::chrono::minutes(5));
//   auto id = wf->Submit(ctx, request);
//   ...
//   approvals::Decision d{.request_id = *id, .status = "approved", .decided_by = "local"};
//   base::Status st = wf->Decide(ctx, d);  // st.error().Is(ErrAlreadyDecided()) for a second one
//   ...
//   auto [decision, err] = wf->WaitForDecision(ctx, *id);
//   if (!err.ok()) ...  // ErrDenied() (with the decision), ErrTimedOut(), or a failure
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/approvals/approvals.h"
#include "internal/approvals/bus.h"
#include "internal/approvals/store.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace orvel::approvals {

// What a wait learned: a decision, an error, or both. The error is empty
// only for an approved request; a denied one comes with ErrDenied(), an
// expired one with ErrTimedOut(), so that checking the error alone never
// mistakes a refusal for an approval.
struct WaitResult {
  std::optional<Decision> decision;
  base::Error error;
};

class Workflow {
 public:
  virtual ~Workflow() = default;

  // Decides the request named by `decision.request_id`. Sets the decision's
  // time and tenant. Fails with ErrNotFound() for an unknown request and
  // with ErrAlreadyDecided() wrapped as "approvals: %w" when the request is
  // decided or expired.
  virtual base::Status Decide(const base::Context& ctx, Decision& decision) = 0;
  // The request (from the store, else the bus cache); none when unknown.
  virtual base::Result<std::optional<Request>> Get(const base::Context& ctx, std::string_view id) = 0;
  // The store's pending requests, oldest first; empty without a store.
  virtual base::Result<std::vector<Request>> ListPending(const base::Context& ctx, std::string_view tenant_id,
                                                         int limit, int offset) = 0;
  // Creates the request: assigns an identifier when it has none, makes it
  // pending, created now and (when it has no expiry) expiring after the
  // workflow's time-out. Returns the identifier.
  virtual base::Result<std::string> Submit(const base::Context& ctx, Request& request) = 0;
  // Waits for the request's decision: answers at once for a request already
  // settled, else until a decision is published, the request expires or the
  // context ends, whichever comes first (a request known nowhere is waited
  // on until the context ends, also when it ends during the first lookup).
  // A wait that sees no message looks at the store once more before it
  // gives up with ErrTimedOut().
  virtual WaitResult WaitForDecision(const base::Context& ctx, std::string_view id) = 0;
  // The waiting part of WaitForDecision without a thread: hands what a
  // decision published for the request makes WaitForDecision answer to
  // `on_decision`, on the publishing thread, until the subscription is
  // closed. Looks nothing up (Get tells whether the request is settled
  // already; subscribe first so that nothing is missed in between). Keep
  // `on_decision` short and do not close the subscription from it. Null
  // without a bus.
  virtual std::unique_ptr<BusSubscription> SubscribeDecision(const base::Context& ctx, std::string_view id,
                                                             std::function<void(WaitResult)> on_decision) = 0;
};

struct WorkflowOptions {
  const base::Clock* clock = nullptr;  // null: the real clock
  base::Logger logger;
};

// The lifetime given to a request without an expiry when the time-out
// passed to NewWorkflowWithBus is zero or less.
inline constexpr base::Duration kDefaultTimeout = std::chrono::minutes(5);

// The workflow over its three optional collaborators; an absent one
// disables its path (no bus: nothing cached, nothing published, no waits).
// Notifications run in order on one background thread that the workflow
// joins when it is destroyed; a notification that cannot be queued (the
// thread cannot start, or 256 wait already) fails its Submit with
// "approvals: notify: %w" after the request was kept.
std::unique_ptr<Workflow> NewWorkflowWithBus(std::shared_ptr<Bus> bus, std::shared_ptr<Notifier> notifier,
                                             std::shared_ptr<Store> store, base::Duration timeout,
                                             WorkflowOptions options = {});

}  // namespace orvel::approvals
