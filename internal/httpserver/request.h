// One HTTP request as a handler sees it.
//
// The server fills every field; tests build requests with Request::Make.
// `values` carries what one step of a handler chain hands to the next
// (claims, route parameters, the request identifier), typed by a key:
//
//   inline constexpr httpserver::ValueKey<Claims> kClaims{"auth_claims"};
//   req.values.Set(kClaims, claims);
//   if (const Claims* c = req.values.Get(kClaims)) ...
#pragma once

#include <any>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpserver/headers.h"

namespace orvel::httpserver {

// A typed key of Values; compared by address, so define each key once.
template <typename T>
struct ValueKey {
  const char* name;
};

class Values {
 public:
  // Stores `value` under `key`, replacing an earlier one.
  template <typename T>
  void Set(const ValueKey<T>& key, T value) {
    for (auto& [k, v] : items_) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(&key, std::move(value));
  }
  // The value under `key`; null when none is stored.
  template <typename T>
  const T* Get(const ValueKey<T>& key) const {
    for (const auto& [k, v] : items_) {
      if (k == &key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }
  template <typename T>
  T* GetMutable(const ValueKey<T>& key) {
    for (auto& [k, v] : items_) {
      if (k == &key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }
  template <typename T>
  void Erase(const ValueKey<T>& key) {
    std::erase_if(items_, [&](const auto& item) { return item.first == &key; });
  }

 private:
  std::vector<std::pair<const void*, std::any>> items_;
};

// A decoded query parameter, in the order sent.
struct QueryParam {
  std::string name;
  std::string value;
};

class Request {
 public:
  // A request for `target` ("/path?query"), as a test or another handler
  // makes one; fails like SetTarget.
  static base::Result<Request> Make(std::string_view method, std::string_view target, std::string body = {});

  std::string method;     // as sent: compared exactly ("GET", never "get")
  std::string target;     // the request target as sent
  std::string raw_path;   // its path, still percent-encoded
  std::string path;       // the path decoded
  std::string raw_query;  // after "?", without it
  std::vector<QueryParam> query;
  Headers headers;
  std::string host;  // the Host header (or the authority of an absolute target)
  std::string body;
  std::string remote_addr;  // "127.0.0.1:54321", "[::1]:54321"
  bool tls = false;         // arrived over TLS
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  // When the request was made (the server makes it once it has read it
  // whole): where the bounds of its waits start, wherever it is handled.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  Values values;

  // Splits and decodes a request target: origin form ("/a/b?x=1"), absolute
  // form ("http://host/a") or "*". Fails with "invalid request target" or
  // "invalid URL escape %q".
  base::Status SetTarget(std::string_view target);

  // The first value of the query parameter `name`; absent when not sent.
  std::optional<std::string_view> Query(std::string_view name) const;
  // The first value of the query parameter `name`, empty when not sent.
  std::string_view QueryValue(std::string_view name) const { return Query(name).value_or(""); }
  // The value of the first cookie named `name` that is well formed.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// Decodes "%XX" escapes; with `plus_is_space` also "+" (query form).
base::Result<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Query parameters of a raw query: pairs split at "&"; a pair holding ";"
// or a bad escape is skipped.
std::vector<QueryParam> ParseQuery(std::string_view raw_query);

}  // namespace orvel::httpserver
