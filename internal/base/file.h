// Reading whole files.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace orvel::base {

// The operating system's text for an errno value, lower-case as error texts
// are ("no such file or directory").
std::string ErrnoText(int err);

// The whole content of a file. Errors read "open <path>: <cause>" or
// "read <path>: <cause>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace orvel::base
