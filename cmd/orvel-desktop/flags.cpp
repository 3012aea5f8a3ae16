#include "cmd/orvel-desktop/flags.h"

#include <utility>

#include "internal/base/hostport.h"
#include "internal/base/text.h"
#include "internal/winservice/logfile.h"

namespace orvel::desktop {

void AddFlags(base::FlagSet& flags, DaemonOpts& opts) {
  flags.String("db", &opts.db_path, "SQLite database file path (default: OS-appropriate user data dir)");
  flags.String("http", &opts.http_addr, "HTTP listen address (Console + REST API)");
  flags.String("grpc", &opts.grpc_addr, "gRPC listen address for the Pellaris daemon to connect to");
}

base::Status CheckFlags(const DaemonOpts& opts, std::span<const std::string> rest) {
  // A word after the flags was once ignored, and the daemon started on the
  // default database when another was meant ("orvel-desktop other.db").
  if (!rest.empty()) {
    return base::Error::New("argument " + base::Quote(rest.front()) +
                            " is not a flag (the database is given with -db)");
  }
  // A path whose last part is a folder's ("data/", "data/.") has no file
  // name: its folder would be made before the database was found missing.
  const std::string_view db = opts.db_path;
  const std::string_view last = db.substr(db.rfind('/') + 1);
  if (!db.empty() && (last.empty() || last == "." || last == "..")) {
    return base::Error::New("-db " + base::Quote(db) + ": names a folder, not the database's file");
  }
  for (const auto& [flag, addr] : {std::pair{"-http", &opts.http_addr}, std::pair{"-grpc", &opts.grpc_addr}}) {
    if (auto hp = base::ParseHostPort(*addr); !hp.ok()) {
      return base::Error::Wrap(hp.error(), std::string(flag) + " " + base::Quote(*addr));
    }
  }
  return {};
}

std::string DefaultDBPath(const base::EnvLookup& env) { return winservice::DataFolder(env) + "/orvel.db"; }

}  // namespace orvel::desktop
