// The control plane's HTTP middleware: the router-wide steps (request
// identifier, access log, panic recovery, CORS), the guards of the
// "/api/v1" chain (CSRF, tenant scope) and the two guards of the daemon's
// own making (the Host check against DNS rebinding and the Origin check of
// the state-changing top-level routes).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/httpserver/response.h"

namespace orvel::controlplane {

// ---- request identifier and access log ----

// The request's identifier; empty before RequestID ran.
std::string_view RequestIDOf(const httpserver::Request& req);

// Takes the client's "X-Request-Id" when it is 1 to 128 characters of
// letters, digits, "-", "_", "." and ":"; otherwise makes one
// ("<random prefix>-000001", counting up).
httpserver::Middleware RequestID();

// Receives one finished access-log line (without a line feed).
using AccessLogSink = std::function<void(std::string_view line)>;
// Writes each line to standard output after the local date and time
// ("2006/01/02 15:04:05 ").
AccessLogSink StdoutAccessLog();

// One line per request:
//   [<id>] "GET http://127.0.0.1:3000/healthz HTTP/1.1" from 127.0.0.1:5555 - 200 50B in 1.2ms
// The request's own texts are written in their quoted, escaped form; the
// values of query parameters named as secrets ("token", "api_key", ...)
// as "[REDACTED]" (redact::MaskQuery).
httpserver::Middleware AccessLog(AccessLogSink sink);

// An exception from the handler is logged and answered 500; the server
// keeps serving.
httpserver::Middleware Recover(base::Logger logger);

// ---- requests that may write ----

// `next` run off the threads that read requests, as deferred work that
// waits (httpserver::Response::deferred_waits), with a copy of the request:
// a write that waits there for another program's write lock holds up no
// read, "/healthz" or console page meanwhile, and its wait is bounded from
// the request's arrival (Server::WriteContext), however long it waited for
// a thread. Work that `next` defers in turn runs right after it, on the
// same thread. For a route that reads and may write (an overdue approval
// marked expired as it is read).
httpserver::Handler OffIOThreads(httpserver::Handler next);

// OffIOThreads for every request but GET, HEAD and OPTIONS, the methods
// that change something; last in a chain of guards, so that what they
// refuse is answered at once.
httpserver::Middleware WritesOffIOThreads();

// ---- browser guards ----

// Answers cross-origin questions for `allowed_origins` (entries trimmed,
// empty ones dropped, "*" allows every origin without credentials), and
// answers every "OPTIONS" request 204 at once.
httpserver::Middleware CORS(std::span<const std::string> allowed_origins);

// The double-submit cookie "orvel_csrf": GET, HEAD and OPTIONS get the
// cookie when they have none; other methods need "X-CSRF-Token" equal to
// the cookie (403 "missing X-CSRF-Token header" or "CSRF token mismatch").
// Only when `authorization_proves_identity` (an enabled authenticator)
// does a request with an "Authorization" header skip the cookie comparison.
httpserver::Middleware CSRF(bool authorization_proves_identity);

// Issues the cookie "orvel_csrf" (64 lower-case hex digits, Path "/",
// SameSite Lax, Secure over TLS or behind "X-Forwarded-Proto: https") when
// the request has none.
void EnsureCSRFCookie(const httpserver::Request& req, httpserver::Response& res);

// A request whose claims name a tenant and whose query's "tenant_id" names
// another is answered 403 {"error":"tenant scope mismatch"}.
httpserver::Middleware TenantScope();

// True when a Host header names an IP address literal or "localhost", with
// or without a port.
bool IsLocalHost(std::string_view host);

// Refuses with 403 {"error":"host not allowed"} every request whose Host
// names anything else, so a page on a rebound name cannot read answers.
httpserver::Handler LocalHostOnly(httpserver::Handler next);

// For the state-changing top-level routes, and first in the "/api/v1"
// chain (so that a foreign page's requests are not counted against the
// rate limit): a request whose Origin is neither the daemon's own nor
// allowed is answered 403 {"error":"origin not allowed"}, and so is one
// without Origin that the browser marks as sent by a page of another site
// ("Sec-Fetch-Site: cross-site" or "same-site": an image, a script, a
// no-cors fetch, which a page may send anywhere but never read). Other
// requests without Origin (programs, the address bar) pass.
httpserver::Middleware SameOrAllowedOrigin(std::span<const std::string> allowed_origins);

// The daemon's own origin as a browser writes it: "http://" or "https://"
// and the Host.
std::string OwnOrigin(const httpserver::Request& req);

// A request that the browser says a page of the daemon's own origin sent
// (the console): "Sec-Fetch-Site: same-origin", a header no page's script
// can set or change, no Origin but the daemon's own, and the console's
// cookie "orvel_csrf" (present and not empty; its value is not looked at).
// The rate limit counts these apart from the client's other requests, so
// that a local program running wild cannot shut the console out. A program
// can write both on purpose; it then shares the console's budget and gains
// no more than a second one beside its own.
bool FromOwnPage(const httpserver::Request& req);

}  // namespace orvel::controlplane
