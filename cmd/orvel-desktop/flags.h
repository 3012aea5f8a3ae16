// The command line of orvel-desktop: three flags in the standard form
// (base::FlagSet).
//
//   -db string     SQLite database file path (default: the program-data folder)
//   -grpc string   gRPC listen address (default "127.0.0.1:9090")
//   -http string   HTTP listen address (default "127.0.0.1:3000")
#pragma once

#include <span>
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

// The command line's values, checked before anything is made or opened: no
// argument may follow the flags (`rest`, what the flag set left), the
// database's path names a file (not "data/", "data/." or "data/.."), and
// each listen address is "host:port" as base::ParseHostPort reads it (an
// empty host listens on every interface, port 0 takes a free one). Errors:
// "argument <quoted> is not a flag (the database is given with -db)",
// "-db <quoted path>: names a folder, not the database's file",
// "-http <quoted address>: <what is wrong>" (as base::ParseHostPort says it),
// the same for -grpc.
base::Status CheckFlags(const DaemonOpts& opts, std::span<const std::string> rest);

// "orvel.db" in the folder "Orvel Pellaris" under the program-data folder.
std::string DefaultDBPath(const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::desktop
