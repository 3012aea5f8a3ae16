// A small HTTP client on libcurl: one request at a time per call, bounded
// by an overall time-out, with optional TLS client settings.
//
//   httpclient::Client client({.timeout = std::chrono::seconds(10)});
//   auto res = client.Get("http://127.0.0.1:3000/healthz");
//   if (!res.ok()) return res.error();   // `Get "http://127.0.0.1:3000/healthz": <cause>`
//   if (res->status != 200) ...          // res->status_text: "503 Service Unavailable"
//
//   auto posted = client.Post(url, {{"Content-Type", "application/json"}, {"X-Agent-Secret", secret}}, body);
//
// Only http and https URLs are fetched; loopback addresses never go through
// a proxy. Redirects are followed (at most 10) unless `follow_redirects` is
// off; custom headers go along to the redirect's target, so turn it off for
// requests that carry a secret. A password in the URL never appears in an
// error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace orvel::httpclient {

// The cause of a request that ran out of time; compare with Is().
const base::Error& ErrTimeout();

struct TLSOptions {
  std::string ca_file;    // PEM bundle the server is verified against; empty: the system's
  std::string cert_file;  // PEM client certificate; empty: none
  std::string key_file;   // its PEM private key
  bool insecure_skip_verify = false;
};

struct Options {
  base::Duration timeout = std::chrono::seconds(10);  // the whole exchange; 0: none
  TLSOptions tls;
  size_t max_response_bytes = 8 << 20;  // a longer body fails the request
  bool follow_redirects = true;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found" (the standard text when the server sent none)
  std::vector<Header> headers;
  std::string body;

  // The first value of a header (names compared without regard to case).
  std::string_view Get(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Options options = {}) : options_(std::move(options)) {}

  // `ctx` ends the request early when it is cancelled.
  base::Result<Response> Do(const Request& request, const base::Context& ctx = base::Context()) const;
  base::Result<Response> Get(std::string_view url, std::vector<Header> headers = {},
                             const base::Context& ctx = base::Context()) const;
  base::Result<Response> Post(std::string_view url, std::vector<Header> headers, std::string body,
                              const base::Context& ctx = base::Context()) const;

 private:
  Options options_;
};

}  // namespace orvel::httpclient
