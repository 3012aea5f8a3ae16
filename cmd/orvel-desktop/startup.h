// The start-up steps of the daemon that stand on their own: the checks of
// the data folder and the database file, the default tenant, demo mode, the
// rules engine and the control plane's configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvel-desktop/private_files.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/httpserver/server.h"
#include "internal/policy/rules/engine.h"
#include "internal/policy/rules/store.h"
#include "internal/ratelimit/limiter.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::desktop {

inline constexpr std::string_view kVersion = "0.1.9-desktop";
inline constexpr std::string_view kDefaultTenantID = "00000000-0000-0000-0000-000000000001";

// Makes the folder that holds the database file (DBFolder), with every
// missing parent, mode 0700 less the umask; an existing folder is fine.
// Returns the folders it made, deepest first (none when the folder was
// there). When it cannot be made, the folders made on the way are removed
// again, so that a start that fails leaves nothing behind. Error: "data
// folder <folder> cannot be made: mkdir <the failing folder>: <cause>".
base::Result<std::vector<std::string>> MakeDataFolder(const std::string& db_path);

// Whether the database at `db_path` can be written, asked of the system
// before anything opens or makes it: the file, when it exists, and its
// folder, where SQLite makes the file and the -wal and -shm files beside it
// (looked at only when one of those is still to be made). A read-only file
// system, or a file or folder that the daemon's user may not write, is
// refused. Error: "database <db_path> cannot be written: <cause>" for the
// file, "... cannot be written: <folder>: <cause>" for the folder, the cause
// in the system's words ("read-only file system", "permission denied").
base::Status CheckDBWritable(const std::string& db_path);

// Whether the file open at `fd` (the instance lock's) can be the daemon's
// database, asked before anything changes it (its mode included): empty, as
// a file just made is (SQLite makes a new database in it), or beginning with
// SQLite's header. Error: "database <db_path> is not an SQLite database" for
// any other file (a text given with -db by mistake), "database <db_path>
// cannot be read: <cause>".
base::Status CheckDBFile(const std::string& db_path, int fd);

// What a start made, taken away again when the start is refused before the
// daemon serves, so that a start refused half-way (a full file system, say)
// leaves nothing behind: the folders MakeDataFolder made; the database file
// when the start made it, with the -wal, -shm and -journal files that were
// not beside it before; an empty database file given to the start is
// emptied again, its files beside it removed the same way; the files and
// the folder the start narrowed (NarrowDataFiles) get their modes back.
// Nothing else that was there before is touched. Removed when it goes,
// unless kept:
//
//   StartUndo folders;                              // goes after the lock is let go
//   folders.Folders(*MakeDataFolder(path));
//   auto lock = InstanceLock::Acquire(path);
//   StartUndo files;                                // goes while the lock is held, after the database closed
//   files.Database(path, lock->made(), lock->fd());
//   files.Modes(NarrowDataFiles(path, lock->fd(), log));
//   ...
//   folders.Keep(); files.Keep();                   // the daemon serves
class StartUndo {
 public:
  StartUndo() = default;
  ~StartUndo();
  StartUndo(const StartUndo&) = delete;
  StartUndo& operator=(const StartUndo&) = delete;

  void Folders(std::vector<std::string> made) { folders_ = std::move(made); }
  // `made`: the start made the file; `fd`: the file, open.
  void Database(const std::string& db_path, bool made, int fd);
  void Modes(std::vector<NarrowedMode> narrowed) { narrowed_ = std::move(narrowed); }
  void Keep() { keep_ = true; }

 private:
  std::vector<NarrowedMode> narrowed_;
  std::vector<std::string> folders_;  // deepest first
  std::vector<std::string> files_;
  std::string emptied_;  // the database file to empty again
  bool keep_ = false;
};

// Applies the migrations the file does not have yet. A file that has them
// all is only read: another program's write lock does not hold the start
// up. With a migration pending beside such a lock, the start says so in one
// line and waits for the lock up to `bound`, then fails with the last
// error ("database is locked").
base::Status MigrateAtStart(const base::Context& ctx, sqlite::Handle& db, base::Duration bound,
                            const base::Logger& log);

// Inserts the default tenant (name and slug "default") when it is missing.
// Errors: "query tenants: %w", "insert default tenant: %w".
base::Status SeedDefaultTenant(const base::Context& ctx, sqlite::Handle& db, const base::Logger& log);

// Demo mode as the daemon reads it: the stored setting demo.enabled, or the
// environment's ORVEL_DEMO_MODE when it is exactly "1".
struct DemoMode {
  bool persisted = false;
  bool env_forced = false;
  bool enabled() const { return persisted || env_forced; }
};
DemoMode ReadDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env);

// Demo mode at start: when it is off, the demo tenant's rows go (a failed
// wipe is a warning, and the start goes on).
void SettleDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env, const base::Logger& log);

// The rules engine over the database's rules and the YAML packs named by
// ORVEL_RULES_YAML_PATHS (split at every comma, nothing trimmed). Its error
// is the engine's own ("rules: ...").
base::Result<std::unique_ptr<rules::Engine>> BuildRulesEngine(const base::Context& ctx,
                                                              std::shared_ptr<rules::Store> store,
                                                              const base::EnvLookup& env, const base::Logger& log);

// The HTTP server's time-outs: 10 s for a request's headers, 15 s for a
// whole request with its body, 30 s to write an answer, 120 s for a
// kept-alive connection to wait for its next request. ORVEL_HTTP_READ_TIMEOUT,
// ORVEL_HTTP_WRITE_TIMEOUT and ORVEL_HTTP_IDLE_TIMEOUT replace the last three
// (a duration such as "15s" or "2m", above zero and at most 24 h).
// Error: "<variable>: <what is wrong>".
base::Result<httpserver::Options> DesktopHTTPOptions(const base::EnvLookup& env);

// The proxies whose "X-Forwarded-For" the rate limit believes:
// ORVEL_TRUSTED_PROXIES, IP addresses separated by commas; none when unset or
// empty, so each client is counted by its own address.
// Error: "ORVEL_TRUSTED_PROXIES: trusted proxy \"x\" is not an IP address".
base::Result<ratelimit::TrustedProxies> DesktopTrustedProxies(const base::EnvLookup& env);

// Raises the soft limit of open files to the hard one (on Linux no higher
// than fs.nr_open, the most the kernel allows): the usual soft limit of 1024
// is soon spent by a local program holding connections, and the database
// and both listeners draw on the same descriptors. Logs the figures at debug
// level ("orvel-desktop: open file limit" limit= hard= was=) and returns the
// limit in force, raised or not.
uint64_t RaiseOpenFileLimit(const base::Logger& log);

// The connections each listener may hold under an open file limit, so that
// a flood of either port starves neither the database nor the other port.
// Of the descriptors left after 256 for the database, the logs and gRPC's
// own, the HTTP server takes what it would hold (`http_most`, one
// descriptor each) but no more than leaves the gRPC listener its least; the
// gRPC listener then takes half of what is left (a connection handed to
// gRPC costs two: gRPC's and the listener's duplicate). Each holds at least
// 16; the gRPC listener at most 4096. What the gRPC listener leaves is for
// the HTTP server's connections waiting for a place, at most 8192.
struct ConnectionLimits {
  int http = 0;
  size_t grpc = 0;
  int http_waiting = 0;
};
ConnectionLimits ConnectionLimitsFor(uint64_t open_file_limit, int http_most);

// The control plane's configuration: the two listen addresses and the
// daemon's five allowed browser origins (controlplane::DesktopAllowedOrigins);
// everything else stays empty.
config::ControlPlaneConfig DesktopControlPlaneConfig(std::string_view http_addr, std::string_view grpc_addr);

}  // namespace orvel::desktop
