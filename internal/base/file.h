// Reading whole files.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/result.h"

namespace orvel::base {

// The operating system's text for an errno value, lower-case as error texts
// are ("no such file or directory").
std::string ErrnoText(int err);

// The whole content of a file. Errors read "open <path>: <cause>" or
// "read <path>: <cause>".
Result<std::string> ReadFile(const std::string& path);

// The whole content of a regular file of at most `max_bytes`, for files
// that someone else writes: anything else at the path (a FIFO, a device, a
// folder) is refused without blocking on it. Errors read "open <path>:
// <cause>", "read <path>: <cause>", "read <path>: not a regular file" or
// "read <path>: larger than <max_bytes> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

}  // namespace orvel::base
