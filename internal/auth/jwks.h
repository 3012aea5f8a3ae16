// The key set of an identity provider, fetched over HTTP when a token needs
// a key and cached.
//
// A key is served from the cache while the set is younger than the refresh
// interval. An unknown key identifier, or an older set, asks for a fetch:
// fetches are coalesced (callers arriving while one runs wait for its
// result) and happen at most once per `min_refetch_gap`, so a stream of
// tokens with made-up key identifiers costs one fetch per gap, not one per
// token. A failed fetch keeps the previous keys; a cached key keeps serving
// (with a warning) while fetches fail.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/auth/jwt.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/httpclient/client.h"

namespace orvel::auth {

struct JWKSOptions {
  const base::Clock* clock = nullptr;  // null: the real clock
  base::Logger logger;
  httpclient::Options http;                                  // 10 s overall time-out by default
  base::Duration min_refetch_gap = std::chrono::seconds(5);  // between two fetches
};

class JWKSCache {
 public:
  JWKSCache(std::string url, base::Duration refresh_interval, JWKSOptions options = {});
  JWKSCache(const JWKSCache&) = delete;
  JWKSCache& operator=(const JWKSCache&) = delete;

  // The key named `kid`. Fails with "auth: key %q not found in JWKS" or
  // "auth: JWKS fetch failed: %w".
  base::Result<PublicKey> GetKey(std::string_view kid);

  // Fetches the set now and installs its keys; the errors of a fetch:
  // "auth: fetch JWKS: %w", "auth: fetch JWKS: unexpected status %s",
  // "auth: parse JWKS: %w", "auth: JWKS contains no usable signing keys".
  base::Status Refresh();

  // The number of fetches made (for tests and figures).
  int64_t fetches() const;

 private:
  base::Time Now() const { return clock_->Now(); }
  // A fetch, or the result of the one running or of the last one when it
  // was too recent.
  base::Status RefreshCoalesced();

  const std::string url_;
  const base::Duration refresh_interval_;
  const base::Clock* const clock_;
  const base::Logger logger_;
  const httpclient::Client client_;
  const base::Duration min_gap_;

  mutable std::shared_mutex keys_mu_;
  std::map<std::string, PublicKey, std::less<>> keys_;  // guarded by keys_mu_
  base::Time fetched_at_;                               // of the last good fetch; guarded by keys_mu_

  mutable std::mutex fetch_mu_;
  std::condition_variable fetch_done_;
  bool fetching_ = false;     // guarded by fetch_mu_
  uint64_t generation_ = 0;   // fetches finished; guarded by fetch_mu_
  base::Time last_attempt_;   // guarded by fetch_mu_
  base::Status last_result_;  // guarded by fetch_mu_
  int64_t fetches_ = 0;       // guarded by fetch_mu_
};

}  // namespace orvel::auth
