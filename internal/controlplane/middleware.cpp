/*
 * Builds the control plane's HTTP middleware as functions that wrap one handler in another. Each
 * step either runs its check or setup and then calls next, or answers by itself. RequestID stores
 * an identifier in the request's values, and later steps read it back through RequestIDOf. Recover
 * reads that identifier before it calls next, so RequestID must wrap Recover for the identifier to
 * show in Recover's log; AccessLog reads it only after next returns. AccessLog, Recover and
 * OffIOThreads each deal with answers that finish later, through httpserver::WhenComplete and
 * res.deferred.
 */
#include "internal/controlplane/middleware.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include "internal/auth/claims.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/controlplane/helpers.h"
#include "internal/redact/mask.h"

namespace orvel::controlplane {
namespace {

// Key under which the identifier is kept in req.values; RequestID writes it and RequestIDOf reads
// it, so both must use this one key.
constexpr httpserver::ValueKey<std::string> kRequestID{"request_id"};
constexpr size_t kMaxRequestID = 128;

// Accepts only 1 to 128 bytes of ASCII letters, digits and "-", "_", ".", ":". A sent identifier
// therefore cannot carry a space, a quote or a line feed into a log line. Bytes of "é" fall
// outside every range whether char is signed or not, so such an identifier is replaced by a made
// one.
bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestID) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Each of ten random bytes picks kAlphabet[b % 62]; for example byte 65 gives 65 % 62 = 3, which
// is 'D'. Made identifiers therefore match [A-Za-z0-9]{10} before the dash. The prefix is drawn
// once per RequestID() call.
std::string RandomPrefix() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[10];
  base::RandomBytes(bytes, sizeof bytes);
  std::string out;
  for (uint8_t b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

// localtime_r fills a tm owned by the caller, so request threads logging at once do not share one
// buffer. The 20-character "YYYY/MM/DD HH:MM:SS " fits in 32 bytes, and its trailing space
// separates it from the line. If strftime runs out of room it returns 0, which gives an empty
// prefix.
std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

// Only surrounding white space is removed. Case and a trailing "/" still make a different origin,
// as the CORS test checks.
std::string TrimmedOrigin(std::string_view o) { return std::string(base::TrimSpace(o)); }

// The escaped form of a text without the surrounding quotes.
std::string Unquoted(std::string_view s) {
  // Drops the first and last characters, the two quotes, so remote_addr is written escaped but
  // without quotes.
  const std::string q = base::Quote(s);
  return q.substr(1, q.size() - 2);
}

// Runs `fn`; an exception it throws is logged and makes `res` a bare 500.
void Guarded(const base::Logger& logger, const std::function<void()>& fn, httpserver::Response& res,
             std::string_view request_id, std::string_view path) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Reached only through a catch, because success returned inside the try. Reset discards what the
  // handler had already put on res, such as the test's X-Half header, so no half-built answer goes
  // out with the 500.
  logger.Error("control-plane: panic recovered",
               {{"error", what}, {"request_id", std::string(request_id)}, {"path", std::string(path)}});
  res.Reset();
  res.status = 500;
}

}  // namespace

std::string_view RequestIDOf(const httpserver::Request& req) {
  const std::string* id = req.values.Get(kRequestID);
  return id != nullptr ? std::string_view(*id) : std::string_view();
}

// One Counter is shared by every handler this middleware wraps and by all their requests, so
// numbering is per RequestID() call. The count is atomic so that two threads never draw the same
// number.
httpserver::Middleware RequestID() {
  struct Counter {
    std::string prefix = RandomPrefix();
    std::atomic<uint64_t> next{0};
  };
  auto counter = std::make_shared<Counter>();
  return [counter](httpserver::Handler next) -> httpserver::Handler {
    return [counter, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      const std::string_view sent = req.headers.Get("X-Request-Id");
      std::string id;
      if (ValidRequestID(sent)) {
        id.assign(sent);
      } else {
        char num[24];
        // Pre-increment, so the first made identifier ends in 000001. %06llu pads to six digits
        // and simply grows past 999999, so 1000000 prints as seven digits.
        std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(++counter->next));
        id = counter->prefix + "-" + num;
      }
      // Set before next, so every inner step sees this identifier through RequestIDOf.
      req.values.Set(kRequestID, std::move(id));
      next(req, res);
    };
  };
}

AccessLogSink StdoutAccessLog() {
  return [](std::string_view line) {
    const std::string out = LocalTimestamp() + std::string(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Flushed after each line so that each one appears at once even when stdout is a pipe.
    std::fflush(stdout);
  };
}

httpserver::Middleware AccessLog(AccessLogSink sink) {
  return [sink = std::move(sink)](httpserver::Handler next) -> httpserver::Handler {
    return [sink, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      // Taken before next so the time includes the handler. steady_clock is monotonic, so a change
      // of the wall clock cannot skew the duration.
      const auto start = std::chrono::steady_clock::now();
      next(req, res);
      const std::string scheme = req.tls ? "https" : "http";
      // A secret passed in the query ("?token=...") is not written down.
      const std::string target = req.raw_path + (req.raw_query.empty() ? "" : "?" + redact::MaskQuery(req.raw_query));
      const std::string request =
          req.method + " " + scheme + "://" + req.host + target + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
      // Quote escapes the whole request text, so a raw line feed in the host or path appears as \n
      // and each request stays one line.
      std::string head =
          "[" + std::string(RequestIDOf(req)) + "] " + base::Quote(request) + " from " + Unquoted(req.remote_addr);
      // An answer completed off the request threads is written down then.
      httpserver::WhenComplete(res, [sink, head = std::move(head), start](httpserver::Response& done) {
        // Runs when the answer completes, so the status, the byte size of the body and the time
        // all include any deferred work.
        const auto took = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
        sink(head + " - " + std::to_string(done.status) + " " + std::to_string(done.body.size()) + "B in " +
             base::FormatDuration(took));
      });
    };
  };
}

httpserver::Middleware Recover(base::Logger logger) {
  return [logger = std::move(logger)](httpserver::Handler next) -> httpserver::Handler {
    return [logger, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      // The identifier and the path are read here, as arguments, before next runs.
      Guarded(logger, [&] { next(req, res); }, res, RequestIDOf(req), req.path);
      // The work of an answer completed off the request threads likewise.
      if (res.deferred) {
        // The deferred work is replaced by a copy wrapped in Guarded. The id and path are copied
        // into it because the request may be gone when the work runs. An empty res.deferred is
        // left empty.
        res.deferred = [logger, work = std::move(res.deferred), id = std::string(RequestIDOf(req)),
                        path = req.path](httpserver::Response& r) { Guarded(logger, [&] { work(r); }, r, id, path); };
      }
    };
  };
}

httpserver::Handler OffIOThreads(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
    // A copy: the steps before this one still read the request when it
    // returns.
    res.deferred_waits = true;
    res.deferred = [next, req](httpserver::Response& r) mutable {
      // Work that next deferred in turn runs at once on this thread. It runs in a loop because
      // that work may defer more. std::exchange empties r.deferred before each call, so the loop
      // ends when nothing new is set, and the server finds nothing left over.
      next(req, r);
      while (r.deferred) std::exchange(r.deferred, nullptr)(r);
    };
  };
}

httpserver::Middleware WritesOffIOThreads() {
  return [](httpserver::Handler next) -> httpserver::Handler {
    // OffIOThreads(next) is built once per wrapped handler, not once per request. Both it and the
    // plain next are kept, so reads go straight through.
    return [off = OffIOThreads(next), next](httpserver::Request& req, httpserver::Response& res) {
      // The comparison is case-sensitive, so a lower-case "get" counts as a write and is deferred.
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return next(req, res);
      off(req, res);
    };
  };
}

httpserver::Middleware CORS(std::span<const std::string> allowed_origins) {
  // std::less<> lets count look up the string_view origin without building a string.
  auto allowed = std::make_shared<std::set<std::string, std::less<>>>();
  bool wildcard = false;
  for (const auto& o : allowed_origins) {
    std::string t = TrimmedOrigin(o);
    if (t.empty()) continue;
    // "*" goes into the set as well, but the handler checks the flag first.
    if (t == "*") wildcard = true;
    allowed->insert(std::move(t));
  }
  return [allowed, wildcard](httpserver::Handler next) -> httpserver::Handler {
    return [allowed, wildcard, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      const std::string_view origin = req.headers.Get("Origin");
      if (!origin.empty()) {
        // With the wildcard, the answer is "*" without credentials even for origins also listed by
        // name. A listed origin is echoed back, with Vary: Origin and credentials allowed.
        if (wildcard) {
          res.headers.Set("Access-Control-Allow-Origin", "*");
        } else if (allowed->count(origin) != 0) {
          res.headers.Set("Access-Control-Allow-Origin", origin);
          res.headers.Set("Vary", "Origin");
          res.headers.Set("Access-Control-Allow-Credentials", "true");
        }
        // The methods and headers lists are sent for every request that has an Origin, whether
        // that origin is allowed or not.
        res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
        res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-CSRF-Token");
      }
      // Every OPTIONS request ends here with 204 and an empty body, whatever its origin, without
      // reaching next.
      if (req.method == "OPTIONS") {
        res.status = 204;
        res.body.clear();
        return;
      }
      next(req, res);
    };
  };
}

void EnsureCSRFCookie(const httpserver::Request& req, httpserver::Response& res) {
  // Only a missing cookie causes a new one. A present cookie is left alone, even the empty value
  // "orvel_csrf=".
  if (req.Cookie("orvel_csrf")) return;
  uint8_t bytes[32];
  base::RandomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // High nibble first: byte 0xA7 becomes "a" then "7", so 32 bytes make 64 hex digits.
  for (uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  // Secure is set over TLS or when X-Forwarded-Proto says https, compared without regard to case,
  // so "HTTPS" counts.
  httpserver::SetCookie cookie{
      .name = "orvel_csrf",
      .value = std::move(token),
      .path = "/",
      .secure = req.tls || httpserver::EqualFoldASCII(req.headers.Get("X-Forwarded-Proto"), "https"),
      .same_site = httpserver::SetCookie::SameSite::kLax};
  res.headers.Add("Set-Cookie", cookie.String());
}

httpserver::Middleware CSRF(bool authorization_proves_identity) {
  return [authorization_proves_identity](httpserver::Handler next) -> httpserver::Handler {
    return
        [authorization_proves_identity, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
          // Reads get the cookie here and pass without a token. Every other method, including
          // unknown or lower-case ones, goes on to the token checks.
          if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
            EnsureCSRFCookie(req, res);
            return next(req, res);
          }
          const std::string_view header = req.headers.Get("X-CSRF-Token");
          // The header is required before the Authorization shortcut is considered, so an
          // authorized request without it is still refused.
          if (header.empty()) return WriteJSONError(res, 403, "missing X-CSRF-Token header");
          // Without an authenticator an Authorization header proves nothing,
          // so it cannot stand in for the cookie.
          if (authorization_proves_identity && !req.headers.Get("Authorization").empty()) return next(req, res);
          const auto cookie = req.Cookie("orvel_csrf");
          // An absent or empty cookie is refused whatever the header holds. Otherwise the header
          // and the cookie must be equal byte for byte.
          if (!cookie || cookie->empty() || *cookie != header) return WriteJSONError(res, 403, "CSRF token mismatch");
          next(req, res);
        };
  };
}

httpserver::Middleware TenantScope() {
  return [](httpserver::Handler next) -> httpserver::Handler {
    return [next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      // With no claims, or with claims naming no tenant, every tenant_id passes. A non-empty value
      // that differs byte for byte is refused, so a tenant ending in "a" and one ending in "A"
      // differ.
      const auth::Claims* claims = auth::ClaimsFromRequest(req);
      if (claims != nullptr && !claims->tenant_id.empty()) {
        const std::string_view requested = req.QueryValue("tenant_id");
        if (!requested.empty() && requested != claims->tenant_id) {
          return WriteJSONError(res, 403, "tenant scope mismatch");
        }
      }
      next(req, res);
    };
  };
}

bool IsLocalHost(std::string_view host) {
  std::string_view name = host;
  // For the bracketed form, the text between the brackets must parse as an IPv6 address, and
  // anything after "]" must begin with ":".
  if (!name.empty() && name.front() == '[') {
    // "[::1]" or "[::1]:3000"
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    const std::string inner(name.substr(1, close - 1));
    in6_addr a6;
    return inet_pton(AF_INET6, inner.c_str(), &a6) == 1;
  }
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  // "localhost" is matched only as the whole name, in any case. "localhost." and
  // "localhost.evil.example" fall through and then fail inet_pton.
  if (httpserver::EqualFoldASCII(name, "localhost")) return true;
  const std::string text(name);
  in_addr a4;
  return inet_pton(AF_INET, text.c_str(), &a4) == 1;
}

httpserver::Handler LocalHostOnly(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
    // An empty Host also fails IsLocalHost and is refused.
    if (!IsLocalHost(req.host)) return WriteJSONError(res, 403, "host not allowed");
    next(req, res);
  };
}

httpserver::Middleware SameOrAllowedOrigin(std::span<const std::string> allowed_origins) {
  // Unlike in CORS, "*" is only an entry in the set, matched by the count("*") check below.
  auto allowed = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& o : allowed_origins) {
    if (std::string t = TrimmedOrigin(o); !t.empty()) allowed->insert(std::move(t));
  }
  return [allowed](httpserver::Handler next) -> httpserver::Handler {
    return [allowed, next = std::move(next)](httpserver::Request& req, httpserver::Response& res) {
      const std::string_view origin = req.headers.Get("Origin");
      if (!origin.empty()) {
        if (origin != OwnOrigin(req) && allowed->count(origin) == 0 && allowed->count("*") == 0) {
          return WriteJSONError(res, 403, "origin not allowed");
        }
      } else if (const std::string_view site = req.headers.Get("Sec-Fetch-Site");
                 site == "cross-site" || site == "same-site") {
        // A page of another site (or of another port of this host) that
        // sent no Origin: an image, a script or a no-cors fetch.
        return WriteJSONError(res, 403, "origin not allowed");
      }
      next(req, res);
    };
  };
}

// The Host is used as sent, port included, so an Origin must match it byte for byte.
std::string OwnOrigin(const httpserver::Request& req) { return (req.tls ? "https://" : "http://") + req.host; }

bool FromOwnPage(const httpserver::Request& req) {
  // Compared case-sensitively, so "Same-Origin" does not count.
  if (req.headers.Get("Sec-Fetch-Site") != "same-origin") return false;
  // The cookie's presence, never its value: a client could send a new one
  // with each request.
  if (const auto cookie = req.Cookie("orvel_csrf"); !cookie || cookie->empty()) return false;
  const std::string_view origin = req.headers.Get("Origin");
  // An Origin, if present, must be the daemon's own; an allowed foreign origin does not qualify.
  return origin.empty() || origin == OwnOrigin(req);
}

}  // namespace orvel::controlplane
