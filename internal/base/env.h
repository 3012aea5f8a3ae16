// Reading environment variables through a function, so that code whose
// behaviour an environment switch changes can be tested without touching the
// process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

// The value of an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read afresh at every call.
const EnvLookup& ProcessEnv();

// A fixed set of variables (for tests).
EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> vars);

}  // namespace orvel::base
