#include "internal/config/config.h"

#include <cstdlib>

namespace orvel::config {

const EnvLookup& ProcessEnv() {
  static const EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return lookup;
}

std::string_view Environment() { return Environment(ProcessEnv()); }

std::string_view Environment(const EnvLookup& env) {
  if (auto v = env("ORVEL_ENV")) {
    const std::string mode = base::ToLower(base::TrimSpace(*v));
    if (mode == "prod" || mode == "production") return "production";
  }
  return "dev";
}

bool IsProduction() { return IsProduction(ProcessEnv()); }

bool IsProduction(const EnvLookup& env) { return Environment(env) == "production"; }

}  // namespace orvel::config
