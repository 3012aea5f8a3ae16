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

  // Back to a fresh 200 without headers or body.
  void Reset() {
    status = 200;
    headers.Clear();
    body.clear();
  }
};

// A handler fills the response; it runs on one of the server's I/O threads
// and should not wait long. An exception it throws becomes a 500.
using Handler = std::function<void(Request&, Response&)>;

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
