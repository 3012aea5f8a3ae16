// The daemon's health check: GET <base URL>/healthz, healthy when an answer
// arrives within the time-out and its status code is 2xx. Every failure
// (refused connection, time-out, broken answer, any other status) is simply
// "unhealthy".
//
//   shell::HttpHealthCheck check("http://127.0.0.1:3000");
//   bool up = check.Check(ctx);  // at most 2 s; at once when ctx is cancelled
#pragma once

#include <chrono>
#include <string>

#include "internal/base/context.h"
#include "internal/httpclient/client.h"

namespace orvel::shell {

class HealthCheck {
 public:
  virtual ~HealthCheck() = default;
  // True when the daemon is healthy. Returns false soon after `ctx` is
  // cancelled, so that a check in flight does not hold up the shell's end.
  virtual bool Check(const base::Context& ctx) = 0;
};

class HttpHealthCheck final : public HealthCheck {
 public:
  static constexpr std::chrono::seconds kTimeout{2};

  // `base_url` has no trailing slash.
  explicit HttpHealthCheck(std::string base_url) : url_(std::move(base_url) + "/healthz") {}

  bool Check(const base::Context& ctx) override {
    auto answer = client_.Get(url_, {}, ctx);
    return answer.ok() && answer->status >= 200 && answer->status <= 299;
  }

 private:
  const std::string url_;
  const httpclient::Client client_{{.timeout = kTimeout}};
};

}  // namespace orvel::shell
