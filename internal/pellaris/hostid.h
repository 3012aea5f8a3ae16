// The host identifier file: a stable identity of this machine in the
// process reports, kept in "<home>/.config/orvel-pellaris/host.json" as
// {"host_id":"<uuid>"}.
//
//   auto id = pellaris::ResolveOrPersistHostID();
//   if (!id.ok()) logger.Warn("...", {{"error", id.error()}});  // "user home: ...", "mkdir ...", "write ..."
#pragma once

#include <string>

#include "internal/base/env.h"
#include "internal/base/result.h"

namespace orvel::pellaris {

// "<home>/.config/orvel-pellaris/host.json".
std::string HostIDFile(const std::string& home);

// The `host_id` of the file when it is a JSON object whose host_id is a
// non-empty text (any text: its form is not checked); a file the user owns
// that others may read is narrowed to mode 0600 (owner's bits kept).
// Otherwise (no file,
// unreadable, not JSON, no or empty host_id) writes a new version 4 UUID
// and returns it: the folder is made with mode 0700 (parents too), the file
// with 0600, written to a temporary file and renamed over the old one so a
// crash never leaves it empty. Errors: "user home: %w", "mkdir %s: %w" (the
// folder that could not be made), "write %s: %w" (the file's path).
base::Result<std::string> ResolveOrPersistHostID(const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::pellaris
