// The command line of orvel-desktop: three flags in the standard form
// (base::FlagSet).
//
//   -db string     SQLite database file path (default: the program-data folder)
//   -grpc string   gRPC listen address (default "127.0.0.1:9090")
//   -http string   HTTP listen address (default "127.0.0.1:3000")
#pragma once

#include <string>

#include "internal/base/env.h"
#include "internal/base/flags.h"
#include "internal/base/result.h"

namespace orvel::desktop {

struct DaemonOpts {
  std::string db_path;  // empty: DefaultDBPath()
  std::string http_addr = "127.0.0.1:3000";
  std::string grpc_addr = "127.0.0.1:9090";
};

// Defines the three flags on `flags`, writing into `opts` (whose values are
// the defaults the usage shows).
void AddFlags(base::FlagSet& flags, DaemonOpts& opts);

// "orvel.db" in the folder "Orvel Pellaris" under the program-data folder.
std::string DefaultDBPath(const base::EnvLookup& env = base::ProcessEnv());

// Fills in the default database path when none was given and makes the
// database file's folder (mode 0700 less the umask, parents included; an
// existing folder is fine). Error: "create db dir: %w".
base::Status PrepareDBPath(DaemonOpts& opts, const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::desktop
