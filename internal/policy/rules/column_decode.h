// Reading the JSON columns of a `rules` row, shared by the rule stores.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace orvel::rules {

// Decodes the JSON text of one column with `read`; a failure reads
// "<prefix>: decode <what> for <id>: <cause>".
template <typename T, typename F>
base::Status DecodeColumn(std::string_view text, std::string_view prefix, std::string_view what,
                          const std::string& id, F read, T& out) {
  auto fail = [&](const base::Error& e) {
    return base::Error::Wrap(e, std::string(prefix) + ": decode " + std::string(what) + " for " + id);
  };
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return fail(parsed.error());
  auto value = read(*parsed);
  if (!value.ok()) return fail(value.error());
  out = std::move(*value);
  return {};
}

// A JSON list of texts (null: none).
base::Result<std::vector<std::string>> ReadTags(const base::Json& j);

}  // namespace orvel::rules
