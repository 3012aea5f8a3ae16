#include "cmd/orvel-desktop/flags.h"

#include "cmd/orvel-desktop/private_files.h"
#include "internal/winservice/logfile.h"

namespace orvel::desktop {

void AddFlags(base::FlagSet& flags, DaemonOpts& opts) {
  flags.String("db", &opts.db_path, "SQLite database file path (default: OS-appropriate user data dir)");
  flags.String("http", &opts.http_addr, "HTTP listen address (Console + REST API)");
  flags.String("grpc", &opts.grpc_addr, "gRPC listen address for the Pellaris daemon to connect to");
}

std::string DefaultDBPath(const base::EnvLookup& env) { return winservice::DataFolder(env) + "/orvel.db"; }

base::Status PrepareDBPath(DaemonOpts& opts, const base::EnvLookup& env) {
  if (opts.db_path.empty()) opts.db_path = DefaultDBPath(env);
  if (auto st = winservice::MakeDirAll(DBFolder(opts.db_path), 0700); !st.ok()) {
    return base::Error::Wrap(st.error(), "create db dir");
  }
  return {};
}

}  // namespace orvel::desktop
