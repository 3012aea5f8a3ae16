// Fixed-window request limits per key (a client address or a tenant).
//
//   auto limiter = ratelimit::NewInMemoryLimiter({.requests_per_window = 240, .window = std::chrono::seconds(60)});
//   router.Use(ratelimit::Middleware(ratelimit::TenantKey(tenant_of), limiter, clock));
//
// A window starts at a whole multiple of its length counted from the zero
// time (for 60 s: the start of each UTC minute). Refused requests count too.
// A key's bucket is reset by its first request in a new window; buckets of
// ended windows are dropped when a new window begins. What one window keeps
// is bounded: a key longer than kMaxKeyBytes is kept as a digest of fixed
// size, and past `max_keys` keys the new ones share one bucket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/httpserver/response.h"

namespace orvel::ratelimit {

struct Config {
  int64_t requests_per_window = 0;  // 0 or less: no limit
  base::Duration window{0};
  // Keys one window keeps a bucket of their own for; the keys beyond share
  // one bucket until the window ends.
  size_t max_keys = 10000;
};

// Longer keys are kept as "#" and the hexadecimal SHA-256 of the key.
inline constexpr size_t kMaxKeyBytes = 64;

struct Decision {
  bool allowed = true;
  int64_t remaining = -1;  // -1 when limiting is off
  base::Time reset;        // the end of the window; zero when limiting is off
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Counts one request of `key`. Safe to call from many threads.
  virtual Decision Allow(const base::Context& ctx, std::string_view key) = 0;
};

class MemLimiter final : public Limiter {
 public:
  explicit MemLimiter(Config cfg, const base::Clock* clock = nullptr);
  Decision Allow(const base::Context& ctx, std::string_view key) override;
  // Buckets held now, and the bytes of their keys (for tests and figures).
  size_t buckets() const;
  size_t key_bytes() const;

 private:
  struct Bucket {
    int64_t count = 0;
    base::Time window;
  };
  const Config cfg_;
  const base::Clock* const clock_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;  // guarded by mu_
  base::Time swept_;                                    // the window last swept; guarded by mu_
  size_t key_bytes_ = 0;                                // guarded by mu_
};

std::shared_ptr<MemLimiter> NewInMemoryLimiter(Config cfg, const base::Clock* clock = nullptr);

// A request's limit key.
using KeyFunc = std::function<std::string(const httpserver::Request&)>;

// The addresses of the proxies whose "X-Forwarded-For" is believed; none by
// default, so a client cannot pick its own key.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // IP addresses, IPv6 with or without brackets ("10.0.0.1", "[::1]").
  // An IPv4 address is the same proxy written either way ("10.0.0.1" or
  // "::ffff:10.0.0.1", as a dual-stack listener names an IPv4 peer).
  // Error: "trusted proxy \"<entry>\" is not an IP address".
  static base::Result<TrustedProxies> Parse(const std::vector<std::string>& addresses);
  // `address` is an IP address of the list (brackets allowed).
  bool Contains(std::string_view address) const;
  bool empty() const { return addresses_.empty(); }

 private:
  std::vector<std::string> addresses_;  // in their normal text form
};

// "tenant:<id>" when `tenant` gives a non-empty tenant for the request,
// otherwise "ip:" and ClientIP(request, proxies), every loopback address
// (127.0.0.0/8, ::1) counted as the one client "127.0.0.1". A request that
// `own_page` names (sent by the service's own page in a browser) is
// "page:" and the same address instead: a budget of its own beside the
// client's other requests.
KeyFunc TenantKey(std::function<std::string(const httpserver::Request&)> tenant, TrustedProxies proxies = {},
                  std::function<bool(const httpserver::Request&)> own_page = {});

// The peer's address without its port ("127.0.0.1", "[::1]"). When the peer
// is a trusted proxy: the last address of "X-Forwarded-For" that is not
// itself a trusted proxy (trimmed), or the peer's when there is none.
std::string ClientIP(const httpserver::Request& req, const TrustedProxies& proxies = {});

// Counts each request; sets "X-RateLimit-Remaining" and "X-RateLimit-Reset"
// (Unix seconds) when limiting is on; refuses past the limit with 429,
// "Retry-After" (whole seconds to the reset, at least 1) and the plain-text
// body {"error":"rate limit exceeded"}. An empty key passes untouched.
httpserver::Middleware Middleware(KeyFunc key, std::shared_ptr<Limiter> limiter, const base::Clock* clock = nullptr);

}  // namespace orvel::ratelimit
