/*
 * Decides the deployment mode from ORVEL_ENV. The forms without an argument read the process
 * environment, and the others take any lookup, as the tests do.
 */
#include "internal/config/config.h"

namespace orvel::config {

std::string_view Environment() { return Environment(ProcessEnv()); }

std::string_view Environment(const EnvLookup& env) {
  if (auto v = env("ORVEL_ENV")) {
    // Trimming before lower-casing lets padded or upper-case spellings such as " PROD " match. Any
    // other text, an empty value or an unset variable falls through to "dev".
    const std::string mode = base::ToLower(base::TrimSpace(*v));
    if (mode == "prod" || mode == "production") return "production";
  }
  return "dev";
}

bool IsProduction() { return IsProduction(ProcessEnv()); }

bool IsProduction(const EnvLookup& env) { return Environment(env) == "production"; }

}  // namespace orvel::config
