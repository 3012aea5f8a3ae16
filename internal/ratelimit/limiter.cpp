#include "internal/ratelimit/limiter.h"

#include <openssl/evp.h>

#include <optional>

#include <boost/asio/ip/address.hpp>

#include "internal/base/text.h"

namespace orvel::ratelimit {
namespace {

// The bucket of the keys past a window's `max_keys`; no request's key is
// empty (the middleware passes those through).
constexpr std::string_view kOverflowKey = "";

// The one client every loopback address counts as.
constexpr std::string_view kLoopbackClient = "127.0.0.1";

// A key as it is kept: short keys as they are, longer ones as "#" and
// their SHA-256 in hexadecimal (65 bytes).
std::string StoredKey(std::string_view key) {
  if (key.size() <= kMaxKeyBytes) return std::string(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// An IP address, written with or without brackets.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// An IPv4 address written in IPv6 ("::ffff:10.0.0.1", as a dual-stack
// listener reports an IPv4 peer) as the IPv4 address it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// An address in its normal text form, brackets removed and IPv4 written as
// IPv4 whichever way it came; empty when it is none.
std::string NormalAddress(std::string_view text) {
  const auto address = ParseAddress(text);
  return address ? Unmapped(*address).to_string() : std::string();
}

// The address a client is counted by: every loopback address (127.0.0.0/8,
// ::1, and those written as IPv4 in IPv6) is this machine, from which a
// local program may connect with any of them, so they are one client.
std::string CountedAddress(std::string address) {
  const auto parsed = ParseAddress(address);
  if (!parsed) return address;
  return Unmapped(*parsed).is_loopback() ? std::string(kLoopbackClient) : address;
}

// The remote address without its port.
std::string_view PeerAddress(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return remote;
  return remote.substr(0, colon);
}

}  // namespace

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
      std::erase_if(buckets_, [&](const auto& entry) {
        if (entry.second.window == start) return false;
        key_bytes_ -= entry.first.size();
        return true;
      });
      swept_ = start;
    }
    std::string stored = StoredKey(key);
    auto it = buckets_.find(stored);
    if (it == buckets_.end()) {
      if (buckets_.size() >= cfg_.max_keys) stored = kOverflowKey;
      it = buckets_.find(stored);
    }
    if (it == buckets_.end()) {
      key_bytes_ += stored.size();
      it = buckets_.emplace(std::move(stored), Bucket{0, start}).first;
    }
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

size_t MemLimiter::key_bytes() const {
  std::lock_guard lock(mu_);
  return key_bytes_;
}

std::shared_ptr<MemLimiter> NewInMemoryLimiter(Config cfg, const base::Clock* clock) {
  return std::make_shared<MemLimiter>(cfg, clock);
}

base::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& addresses) {
  TrustedProxies out;
  for (const std::string& entry : addresses) {
    std::string normal = NormalAddress(entry);
    if (normal.empty()) return base::Error::New("trusted proxy " + base::Quote(entry) + " is not an IP address");
    out.addresses_.push_back(std::move(normal));
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (addresses_.empty()) return false;
  const std::string normal = NormalAddress(address);
  if (normal.empty()) return false;
  for (const auto& a : addresses_) {
    if (a == normal) return true;
  }
  return false;
}

std::string ClientIP(const httpserver::Request& req, const TrustedProxies& proxies) {
  const std::string_view peer = PeerAddress(req.remote_addr);
  if (!proxies.Contains(peer)) return std::string(peer);
  // Each proxy appends the address it received from: from the right, the
  // first one no trusted proxy wrote is the client's.
  const std::vector<std::string_view> forwarded = req.headers.Values("X-Forwarded-For");
  for (auto field = forwarded.rbegin(); field != forwarded.rend(); ++field) {
    std::string_view rest = *field;
    while (!rest.empty()) {
      const size_t comma = rest.rfind(',');
      const std::string_view hop = base::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (!hop.empty() && !proxies.Contains(hop)) return std::string(hop);
    }
  }
  return std::string(peer);
}

KeyFunc TenantKey(std::function<std::string(const httpserver::Request&)> tenant, TrustedProxies proxies,
                  std::function<bool(const httpserver::Request&)> own_page) {
  return [tenant = std::move(tenant), proxies = std::move(proxies),
          own_page = std::move(own_page)](const httpserver::Request& req) {
    if (tenant) {
      if (std::string t = tenant(req); !t.empty()) return "tenant:" + t;
    }
    return (own_page && own_page(req) ? "page:" : "ip:") + CountedAddress(ClientIP(req, proxies));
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
