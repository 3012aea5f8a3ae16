// The answer a handler builds, and the handler and middleware types every
// HTTP part of the system is written against.
//
//   httpserver::Handler hello = [](httpserver::Request& req, httpserver::Response& res) {
//     res.headers.Set("Content-Type", "text/plain; charset=utf-8");
//     res.body = "hello " + std::string(req.QueryValue("name")) + "\n";
//   };
//
// The server adds "Content-Length" and "Date"; a handler sets the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/headers.h"
#include "internal/httpserver/request.h"

namespace orvel::httpserver {

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Work that completes this answer away from the threads that read
  // requests (see Handler); empty for an answer complete when the handler
  // returns.
  std::function<void(Response&)> deferred;
  // The deferred work mostly waits (for a write lock another program may
  // hold) rather than works, each wait ending by a bound counted from the
  // request's arrival: it runs on the server's `wait_workers`, apart from
  // the heavy answers, so that neither holds the other up.
  bool deferred_waits = false;

  // Back to a fresh 200 without headers, body or deferred work.
  void Reset() {
    status = 200;
    headers.Clear();
    body.clear();
    deferred = nullptr;
    deferred_waits = false;
  }
};

// A handler fills the response; it runs on one of the server's I/O threads,
// which read every connection's requests, and should not wait long. A
// handler whose answer is heavy to build (a large body read from a store)
// decides what it can at once and leaves the rest to `res.deferred`: the
// server then takes it out of the response and runs it on one of its
// workers, with the response as the handler left it, and sends the
// response as the work leaves it. The work
// must not refer to the request, which is gone by then. An exception thrown
// by the handler or the work becomes a 500.
using Handler = std::function<void(Request&, Response&)>;

// For middleware that looks at the complete answer after the handler:
// runs `fn` on the response at once when nothing is deferred, else right
// after the deferred work, on the worker.
void WhenComplete(Response& res, std::function<void(Response&)> fn);

// A middleware wraps a handler in another (checks before, headers after).
using Middleware = std::function<Handler(Handler)>;

// `h` wrapped by `chain`, the first middleware outermost.
Handler Chain(const std::vector<Middleware>& chain, Handler h);

// The plain-text error form: status, "Content-Type" "text/plain;
// charset=utf-8", "X-Content-Type-Options" "nosniff", no "Content-Length",
// and the text followed by a line feed. Other headers stay.
void WriteTextError(Response& res, int status, std::string_view text);

// The JSON error form: status, "Content-Type" "application/json" and
// {"error":"<text>"} followed by a line feed.
void WriteJSONError(Response& res, int status, std::string_view text);

// "Not Found" for 404; empty for a code without a standard text.
std::string_view StatusText(int status);

// A cookie to set. String() writes "name=value" and the attributes in the
// order Path, Domain, Max-Age, HttpOnly, Secure, SameSite.
struct SetCookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<int64_t> max_age;  // seconds
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kDefault;

  std::string String() const;
};

}  // namespace orvel::httpserver
