#include "internal/ratelimit/limiter.h"

#include "internal/base/text.h"

namespace orvel::ratelimit {

MemLimiter::MemLimiter(Config cfg, const base::Clock* clock)
    : cfg_(cfg), clock_(clock != nullptr ? clock : &base::RealClock()) {}

Decision MemLimiter::Allow(const base::Context&, std::string_view key) {
  if (cfg_.requests_per_window <= 0 || cfg_.window.count() <= 0) return {};
  const base::Time start = clock_->Now().Truncate(cfg_.window);
  const base::Time reset = start.Add(cfg_.window);
  int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    if (swept_ != start) {
      // A new window: every other bucket has ended and would be reset on
      // its next use anyway.
      std::erase_if(buckets_, [&](const auto& entry) { return entry.second.window != start; });
      swept_ = start;
    }
    auto it = buckets_.find(key);
    if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{0, start}).first;
    if (it->second.window != start) it->second = Bucket{0, start};
    count = ++it->second.count;
  }
  const int64_t remaining = cfg_.requests_per_window - count;
  return {count <= cfg_.requests_per_window, remaining < 0 ? 0 : remaining, reset};
}

size_t MemLimiter::buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::shared_ptr<MemLimiter> NewInMemoryLimiter(Config cfg, const base::Clock* clock) {
  return std::make_shared<MemLimiter>(cfg, clock);
}

std::string ClientIP(const httpserver::Request& req) {
  const std::string_view forwarded = req.headers.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    const size_t comma = forwarded.find(',');
    if (comma == std::string_view::npos || comma == 0) return std::string(base::TrimSpace(forwarded));
    return std::string(base::TrimSpace(forwarded.substr(0, comma)));
  }
  const std::string_view remote = req.remote_addr;
  if (remote.empty()) return {};
  const size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

KeyFunc TenantKey(std::function<std::string(const httpserver::Request&)> tenant) {
  return [tenant = std::move(tenant)](const httpserver::Request& req) {
    if (tenant) {
      if (std::string t = tenant(req); !t.empty()) return "tenant:" + t;
    }
    return "ip:" + ClientIP(req);
  };
}

httpserver::Middleware Middleware(KeyFunc key_of, std::shared_ptr<Limiter> limiter, const base::Clock* clock) {
  if (clock == nullptr) clock = &base::RealClock();
  return [key_of = std::move(key_of), limiter = std::move(limiter),
          clock](httpserver::Handler next) -> httpserver::Handler {
    return [key_of, limiter, clock, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      const std::string key = key_of(req);
      if (key.empty()) return next(req, res);
      const Decision d = limiter->Allow(base::Context(), key);
      if (d.remaining >= 0) {
        res.headers.Set("X-RateLimit-Remaining", std::to_string(d.remaining));
        if (!d.reset.IsZero()) res.headers.Set("X-RateLimit-Reset", std::to_string(d.reset.UnixSeconds()));
      }
      if (d.allowed) return next(req, res);
      const int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(d.reset.Sub(clock->Now())).count();
      res.headers.Set("Retry-After", std::to_string(wait < 1 ? 1 : wait));
      httpserver::WriteTextError(res, 429, "{\"error\":\"rate limit exceeded\"}");
    };
  };
}

}  // namespace orvel::ratelimit
