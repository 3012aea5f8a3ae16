#include "internal/session/manager.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/uuid.h"
#include "internal/storage/redis/client.h"

namespace orvel::session {
namespace {

constexpr std::string_view kCachePrefix = "tarnix:session";
constexpr base::Duration kCacheExpiry = std::chrono::hours(24);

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

class managerImpl final : public Manager {
 public:
  managerImpl(std::shared_ptr<Store> store, ManagerOptions options)
      : redis_(std::move(options.redis)),
        store_(std::move(store)),
        logger_(std::move(options.logger)),
        clock_(options.clock != nullptr ? options.clock : &base::RealClock()) {}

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
    if (write) WriteOut(ctx, write);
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
      std::shared_lock lock(mu_);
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
      std::shared_lock lock(mu_);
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
    HeldPtr write = Apply(id, std::move(**found), [&](mcp::Session& s) {
      s.state = mcp::SessionState::kQuarantined;
      s.quarantine_reason = reason;
      s.quarantined_at = now;
      s.last_seen_at = now;
    });
    logger_.Warn("session: quarantined", {{"session_id", id}, {"reason", reason}});
    if (write) WriteOut(ctx, write);
    return {};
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
    if (write) WriteOut(ctx, write);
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
    if (write) WriteOut(ctx, write);
    return {};
  }

 private:
  // A held session and the state of its write-out. Records change only
  // under mu_. Cache and store writes run outside it, by one thread per
  // session at a time, which writes the newest version until no change is
  // left: an older version never lands after a newer one, and a thread that
  // changes a session while another writes it leaves the writing to that one.
  // The writer waits no longer than its own caller's deadline lets it (see
  // WriteOut): a version left unwritten when that passes is a persist
  // failure, and lands with the session's next change, each write being of
  // the whole session.
  struct Held {
    mcp::Session session;
    uint64_t version = 0;    // counts the changes
    bool writing = false;    // a thread is writing this session out
    bool cache_due = false;  // the cache has not seen the newest change
    bool created = false;    // a Create's cache write is due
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
  // meanwhile); the session to write out, if this caller must.
  HeldPtr Apply(std::string_view id, mcp::Session found, const std::function<void(mcp::Session&)>& change) {
    std::unique_lock lock(mu_);
    const HeldPtr& h = HoldLocked(id, std::move(found));
    change(h->session);
    return Changed(*h, /*cache=*/true) ? h : nullptr;
  }

  // The session to change, found as Get finds it. The lookup is a read: it
  // runs without the caller's deadline, which bounds the write (a caller
  // whose deadline passed while it waited for a thread would otherwise take
  // a stored session for an unknown one).
  base::Result<std::optional<mcp::Session>> Lookup(std::string_view id) { return Get(base::Context(), id); }

  // Holds a session found in the cache or the store, unless memory already
  // holds one under `id` (it is newer); the held session.
  mcp::Session Adopt(std::string_view id, mcp::Session found) {
    std::unique_lock lock(mu_);
    return HoldLocked(id, std::move(found))->session;
  }

  // Writes `h` out, newest version first and again while a change is left.
  // Versions after the first carry changes of callers that returned at once
  // and left the writing to this one: their writes do not end when this
  // caller's context is cancelled (its call ended), but are bounded by its
  // deadline, so that the caller is never held past its own bound by the
  // changes of others. A version left when that deadline has passed is
  // logged as a persist failure and written with the session's next change;
  // memory keeps it meanwhile.
  void WriteOut(const base::Context& ctx, const HeldPtr& h) {
    const std::optional<base::Context::TimePoint> deadline = ctx.Deadline();
    const base::Context later = deadline ? base::Context::WithDeadline(base::Context(), *deadline) : base::Context();
    for (const base::Context* write_ctx = &ctx;; write_ctx = &later) {
      mcp::Session snapshot;
      uint64_t version = 0;
      bool cache = false;
      bool created = false;
      {
        std::unique_lock lock(mu_);
        if (write_ctx == &later && later.Done()) {
          h->writing = false;
          snapshot.id = h->session.id;
          lock.unlock();
          logger_.Warn("session: database persist failed",
                       {{"session_id", snapshot.id},
                        {"error", base::Error::Wrap(later.Err(), "a later change is left for the next write")}});
          return;
        }
        snapshot = h->session;
        version = h->version;
        cache = std::exchange(h->cache_due, false);
        created = std::exchange(h->created, false);
      }
      if (redis_ && cache) WriteCache(*write_ctx, snapshot, created);
      Persist(*write_ctx, snapshot);
      std::unique_lock lock(mu_);
      if (h->version == version) {
        h->writing = false;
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

  void Persist(const base::Context& ctx, const mcp::Session& s) {
    if (!store_) return;
    if (auto st = store_->Save(ctx, s); !st.ok()) {
      logger_.Warn("session: database persist failed", {{"session_id", s.id}, {"error", st.error()}});
    }
  }

  const std::shared_ptr<redis::Client> redis_;
  const std::shared_ptr<Store> store_;
  const base::Logger logger_;
  const base::Clock* const clock_;
  mutable std::shared_mutex mu_;
  base::StringMap<HeldPtr> local_;
};

}  // namespace

std::unique_ptr<Manager> NewManagerWithStore(std::shared_ptr<Store> store, ManagerOptions options) {
  return std::make_unique<managerImpl>(std::move(store), std::move(options));
}

}  // namespace orvel::session
