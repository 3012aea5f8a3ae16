#include "internal/session/manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/uuid.h"
#include "internal/storage/redis/client.h"

namespace orvel::session {
namespace {

constexpr std::string_view kCachePrefix = "tarnix:session";
constexpr base::Duration kCacheExpiry = std::chrono::hours(24);
// The retries of changes a write failed to store begin no more often than
// this: a write that fails at once (a damaged file, no room) is not tried
// again and again. One that waited at another program's lock is tried
// again at once, so that it lands as soon as the lock goes.
constexpr base::Duration kRetrySpacing = std::chrono::seconds(1);

base::Error NotFound(std::string_view id) { return base::Error::New("session: not found: " + std::string(id)); }

std::string SessionKey(std::string_view id) {
  std::string key(kCachePrefix);
  key += ':';
  key += id;
  return key;
}

std::string ExternalKey(std::string_view external_id) {
  std::string key(kCachePrefix);
  key += ":ext:";
  key += external_id;
  return key;
}

}  // namespace

const base::Error& ErrNotStored() {
  static const base::Error err = base::Error::New("session: the change is held but not stored yet");
  return err;
}

namespace {

class managerImpl final : public Manager {
 public:
  managerImpl(std::shared_ptr<Store> store, ManagerOptions options)
      : redis_(std::move(options.redis)),
        store_(std::move(store)),
        logger_(std::move(options.logger)),
        clock_(options.clock != nullptr ? options.clock : &base::RealClock()) {
    if (store_) retrier_ = std::jthread([this] { RetryUntilStopped(); });
  }

  ~managerImpl() override { StopRetries(); }
  managerImpl(const managerImpl&) = delete;
  managerImpl& operator=(const managerImpl&) = delete;

  base::Status Close(const base::Context& ctx, std::string_view id) override {
    return UpdateState(ctx, id, mcp::SessionState::kClosed, "");
  }

  base::Status Create(const base::Context& ctx, mcp::Session& session) override {
    if (session.id.empty()) session.id = base::NewUUID();
    const base::Time now = clock_->Now();
    session.started_at = now;
    session.last_seen_at = now;
    // A session the cache could not hold is refused before anything keeps it.
    if (auto json = base::ToJson(session); !json.ok()) return base::Error::Wrap(json.error(), "session: marshal");

    HeldPtr write;
    {
      std::unique_lock lock(mu_);
      auto it = local_.find(session.id);
      if (it == local_.end()) it = local_.emplace(session.id, std::make_shared<Held>()).first;
      Held& h = *it->second;
      h.session = session;
      h.created = true;
      if (Changed(h, /*cache=*/true)) write = it->second;
    }
    if (write) WriteOut(ctx, LaterOf(ctx), write);
    logger_.Info("session: created",
                 {{"session_id", session.id}, {"tenant_id", session.tenant_id}, {"transport", session.transport}});
    return {};
  }

  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    {
      std::unique_lock lock(mu_);
      if (auto it = local_.find(id); it != local_.end()) local_.erase(it);
    }
    if (redis_) {
      const std::string key = SessionKey(id);
      (void)redis_->Del(ctx, {key});
    }
    return {};
  }

  base::Result<std::optional<mcp::Session>> Get(const base::Context& ctx, std::string_view id) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = local_.find(id); it != local_.end()) return std::optional(it->second->session);
    }
    if (redis_) {
      auto cached = redis_->GetJSON(ctx, SessionKey(id));
      if (!cached.ok()) return base::Error::Wrap(cached.error(), "session: redis get");
      if (*cached) {
        auto j = base::ParseJson(**cached);
        if (!j.ok()) return base::Error::Wrap(j.error(), "session: unmarshal");
        auto s = mcp::Session::FromJson(*j);
        if (!s.ok()) return base::Error::Wrap(s.error(), "session: unmarshal");
        return std::optional(Adopt(id, std::move(*s)));
      }
    }
    if (!store_) return std::optional<mcp::Session>();
    auto loaded = store_->Load(ctx, id);
    if (!loaded.ok()) return loaded.error();
    if (!*loaded) return std::optional<mcp::Session>();
    return std::optional(Adopt(id, std::move(**loaded)));
  }

  base::Result<std::optional<mcp::Session>> GetByExternalID(const base::Context& ctx,
                                                            std::string_view external_id) override {
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, h] : local_) {
        if (h->session.external_id == external_id) return std::optional(h->session);
      }
    }
    if (redis_) {
      auto cached = redis_->GetJSON(ctx, ExternalKey(external_id));
      if (!cached.ok()) return cached.error();
      if (*cached) return Get(ctx, **cached);
    }
    if (!store_) return std::optional<mcp::Session>();
    auto loaded = store_->LoadByExternalID(ctx, external_id);
    if (!loaded.ok()) return loaded.error();
    if (!*loaded) return std::optional<mcp::Session>();
    const std::string id = (*loaded)->id;
    return std::optional(Adopt(id, std::move(**loaded)));
  }

  base::Status Quarantine(const base::Context& ctx, std::string_view id, std::string_view reason) override {
    const base::Time now = clock_->Now();
    auto found = Lookup(id);
    if (!found.ok() || !*found) return NotFound(id);
    uint64_t version = 0;
    HeldPtr held;
    HeldPtr write = Apply(
        id, std::move(**found),
        [&](mcp::Session& s) {
          s.state = mcp::SessionState::kQuarantined;
          s.quarantine_reason = reason;
          s.quarantined_at = now;
          s.last_seen_at = now;
        },
        &held, &version);
    logger_.Warn("session: quarantined", {{"session_id", id}, {"reason", reason}});
    if (write) WriteOut(ctx, LaterOf(ctx), write);
    return AwaitStored(ctx, held, version, /*tried=*/write != nullptr);
  }

  base::Status Touch(const base::Context& ctx, std::string_view id) override {
    const base::Time now = clock_->Now();
    HeldPtr write;
    {
      std::unique_lock lock(mu_);
      auto it = local_.find(id);
      if (it == local_.end()) return {};
      it->second->session.last_seen_at = now;
      if (Changed(*it->second, /*cache=*/false)) write = it->second;
    }
    if (write) WriteOut(ctx, LaterOf(ctx), write);
    return {};
  }

  base::Status UpdateState(const base::Context& ctx, std::string_view id, mcp::SessionState state,
                           std::string_view reason) override {
    auto found = Lookup(id);
    if (!found.ok() || !*found) return NotFound(id);
    const base::Time now = clock_->Now();
    HeldPtr write = Apply(id, std::move(**found), [&](mcp::Session& s) {
      s.state = state;
      s.last_seen_at = now;
      if (!reason.empty()) s.quarantine_reason = reason;
      if (state == mcp::SessionState::kClosed || state == mcp::SessionState::kError) s.ended_at = now;
    });
    if (write) WriteOut(ctx, LaterOf(ctx), write);
    return {};
  }

  void Stop(const base::Context& ctx) override {
    StopRetries();
    std::vector<HeldPtr> work;
    {
      std::lock_guard lock(mu_);
      work = TakeRetriesLocked();
    }
    for (const HeldPtr& h : work) WriteOut(ctx, ctx, h);
  }

 private:
  // A held session and the state of its write-out. Records change only
  // under mu_. Cache and store writes run outside it, by one thread per
  // session at a time, which writes the newest version until no change is
  // left: an older version never lands after a newer one, and a thread that
  // changes a session while another writes it leaves the writing to that one.
  // The writer waits no longer than its own caller's deadline lets it (see
  // WriteOut): a version left unwritten when that passes is a persist
  // failure. A session whose newest version a write failed to store is
  // among the retries' work (RetryUntilStopped), each write being of the
  // whole session: it lands once the store takes writes again, or with
  // the session's next change.
  struct Held {
    mcp::Session session;
    uint64_t version = 0;    // counts the changes
    uint64_t stored = 0;     // the newest version the store holds (0: as found)
    bool writing = false;    // a thread is writing this session out
    bool cache_due = false;  // the cache has not seen the newest change
    bool created = false;    // a Create's cache write is due
    bool retry = false;      // among the retries' work
    base::Error failed;      // why its last write failed
  };
  using HeldPtr = std::shared_ptr<Held>;

  // Notes a change made under mu_ (held for writing); true when the caller
  // must now write the session out.
  bool Changed(Held& h, bool cache) {
    ++h.version;
    if (cache) h.cache_due = true;
    if (h.writing || (!redis_ && !store_)) return false;
    h.writing = true;
    return true;
  }

  // With mu_ held: the session held under `id`, holding `found` there first
  // unless memory already holds one (it is newer).
  const HeldPtr& HoldLocked(std::string_view id, mcp::Session found) {
    auto it = local_.find(id);
    if (it == local_.end()) {
      auto h = std::make_shared<Held>();
      h->session = std::move(found);
      it = local_.emplace(std::string(id), std::move(h)).first;
    }
    return it->second;
  }

  // Changes the held session (holding `found` again when it was dropped
  // meanwhile); the session to write out, if this caller must. `held` and
  // `version`, when given, receive the held session and the change's
  // version.
  HeldPtr Apply(std::string_view id, mcp::Session found, const std::function<void(mcp::Session&)>& change,
                HeldPtr* held = nullptr, uint64_t* version = nullptr) {
    std::unique_lock lock(mu_);
    const HeldPtr& h = HoldLocked(id, std::move(found));
    change(h->session);
    const bool write = Changed(*h, /*cache=*/true);
    if (held != nullptr) *held = h;
    if (version != nullptr) *version = h->version;
    return write ? h : nullptr;
  }

  // Waits until the store holds `version` of `h` or a later one, within
  // `ctx`: while another thread writes the session, for its write; else
  // writing it itself, once (`tried`: the caller already did). Fails with
  // ErrNotStored(), naming why, when the store does not hold it by then;
  // memory holds it, and the retries write it.
  base::Status AwaitStored(const base::Context& ctx, const HeldPtr& h, uint64_t version, bool tried) {
    if (!store_) return {};
    std::unique_lock lock(mu_);
    for (;;) {
      if (h->stored >= version) return {};
      if (!h->writing) {
        if (tried) return NotStored(h->failed);
        tried = true;
        h->writing = true;
        lock.unlock();
        WriteOut(ctx, LaterOf(ctx), h);
        lock.lock();
        continue;
      }
      if (base::WaitOn(lock, cv_, ctx, [&] { return h->stored >= version || !h->writing; }) !=
          base::WaitResult::kReady) {
        return NotStored(ctx.Err());
      }
    }
  }

  static base::Error NotStored(const base::Error& cause) {
    return base::Error::WithCause(cause.ok() ? std::string("not stored") : cause.message(), ErrNotStored());
  }

  // The context of the versions a writer writes after its first (see
  // WriteOut): bounded by `ctx`'s deadline, not ended with its call.
  static base::Context LaterOf(const base::Context& ctx) {
    const std::optional<base::Context::TimePoint> deadline = ctx.Deadline();
    return deadline ? base::Context::WithDeadline(base::Context(), *deadline) : base::Context();
  }

  // With mu_ held: adds `h`, whose newest version the store does not hold,
  // to the retries' work.
  void RetryLocked(const HeldPtr& h) {
    if (!store_ || h->retry || h->stored >= h->version) return;
    h->retry = true;
    retries_due_.push_back(h);
  }

  // With mu_ held: the retries' work, each session marked as being written
  // (one written meanwhile, or being written by another thread, which
  // adds it again if its write fails, is left out).
  std::vector<HeldPtr> TakeRetriesLocked() {
    std::vector<HeldPtr> work;
    for (HeldPtr& h : std::exchange(retries_due_, {})) {
      h->retry = false;
      if (h->writing || h->stored >= h->version) continue;
      h->writing = true;
      work.push_back(std::move(h));
    }
    return work;
  }

  // Writes the sessions whose newest version a write failed to store again,
  // until StopRetries: each write waits for the store as any write does
  // (beside another program's lock, one busy timeout), ends at the stop,
  // and the next begins kRetrySpacing after the one before at the soonest.
  void RetryUntilStopped() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !retries_due_.empty(); });
      if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
      next = std::chrono::steady_clock::now() + kRetrySpacing;
      std::vector<HeldPtr> work = TakeRetriesLocked();
      lock.unlock();
      for (const HeldPtr& h : work) WriteOut(retries_, retries_, h, /*retrying=*/true);
      lock.lock();
    }
  }

  // Ends the retries, a write under way included, and waits for their
  // thread. Safe to call more than once.
  void StopRetries() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    retries_.Cancel();
    if (retrier_.joinable()) retrier_.join();
  }

  // The session to change, found as Get finds it. The lookup is a read: it
  // runs without the caller's deadline, which bounds the write (a caller
  // whose deadline passed while it waited for a thread would otherwise take
  // a stored session for an unknown one).
  base::Result<std::optional<mcp::Session>> Lookup(std::string_view id) { return Get(base::Context(), id); }

  // Holds a session found in the cache or the store, unless memory already
  // holds one under `id` (it is newer); the held session.
  mcp::Session Adopt(std::string_view id, mcp::Session found) {
    std::lock_guard lock(mu_);
    return HoldLocked(id, std::move(found))->session;
  }

  // Writes `h` out, newest version first and again while a change is left.
  // Versions after the first carry changes of callers that returned at once
  // and left the writing to this one: their writes run under `later`,
  // which the caller's context bounds by its deadline but does not end
  // when its call ends (LaterOf), so that the caller is never held past its
  // own bound by the changes of others. A version left when `later` is done
  // is logged as a persist failure; memory keeps it, and the retries write
  // it (as they do a version whose write failed). A retry's failures are
  // not logged again; its success is.
  void WriteOut(const base::Context& first, const base::Context& later, const HeldPtr& h, bool retrying = false) {
    base::Error failed;  // this writer's last failed write
    for (const base::Context* write_ctx = &first;; write_ctx = &later) {
      mcp::Session snapshot;
      uint64_t version = 0;
      bool cache = false;
      bool created = false;
      {
        std::unique_lock lock(mu_);
        if (write_ctx == &later && later.Done()) {
          h->writing = false;
          const base::Error left = base::Error::Wrap(later.Err(), "a later change is left for the next write");
          // Why the change is not stored: the write before it failed, as a
          // rule (at another program's lock, say), which its bound waited out.
          h->failed = failed.ok() ? left : failed;
          const std::string id = h->session.id;
          RetryLocked(h);
          cv_.notify_all();
          lock.unlock();
          if (!retrying) logger_.Warn("session: database persist failed", {{"session_id", id}, {"error", left}});
          return;
        }
        snapshot = h->session;
        version = h->version;
        cache = std::exchange(h->cache_due, false);
        created = std::exchange(h->created, false);
      }
      if (redis_ && cache) WriteCache(*write_ctx, snapshot, created);
      const base::Status st = store_ ? store_->Save(*write_ctx, snapshot) : base::Status();
      if (!st.ok() && !retrying) {
        logger_.Warn("session: database persist failed", {{"session_id", snapshot.id}, {"error", st.error()}});
      }
      if (st.ok() && retrying) logger_.Info("session: stored after a failed write", {{"session_id", snapshot.id}});
      std::unique_lock lock(mu_);
      if (st.ok()) {
        h->stored = std::max(h->stored, version);
      } else {
        h->failed = failed = st.error();
      }
      cv_.notify_all();
      if (h->version == version) {
        h->writing = false;
        RetryLocked(h);
        return;
      }
    }
  }

  // Failures are warnings for a new session and ignored for a change.
  void WriteCache(const base::Context& ctx, const mcp::Session& s, bool created) {
    auto json = base::ToJson(s);
    if (!json.ok()) return;
    auto st = redis_->SetJSON(ctx, SessionKey(s.id), *json, kCacheExpiry);
    if (!created) return;
    if (!st.ok()) logger_.Warn("session: redis write failed, using local only", {{"error", st.error()}});
    if (s.external_id.empty()) return;
    st = redis_->SetJSON(ctx, ExternalKey(s.external_id), s.id, kCacheExpiry);
    if (!st.ok()) logger_.Warn("session: redis external_id write failed", {{"error", st.error()}});
  }

  const std::shared_ptr<redis::Client> redis_;
  const std::shared_ptr<Store> store_;
  const base::Logger logger_;
  const base::Clock* const clock_;
  std::mutex mu_;
  // Told of every write's end and of the retries' work and stop.
  std::condition_variable cv_;
  base::StringMap<HeldPtr> local_;
  std::vector<HeldPtr> retries_due_;  // sessions whose newest version a write failed to store
  bool stopping_ = false;
  // The retries' writes; cancelled by StopRetries.
  const base::Context retries_ = base::Context::WithCancel(base::Context());
  std::jthread retrier_;  // declared last: started once everything it uses is
};

}  // namespace

std::unique_ptr<Manager> NewManagerWithStore(std::shared_ptr<Store> store, ManagerOptions options) {
  return std::make_unique<managerImpl>(std::move(store), std::move(options));
}

}  // namespace orvel::session
