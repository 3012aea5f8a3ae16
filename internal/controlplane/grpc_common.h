// What the gRPC methods of the control plane share: the guard each method
// runs first, the tenant a call may act for, event times, the call's
// context (CallWatch), and the status texts.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/auth/claims.h"
#include "internal/auth/grpc_guard.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/controlplane/limits.h"
#include "internal/controlplane/server.h"
#include "tarnix/v1/verdict.pb.h"

namespace orvel::controlplane {

// The tenant a gRPC request may act for: with claims that name a tenant, an
// empty `requested` takes the claims' one and a different one is refused
// PermissionDenied "tenant scope mismatch"; otherwise `requested` as it is.
grpc::Status RPCTenantID(const std::optional<auth::Claims>& claims, std::string_view requested, std::string* tenant);

// The instant of a wire time in Unix milliseconds; the current time for 0
// or less. None past the end of year 9999, which no stored time can hold.
std::optional<base::Time> RPCEventTime(int64_t millis, const base::Clock& clock);

// The instant of a wire time in Unix milliseconds; none outside the years
// 0000 to 9999, which no stored time can hold.
std::optional<base::Time> WireTime(int64_t millis);

// A context carrying the call's deadline (none for a call without one);
// CallWatch adds the call's cancellation for a method's body.
base::Context CallContext(const grpc::ServerContextBase& ctx);

// The contexts of the gRPC calls under way, each carrying its call's
// deadline (none for a call without one) and cancelled once gRPC has
// cancelled the call (its client cancelled it or went away), or by Stop.
// A synchronous method hears of gRPC's cancelling only when it asks
// (IsCancelled), so one thread asks, every `every`, for each call under
// way; a write waiting for its turn on the database then gives it up
// without writing.
//
// At a stop the grace period's end is Stop's, not gRPC's: it cancels the
// contexts of the calls left and waits for their methods to return, so
// that a write under way either commits before its method answers or is
// rolled back (Tx::Commit looks at the context), and gRPC, whose own
// deadline comes after, has no call left to cancel: no client is told its
// call failed while its write may still commit.
//
//   CallWatch watch;                                  // before the server, which it outlives
//   auto call = watch.Watch(*server_context);        // for the method's body
//   recorder->RecordAudit(call, record);             // a const base::Context&
//   ...
//   watch.Stop(grace, after);                         // once gRPC takes no new calls
class CallWatch {
 public:
  // One call's context, watched until the scope ends (before gRPC's own
  // context of the call is gone: the method's end).
  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    const base::Context& ctx() const { return ctx_; }
    operator const base::Context&() const { return ctx_; }  // NOLINT: used where a context is

   private:
    friend class CallWatch;
    Scope(CallWatch* watch, uint64_t id, base::Context ctx) : watch_(watch), id_(id), ctx_(std::move(ctx)) {}
    CallWatch* const watch_;  // null when not watched
    const uint64_t id_;
    const base::Context ctx_;
  };

  explicit CallWatch(base::Duration every = std::chrono::milliseconds(20));
  // Every scope must have ended.
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // The failure to start the thread; empty when it runs (without it, calls
  // carry their deadlines only).
  const base::Error& error() const { return error_; }

  // A call's context for its method's body; cancelled already once Stop
  // has cancelled the others.
  Scope Watch(const grpc::ServerContextBase& call);

  // Waits up to `grace` for every method under way to return, then
  // cancels the contexts of those left (their waits end, and their writes
  // give up or roll back) and waits up to `after` for them to return too.
  // The calls that begin later are cancelled from their start. False when
  // a method had not returned by then.
  bool Stop(base::Duration grace, base::Duration after);

 private:
  struct Watched {
    const grpc::ServerContextBase* call;
    base::Context ctx;
  };
  void Run();
  void Forget(uint64_t id);

  const base::Duration every_;
  base::Error error_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable returned_;   // a method under way returned
  std::map<uint64_t, Watched> calls_;  // guarded by mu_, as are the fields below
  size_t open_ = 0;                    // scopes not ended yet, cancelled ones too
  uint64_t next_id_ = 1;
  bool cancelling_ = false;  // Stop has cancelled the calls
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is set
};

// InvalidArgument "<field> longer than <limit> bytes" when `value` is
// longer than `limit` (limits.h); OK otherwise.
grpc::Status CheckSize(std::string_view field, std::string_view value, size_t limit);

// CheckSize at kMaxNameBytes for each (field, value) in turn; the first
// refusal.
grpc::Status CheckNames(std::initializer_list<std::pair<std::string_view, std::string_view>> names);

// Every text of a wire verdict: its names (matched rules, semantic labels,
// evidence references, redactions' field paths) at kMaxNameBytes and its
// free texts (reasons, redactions' patterns and replacements) at
// kMaxTextBytes. `field` names the verdict in the refusal ("verdict" gives
// "verdict.reasons[2] longer than 4096 bytes").
grpc::Status CheckVerdict(std::string_view field, const tarnix::v1::Verdict& verdict);

inline grpc::Status InvalidArgument(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}
inline grpc::Status FailedPrecondition(std::string message) {
  return {grpc::StatusCode::FAILED_PRECONDITION, std::move(message)};
}
inline grpc::Status PermissionDenied(std::string message) {
  return {grpc::StatusCode::PERMISSION_DENIED, std::move(message)};
}
inline grpc::Status Internal(std::string message) { return {grpc::StatusCode::INTERNAL, std::move(message)}; }
// How a stream still open when the server stops ends (its client may call
// again once the daemon is back).
inline grpc::Status ServerStopping() { return {grpc::StatusCode::UNAVAILABLE, "server stopping"}; }

// What every service of the record holds: the record itself and the
// call's checks (authentication, roles, tenant scope), which each method
// runs first.
class Server::RPCBase {
 public:
  RPCBase(Server& server, const auth::Authenticator& authenticator, CallWatch& calls)
      : cp_(server), authenticator_(authenticator), calls_(calls) {}

 protected:
  // The call's context for the method's body (see CallWatch).
  CallWatch::Scope Call(const grpc::ServerContextBase& ctx) const { return calls_.Watch(ctx); }

  template <typename Message>
  grpc::Status Guard(const grpc::ServerContextBase& ctx, std::string_view full_method, const Message& request,
                     std::optional<auth::Claims>* claims) const {
    return auth::GuardCall(authenticator_, cp_.cfg_.auth.allowed_roles, ctx, full_method, request, claims);
  }

  Server& cp_;  // named apart from the generated services' own server_
  const auth::Authenticator& authenticator_;
  CallWatch& calls_;
};

}  // namespace orvel::controlplane
