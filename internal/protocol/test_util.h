// Test helpers of the protocol adapters.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpserver/request.h"

namespace orvel::protocol::testing {

// A POST of `target` with the headers in order, as detection sees it.
inline httpserver::Request Head(const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
  auto req = httpserver::Request::Make("POST", target);
  if (!req.ok()) throw std::invalid_argument(req.error().message());
  for (const auto& [name, value] : headers) req->headers.Add(name, value);
  return std::move(*req);
}

}  // namespace orvel::protocol::testing
