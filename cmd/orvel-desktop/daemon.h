// The daemon: one SQLite database, every store and engine over it, the
// control plane served over HTTP (behind the front door) and gRPC, and the
// background workers; stopped in order with the database closed last.
//
//   base::Status st = desktop::RunDaemon(ctx, opts, {.logger = log});
//
// Start-up, in order: raise the soft limit of open files to the hard one
// (the gRPC listener's connection limit is drawn from it), read the HTTP
// settings (DesktopHTTPOptions, DesktopTrustedProxies), bind the HTTP
// listener and then the gRPC one (a second daemon on the same ports, or an
// address the daemon cannot listen on, ends it here, before it writes
// anything), make the data folder (MakeDataFolder), ask the system whether
// the database can be written (CheckDBWritable), take the database's
// instance lock (a second daemon on the same file with other ports ends
// here), check that the file is empty or an SQLite database (CheckDBFile),
// log "orvel-desktop: starting" (so a start refused so far says so in one
// line, having changed nothing), narrow the files' modes, open the database
// and check that SQLite can write it, migrate it, start the checkpointer
// that keeps its write-ahead log bounded, seed the default tenant, settle
// demo mode, build the stores and engines, build the control plane, start
// serving gRPC and HTTP, the background quick check of the file, the agent
// collector, the endpoint age-out worker and the heartbeat. Then it waits
// for the context to end or for the first result of a server task. A start
// refused before it serves takes away what it made (StartUndo): the
// folders, and a database file it made or found empty.
//
// A damaged file (SQLite reports it corrupt at start, in the quick check or
// later) is logged once at error level with the file's path; from then on
// nothing more is written to it and "/readyz" answers 503.
//
// Shutdown: the database's writers' line is ended (a request waiting to
// write fails at once), the HTTP server within 10 s, the gRPC server
// (graceful, forced after 30 s), then every worker is joined and the
// database closed. When
// the context ended the result is none ("orvel-desktop: shutdown complete"
// is logged); when a server ended the wait its result is returned.
#pragma once

#include "cmd/orvel-desktop/flags.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/controlplane/middleware.h"
#include "internal/httpserver/response.h"

namespace orvel::desktop {

struct DaemonDeps {
  base::Logger logger;                       // the daemon's lines (info and above)
  base::EnvLookup env = base::ProcessEnv();  // ORVEL_* variables, read once each
  controlplane::AccessLogSink access_log;    // the router's lines; empty: standard output
  httpserver::Handler console;               // everything outside the API; empty: 404
};

// `opts` holds the database's path (DefaultDBPath when none was given) and
// addresses that CheckFlags accepted.
//
// Errors: "orvel-desktop: ORVEL_HTTP_..." and "orvel-desktop:
// ORVEL_TRUSTED_PROXIES: ..." for a bad setting, "http listener: %w",
// "control-plane: gRPC listen <addr>: %w", "data folder <folder> cannot be
// made: %w", "database <path> cannot be written:
// <cause>", "database <path> is in use by another orvel-desktop", "database <path>
// cannot be locked: %w", "database <path> is not an SQLite database",
// "orvel-desktop: open sqlite: %w", "database <path> cannot be written: %w",
// "orvel-desktop: migrations: %w", "orvel-desktop: seed default tenant: %w",
// the rules engine's ("rules: ..."), the console's ("console: ..."), and the
// gRPC server's.
base::Status RunDaemon(const base::Context& ctx, const DaemonOpts& opts, const DaemonDeps& deps);

// The router behind the local identity: each request gets claims with
// subject "local", the role "admin" and no tenant.
httpserver::Handler WithLocalSubject(httpserver::Handler router);

}  // namespace orvel::desktop
