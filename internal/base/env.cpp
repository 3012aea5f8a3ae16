/*
 * Provides two EnvLookup implementations: one that calls getenv on every lookup, and one that
 * answers from a map captured by value.
 */
#include "internal/base/env.h"

#include <cstdlib>

namespace orvel::base {

const EnvLookup& ProcessEnv() {
  static const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not be NUL-terminated.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return lookup;
}

EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars) {
  // std::less<> lets find take the string_view directly, without building a string first.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace orvel::base
