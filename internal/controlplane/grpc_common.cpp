/*
 * Shared helpers for the control plane's gRPC handlers: tenant scoping from caller claims, bounds
 * on wire timestamps, turning a gRPC deadline into a base::Context, byte limits on request
 * strings, and CallWatch. CallWatch runs one background thread that polls registered calls for
 * client cancellation and cancels their contexts. Watch registers a call and hands back a Scope
 * whose destruction forgets it. Stop waits for open calls, cancels the rest and waits again, and
 * the destructor ends the thread.
 */
#include "internal/controlplane/grpc_common.h"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace orvel::controlplane {
namespace {

// The first and the last millisecond of the years 0000 to 9999.
const int64_t kMinWireMillis = base::Time::FromCivil(0, 1, 1).UnixMillis();
// The bounds run from the first millisecond of year 0 through the last millisecond of year 9999.
const int64_t kMaxWireMillis = base::Time::FromCivil(10000, 1, 1).UnixMillis() - 1;

}  // namespace

// Claims carrying a tenant win: an empty request takes the claim's tenant, and a different one is
// refused. Without claims, or with an empty claim tenant, the requested value passes through as
// is, even when empty.
grpc::Status RPCTenantID(const std::optional<auth::Claims>& claims, std::string_view requested, std::string* tenant) {
  if (claims && !claims->tenant_id.empty()) {
    if (requested.empty()) {
      *tenant = claims->tenant_id;
      return grpc::Status::OK;
    }
    if (requested != claims->tenant_id) return PermissionDenied("tenant scope mismatch");
  }
  *tenant = std::string(requested);
  return grpc::Status::OK;
}

std::optional<base::Time> WireTime(int64_t millis) {
  // Both bounds are inclusive.
  if (millis < kMinWireMillis || millis > kMaxWireMillis) return std::nullopt;
  return base::Time::FromUnixMillis(millis);
}

std::optional<base::Time> RPCEventTime(int64_t millis, const base::Clock& clock) {
  // Zero or negative means unset and becomes the clock's current time, with no range check.
  if (millis <= 0) return clock.Now();
  return WireTime(millis);
}

base::Context CallContext(const grpc::ServerContextBase& ctx) {
  const auto deadline = ctx.deadline();
  const auto now = std::chrono::system_clock::now();
  // A call without a deadline reads as one at the clock's end.
  if (deadline >= now + std::chrono::hours(24 * 365)) return base::Context();
  // Remaining time is moved from the system clock onto the steady clock; a deadline already past
  // gives a negative span and so an expired context.
  const auto left = std::chrono::duration_cast<base::Duration>(deadline - now);
  return base::Context::WithDeadline(base::Context(), std::chrono::steady_clock::now() + left);
}

// If the thread cannot start, the error goes to error_ and the thread stays unjoinable, so Watch
// skips registration.
CallWatch::CallWatch(base::Duration every) : every_(every) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    error_ = base::Error::New(std::string("start thread: ") + e.what());
  }
}

CallWatch::~CallWatch() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so Run's wait predicates see it before the notify.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

CallWatch::Scope CallWatch::Watch(const grpc::ServerContextBase& call) {
  base::Context ctx = base::Context::WithCancel(CallContext(call));
  // Without a thread, the context still carries the call's deadline, but nothing polls the call
  // for cancellation.
  if (!thread_.joinable()) return Scope(nullptr, 0, std::move(ctx));
  uint64_t id = 0;
  bool first = false;
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // open_ counts every scope, including calls refused after Stop, so each Forget's decrement
    // stays balanced.
    ++open_;
    // Once Stop has begun cancelling, new calls are not tracked and are cancelled at once.
    cancelled = cancelling_;
    first = !cancelled && calls_.empty();
    if (!cancelled) calls_.emplace(id, Watched{&call, ctx});
  }
  if (cancelled) ctx.Cancel();
  // The thread waits for a first call; with calls under way it looks at
  // them on its own.
  if (first) wake_.notify_all();
  return Scope(this, id, std::move(ctx));
}

CallWatch::Scope::~Scope() {
  if (watch_ != nullptr) watch_->Forget(id_);
}

// The erase may do nothing, because Run or Stop already removed the entry; open_ still drops, and
// reaching zero wakes Stop.
void CallWatch::Forget(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    calls_.erase(id);
    if (--open_ > 0) return;
  }
  returned_.notify_all();
}

bool CallWatch::Stop(base::Duration grace, base::Duration after) {
  std::unique_lock lock(mu_);
  returned_.wait_for(lock, grace, [&] { return open_ == 0; });
  // Stays set after Stop, so later Watch calls are cancelled on arrival.
  cancelling_ = true;
  std::vector<base::Context> left;
  for (auto& [id, watched] : calls_) left.push_back(std::move(watched.ctx));
  calls_.clear();
  // Cancelling runs the waits' callbacks, which take locks of their own:
  // not under this one.
  lock.unlock();
  for (const base::Context& ctx : left) ctx.Cancel();
  lock.lock();
  // True only if every scope ended within the second wait.
  return returned_.wait_for(lock, after, [&] { return open_ == 0; });
}

void CallWatch::Run() {
  std::vector<base::Context> cancelled;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (calls_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      continue;
    }
    // Asked under the lock: a call's scope ends (and gRPC's context of it
    // with the method) only once it is forgotten here.
    for (auto it = calls_.begin(); it != calls_.end();) {
      // The lock keeps the call object alive while it is asked.
      if (it->second.call->IsCancelled()) {
        cancelled.push_back(std::move(it->second.ctx));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    if (!cancelled.empty()) {
      // Cancelling runs the waits' callbacks, which take locks of their
      // own: not under this one.
      lock.unlock();
      for (const base::Context& ctx : cancelled) ctx.Cancel();
      cancelled.clear();
      lock.lock();
    }
    // The predicate checks only stopping_, so a notify from Watch does not shorten the sleep
    // between polls.
    wake_.wait_for(lock, every_, [&] { return stopping_; });
  }
}

// Sizes are in bytes; a value exactly at the limit passes.
grpc::Status CheckSize(std::string_view field, std::string_view value, size_t limit) {
  if (value.size() <= limit) return grpc::Status::OK;
  return InvalidArgument(std::string(field) + " longer than " + std::to_string(limit) + " bytes");
}

// Returns the status of the first name over kMaxNameBytes.
grpc::Status CheckNames(std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  for (const auto& [field, value] : names) {
    if (auto st = CheckSize(field, value, kMaxNameBytes); !st.ok()) return st;
  }
  return grpc::Status::OK;
}

grpc::Status CheckVerdict(std::string_view field, const tarnix::v1::Verdict& verdict) {
  // Reports only the first element over its limit, with its index in the path, for example
  // "verdict.reasons[2]".
  auto each = [&](std::string_view list, const auto& values, size_t limit) {
    for (int i = 0; i < values.size(); ++i) {
      if (values[i].size() > limit) {
        return CheckSize(std::string(field) + "." + std::string(list) + "[" + std::to_string(i) + "]", values[i],
                         limit);
      }
    }
    return grpc::Status::OK;
  };
  // Reasons and the redaction pattern and replacement use the text limit; the other lists and
  // field_path use the name limit.
  if (auto st = each("reasons", verdict.reasons(), kMaxTextBytes); !st.ok()) return st;
  if (auto st = each("matched_rules", verdict.matched_rules(), kMaxNameBytes); !st.ok()) return st;
  if (auto st = each("semantic_labels", verdict.semantic_labels(), kMaxNameBytes); !st.ok()) return st;
  if (auto st = each("evidence_refs", verdict.evidence_refs(), kMaxNameBytes); !st.ok()) return st;
  for (int i = 0; i < verdict.redactions_size(); ++i) {
    const tarnix::v1::Redaction& r = verdict.redactions(i);
    const std::string at = std::string(field) + ".redactions[" + std::to_string(i) + "].";
    if (auto st = CheckSize(at + "field_path", r.field_path(), kMaxNameBytes); !st.ok()) return st;
    if (auto st = CheckSize(at + "pattern", r.pattern(), kMaxTextBytes); !st.ok()) return st;
    if (auto st = CheckSize(at + "replacement", r.replacement(), kMaxTextBytes); !st.ok()) return st;
  }
  return grpc::Status::OK;
}

}  // namespace orvel::controlplane
