/*
 * Serves public keys by key identifier from a map that each successful HTTP fetch of the key-set
 * document replaces whole. GetKey reads the map under a shared lock and asks RefreshCoalesced for
 * a fetch when the key is missing or the set is stale. RefreshCoalesced lets one caller run
 * Refresh while the others wait on a condition variable and share its status, and it reuses the
 * last status when the last attempt is younger than the minimum gap. keys_mu_ guards the keys and
 * their fetch time; fetch_mu_ guards the fetch bookkeeping.
 */
#include "internal/auth/jwks.h"

#include "internal/base/json.h"
#include "internal/base/redact.h"
#include "internal/base/text.h"

namespace orvel::auth {
namespace {

// Empty when the member is missing or is not a string, so callers treat both cases as absent.
std::string Text(const base::Json& rec, std::string_view name) {
  const base::Json* v = base::Member(rec, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// A null clock falls back to the real clock. The HTTP client is built from options.http, whose
// time-out bounds every fetch.
JWKSCache::JWKSCache(std::string url, base::Duration refresh_interval, JWKSOptions options)
    : url_(std::move(url)),
      refresh_interval_(refresh_interval),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      logger_(std::move(options.logger)),
      client_(options.http),
      min_gap_(options.min_refetch_gap) {}

int64_t JWKSCache::fetches() const {
  std::lock_guard lock(fetch_mu_);
  return fetches_;
}

base::Result<PublicKey> JWKSCache::GetKey(std::string_view kid) {
  std::optional<PublicKey> cached;
  bool fresh = false;
  {
    std::shared_lock lock(keys_mu_);
    if (auto it = keys_.find(kid); it != keys_.end()) cached = it->second;
    // A zero fetch time means no fetch has succeeded yet. With a five-minute interval, a set
    // fetched at t is still fresh at exactly t + 5 min and stale just after.
    fresh = !fetched_at_.IsZero() && Now().Sub(fetched_at_) <= refresh_interval_;
  }
  if (cached && fresh) return *cached;
  // This is also reached for an unknown kid when the set is fresh. Within the gap it returns the
  // last status without fetching, so the lookup below then fails with not found.
  const base::Status st = RefreshCoalesced();
  if (st.ok()) {
    std::shared_lock lock(keys_mu_);
    if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
    return base::Error::New("auth: key " + base::Quote(kid) + " not found in JWKS");
  }
  // Any cached entry here is stale, because a fresh one was returned above. A failed refresh falls
  // back to it rather than failing the caller.
  if (cached) {
    logger_.Warn("auth: JWKS refresh failed, using cached key", {{"kid", std::string(kid)}, {"error", st.error()}});
    return *cached;
  }
  return base::Error::Wrap(st.error(), "auth: JWKS fetch failed");
}

base::Status JWKSCache::RefreshCoalesced() {
  std::unique_lock lock(fetch_mu_);
  if (fetching_) {
    const uint64_t seen = generation_;
    // The end of the running fetch shows as a change of generation. The waiter then returns that
    // fetch's status.
    fetch_done_.wait(lock, [&] { return generation_ != seen; });
    return last_result_;
  }
  // For example, with the default 5 s gap, a second unknown kid 3 s after an attempt gets that
  // attempt's status back.
  if (!last_attempt_.IsZero() && Now().Sub(last_attempt_) < min_gap_) return last_result_;
  fetching_ = true;
  // The lock is released during the fetch because Refresh itself locks fetch_mu_ to count fetches,
  // and so that other callers can queue as waiters.
  lock.unlock();
  base::Status result = Refresh();
  lock.lock();
  fetching_ = false;
  ++generation_;
  last_attempt_ = Now();
  last_result_ = result;
  lock.unlock();
  // Notifying after unlocking lets the woken waiters take the mutex at once.
  fetch_done_.notify_all();
  return result;
}

base::Status JWKSCache::Refresh() {
  {
    std::lock_guard lock(fetch_mu_);
    ++fetches_;
  }
  // Independent of any caller's context: bounded by the client's time-out.
  auto res = client_.Get(url_);
  if (!res.ok()) return base::Error::Wrap(res.error(), "auth: fetch JWKS");
  if (res->status != 200) return base::Error::New("auth: fetch JWKS: unexpected status " + res->status_text);
  auto doc = base::ParseJson(res->body);
  if (!doc.ok()) return base::Error::Wrap(doc.error(), "auth: parse JWKS");
  std::map<std::string, PublicKey, std::less<>> keys;
  const base::Json* list = doc->is_object() ? base::Member(*doc, "keys") : nullptr;
  // A document that is not an object, or a "keys" that is not a list, is a parse error. A missing
  // or null "keys" yields no keys and fails below as no usable signing keys.
  if (!doc->is_object() || (list != nullptr && !list->is_null() && !list->is_array())) {
    return base::Error::Wrap(base::JsonKindError(list ? *list : *doc, "keys", "list"), "auth: parse JWKS");
  }
  if (list != nullptr && list->is_array()) {
    for (const auto& rec : *list) {
      if (!rec.is_object()) continue;
      const std::string kid = Text(rec, "kid");
      if (kid.empty()) continue;
      // Upper-casing also accepts "rsa" and "ec". Other key types are skipped without a warning,
      // and a later record with the same kid replaces an earlier one.
      const std::string kty = base::ToUpper(Text(rec, "kty"));
      if (kty == "RSA") {
        auto key = ParseRSAJWK(Text(rec, "n"), Text(rec, "e"));
        if (!key.ok()) {
          logger_.Warn("auth: skipping invalid RSA JWK", {{"kid", kid}, {"error", key.error()}});
          continue;
        }
        keys.insert_or_assign(kid, std::move(*key));
      } else if (kty == "EC") {
        auto key = ParseECJWK(Text(rec, "crv"), Text(rec, "x"), Text(rec, "y"));
        if (!key.ok()) {
          logger_.Warn("auth: skipping invalid EC JWK", {{"kid", kid}, {"error", key.error()}});
          continue;
        }
        keys.insert_or_assign(kid, std::move(*key));
      }
    }
  }
  // On this failure, and on every earlier return, the previous keys and fetch time stay in place.
  if (keys.empty()) return base::Error::New("auth: JWKS contains no usable signing keys");
  // The count is taken before the map is moved out.
  const size_t count = keys.size();
  {
    std::unique_lock lock(keys_mu_);
    keys_ = std::move(keys);
    fetched_at_ = Now();
  }
  logger_.Debug("auth: JWKS refresh complete", {{"url", base::RedactURL(url_)}, {"keys", count}});
  return base::OkStatus();
}

}  // namespace orvel::auth
