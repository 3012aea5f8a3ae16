/*
 * Merges resource attributes from three sources into one sorted list: ParseKeyValueList splits
 * OTEL_RESOURCE_ATTRIBUTES into pairs, and MakeResource writes them, then OTEL_SERVICE_NAME, then
 * the caller's own attributes into one map, so a later source replaces an earlier one's key.
 */
#include "internal/telemetry/resource.h"

#include <map>

#include "internal/base/text.h"
#include "internal/httpserver/request.h"

namespace orvel::telemetry {

int ParseKeyValueList(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  int bad = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty pieces, as in "a=1,,b=2" or a trailing comma, are skipped and not counted as bad.
    if (base::TrimSpace(pair).empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view key = base::TrimSpace(pair.substr(0, eq));
    if (eq == std::string_view::npos || key.empty()) {
      ++bad;
      continue;
    }
    auto value = httpserver::PercentDecode(base::TrimSpace(pair.substr(eq + 1)), /*plus_is_space=*/false);
    if (!value.ok()) {
      ++bad;
      continue;
    }
    out.emplace_back(std::string(key), std::move(*value));
  }
  return bad;
}

Resource MakeResource(const base::EnvLookup& env, const Attributes& own, int* skipped) {
  std::map<std::string, Attribute::Value> merged;
  int bad = 0;
  if (auto raw = env("OTEL_RESOURCE_ATTRIBUTES")) {
    std::vector<std::pair<std::string, std::string>> pairs;
    bad = ParseKeyValueList(*raw, pairs);
    // A key repeated in the variable keeps its last value.
    for (auto& [key, value] : pairs) merged[key] = std::move(value);
  }
  // An empty OTEL_SERVICE_NAME leaves any service.name from the variable in place.
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) merged["service.name"] = *name;
  for (const Attribute& a : own) merged[a.key] = a.value;
  if (skipped != nullptr) *skipped = bad;
  Resource r;
  for (auto& [key, value] : merged) r.attributes.emplace_back(key, std::move(value));
  return r;
}

}  // namespace orvel::telemetry
