// The home folder of the user the process runs as, and the host name.
#pragma once

#include <string>

#include "internal/base/env.h"
#include "internal/base/result.h"

namespace orvel::base {

// $HOME when it is set and not empty, else the home folder the password
// database gives for the process's user. Error: "home folder unknown:
// $HOME is not set and the password database names none".
Result<std::string> UserHomeDir(const EnvLookup& env = ProcessEnv());

// The operating system's host name; empty when it cannot be read.
std::string HostName();

}  // namespace orvel::base
