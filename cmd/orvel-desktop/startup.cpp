/*
 * Carries out the daemon's start-up steps that stand alone. MakeDataFolder and StartUndo::Database
 * record what a start creates: the folders, the database file and the side files that were absent
 * before. StartUndo's destructor removes those files and folders, empties a database that was
 * given empty, and restores narrowed modes, unless Keep was called. The remaining functions each
 * take the database handle or an environment lookup: they run migrations, add the default tenant,
 * clear demo rows, read the rules, HTTP time-out and proxy settings, and size the open-file and
 * connection limits.
 */
#include "cmd/orvel-desktop/startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/orvel-desktop/private_files.h"
#include "internal/base/file.h"

#include "internal/base/text.h"
#include "internal/controlplane/server.h"
#include "internal/demo/runner.h"
#include "internal/demo/scenario.h"
#include "internal/desktopsettings/settings.h"
#include "internal/storage/sqlite/migrate.h"
#include "internal/winservice/logfile.h"

namespace orvel::desktop {

// Example: for folder "/a/b/c" where only "/a" exists, the walk collects "/a/b/c" and "/a/b" and
// stops at "/a". mkdir then runs shallowest first, and made ends as ["/a/b/c", "/a/b"], deepest
// first.
base::Result<std::vector<std::string>> MakeDataFolder(const std::string& db_path) {
  const std::string folder = DBFolder(db_path);
  // The folders still to be made, deepest first.
  std::vector<std::string> missing;
  for (std::string p = folder;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  // Only a folder mkdir made here is the start's: one missing above may be
  // there by another name ("new/../old"), or made meanwhile by another.
  std::vector<std::string> made;
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    if (::mkdir(p->c_str(), 0700) == 0) {
      // Inserting at the front keeps made deepest first, so removal later empties each child
      // before its parent.
      made.insert(made.begin(), *p);
    } else if (errno != EEXIST) {
      break;  // MakeDirAll says why
    }
  }
  // Called whether or not the loop succeeded: it confirms the folder is there and, on failure,
  // supplies the error naming the folder that failed.
  auto all = winservice::MakeDirAll(folder, 0700);
  if (all.ok()) return made;
  // Those made on the way are empty; rmdir removes nothing else.
  for (const std::string& p : made) (void)::rmdir(p.c_str());
  return base::Error::Wrap(all.error(), "data folder " + folder + " cannot be made");
}

base::Status CheckDBWritable(const std::string& db_path) {
  const auto cannot = [&](const std::string& cause) {
    return base::Error::New("database " + db_path + " cannot be written: " + cause);
  };
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  // AT_EACCESS checks with the effective IDs. When the file is writable and both -wal and -shm
  // exist, the folder is not needed. ENOENT leads to the folder check; any other errno is refused.
  if (::faccessat(AT_FDCWD, db_path.c_str(), W_OK, AT_EACCESS) == 0) {
    if (exists(db_path + "-wal") && exists(db_path + "-shm")) return {};
  } else if (errno != ENOENT) {
    return cannot(base::ErrnoText(errno));
  }
  const std::string folder = DBFolder(db_path);
  // Reached when the file or one of its side files is still to be created, which needs write and
  // search rights on the folder.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return cannot(folder + ": " + base::ErrnoText(errno));
  }
  return {};
}

base::Status CheckDBFile(const std::string& db_path, int fd) {
  // What every SQLite database file begins with.
  static constexpr std::string_view kHeader("SQLite format 3\0", 16);
  char head[16];
  ssize_t n;
  do {
    // pread at offset 0 leaves the descriptor's offset unchanged. A read cut short by a signal is
    // retried.
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Error::New("database " + db_path + " cannot be read: " + base::ErrnoText(errno));
  // An empty file is accepted. A read of 1 to 15 bytes cannot equal the 16-byte header, so it is
  // refused as not a database.
  if (n == 0 || std::string_view(head, static_cast<size_t>(n)) == kHeader) return {};
  return base::Error::New("database " + db_path + " is not an SQLite database");
}

void StartUndo::Database(const std::string& db_path, bool made, int fd) {
  struct stat st {};
  // Only an existing regular file of size zero counts as given empty. If fstat fails, or the file
  // was neither made nor empty, nothing is recorded.
  const bool empty = !made && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  if (!made && !empty) return;
  if (made) files_.push_back(db_path);
  if (empty) emptied_ = db_path;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = db_path + suffix;
    struct stat beside {};
    // A side file is listed only when lstat finds nothing at its path, so side files that were
    // already there survive the undo.
    if (::lstat(path.c_str(), &beside) != 0 && errno == ENOENT) files_.push_back(path);
  }
}

StartUndo::~StartUndo() {
  if (keep_) return;
  // Modes come back first; files are then unlinked and the emptied file truncated. Folders go
  // last, so rmdir finds them empty.
  RestoreModes(narrowed_);
  for (const std::string& path : files_) (void)::unlink(path.c_str());
  if (!emptied_.empty()) (void)::truncate(emptied_.c_str(), 0);
  // Those made on the way are empty now; rmdir removes nothing else.
  for (const std::string& folder : folders_) (void)::rmdir(folder.c_str());
}

base::Status MigrateAtStart(const base::Context& ctx, sqlite::Handle& db, base::Duration bound,
                            const base::Logger& log) {
  const auto until = std::chrono::steady_clock::now() + bound;
  auto status = sqlite::ReadMigrationStatus(ctx, db, sqlite::EmbeddedMigrations());
  // An unreadable migration status counts as pending, so the lock check still runs.
  const bool pending =
      !status.ok() || std::any_of(status->begin(), status->end(), [](const auto& m) { return !m.applied; });
  bool said = false;
  // said keeps the warning to one line. It is printed before the first try when the write lock is
  // already held, or after the first locked failure.
  auto say = [&] {
    if (said) return;
    said = true;
    log.Warn("orvel-desktop: a migration is pending and another program holds the database's write lock; waiting "
             "for it",
             {{"wait_seconds", std::chrono::duration_cast<std::chrono::seconds>(bound).count()}});
  };
  if (pending) {
    if (auto free = db.WriteLockFree(ctx); free.ok() && !*free) say();
  }
  for (;;) {
    // Each try waits at the lock one busy timeout at most (asleep).
    base::Status st = sqlite::Run(ctx, db, sqlite::kDirectionUp);
    // Only a locked error is retried. Any other error, success, a cancelled context or the passing
    // of bound returns the last status.
    if (st.ok() || !st.error().Is(sqlite::ErrLocked()) || ctx.Done() ||
        std::chrono::steady_clock::now() >= until) {
      return st;
    }
    say();
  }
}

base::Status SeedDefaultTenant(const base::Context& ctx, sqlite::Handle& db, const base::Logger& log) {
  auto row = db.QueryRow(ctx, "SELECT id FROM tenants WHERE id = ?", kDefaultTenantID);
  if (row.ok()) {
    log.Debug("orvel-desktop: default tenant already present", {{"id", kDefaultTenantID}});
    return {};
  }
  // Only "no rows" leads to the insert. INSERT OR IGNORE keeps a row added between the query and
  // the insert from making the start fail.
  if (!row.error().Is(sqlite::ErrNoRows())) return base::Error::Wrap(row.error(), "query tenants");
  auto res = db.Exec(ctx, "INSERT OR IGNORE INTO tenants (id, name, slug) VALUES (?, ?, ?)", kDefaultTenantID,
                     "default", "default");
  if (!res.ok()) return base::Error::Wrap(res.error(), "insert default tenant");
  log.Info("orvel-desktop: seeded default tenant", {{"id", kDefaultTenantID}});
  return {};
}

DemoMode ReadDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env) {
  DemoMode mode;
  mode.persisted = desktopsettings::GetBool(ctx, &db, desktopsettings::kDemoEnabled, false);
  // An unset variable or any value other than exactly "1" leaves env_forced false.
  mode.env_forced = env("ORVEL_DEMO_MODE") == "1";
  return mode;
}

void SettleDemoMode(const base::Context& ctx, sqlite::Handle& db, const base::EnvLookup& env, const base::Logger& log) {
  if (ReadDemoMode(ctx, db, env).enabled()) return;
  // The wipe runs at every start with demo mode off, even when there are no demo rows.
  if (auto st = demo::WipeTenantData(ctx, &db, demo::kDemoTenantID, log); !st.ok()) {
    log.Warn("orvel-desktop: demo-tenant wipe failed; stale rows may persist", {{"error", st.error()}});
  }
}

base::Result<std::unique_ptr<rules::Engine>> BuildRulesEngine(const base::Context& ctx,
                                                              std::shared_ptr<rules::Store> store,
                                                              const base::EnvLookup& env, const base::Logger& log) {
  std::vector<std::string> paths = rules::SplitYamlPaths(env("ORVEL_RULES_YAML_PATHS").value_or(""));
  return rules::NewEngineWithStore(ctx, std::move(paths), std::move(store), {.logger = log, .env = env});
}

base::Result<httpserver::Options> DesktopHTTPOptions(const base::EnvLookup& env) {
  httpserver::Options opts{.read_header_timeout = std::chrono::seconds(10),
                           .read_timeout = std::chrono::seconds(15),
                           .write_timeout = std::chrono::seconds(30),
                           .idle_timeout = std::chrono::seconds(120)};
  // The header time-out has no variable and always stays 10 s.
  const std::pair<std::string_view, base::Duration*> vars[] = {
      {"ORVEL_HTTP_READ_TIMEOUT", &opts.read_timeout},
      {"ORVEL_HTTP_WRITE_TIMEOUT", &opts.write_timeout},
      {"ORVEL_HTTP_IDLE_TIMEOUT", &opts.idle_timeout},
  };
  for (const auto& [name, field] : vars) {
    const std::optional<std::string> text = env(name);
    if (!text || text->empty()) continue;
    auto d = base::ParseDuration(*text);
    // "0s" and negative values are refused, as is anything above 24 h; "24h" itself is accepted.
    if (!d.ok() || d->count() <= 0 || *d > std::chrono::hours(24)) {
      return base::Error::New(std::string(name) + ": " + base::Quote(*text) +
                              " is not a duration above zero and at most 24h");
    }
    *field = *d;
  }
  return opts;
}

base::Result<ratelimit::TrustedProxies> DesktopTrustedProxies(const base::EnvLookup& env) {
  const std::string text = env("ORVEL_TRUSTED_PROXIES").value_or("");
  std::vector<std::string> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = base::TrimSpace(rest.substr(0, comma));
    if (!entry.empty()) entries.emplace_back(entry);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto parsed = ratelimit::TrustedProxies::Parse(entries);
  if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "ORVEL_TRUSTED_PROXIES");
  return parsed;
}

uint64_t RaiseOpenFileLimit(const base::Logger& log) {
  rlimit lim{};
  // When the limit cannot be read, 1024 is returned without a log line.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const rlim_t was = lim.rlim_cur;
  rlim_t want = lim.rlim_max;
  // The kernel refuses a soft limit above fs.nr_open, "unlimited" included.
  if (std::ifstream nr_open("/proc/sys/fs/nr_open"); nr_open) {
    uint64_t most = 0;
    if (nr_open >> most && most > 0) want = std::min<rlim_t>(want, most);
  }
  // The limit is only ever raised. If setrlimit fails, the old soft limit stays and is returned.
  if (want > lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  log.Debug("orvel-desktop: open file limit",
            {{"limit", shown(lim.rlim_cur)}, {"hard", shown(lim.rlim_max)}, {"was", shown(was)}});
  return lim.rlim_cur;
}

// Example: with limit 65536 and http_most 1000, left is 65280 and http is 1000. rest is 64280,
// grpc is capped at 4096, and waiting is min(64280 − 8192, 8192) = 8192. An http_most of 0 or
// below is treated as 1, then raised to 16.
ConnectionLimits ConnectionLimitsFor(uint64_t open_file_limit, int http_most) {
  constexpr uint64_t kOwnDescriptors = 256, kLeast = 16, kGRPCMost = 4096, kWaitingMost = 8192;
  const uint64_t left = open_file_limit > kOwnDescriptors ? open_file_limit - kOwnDescriptors : 0;
  // Two descriptors a gRPC connection: gRPC's and the listener's duplicate.
  const uint64_t grpc_least = 2 * kLeast;
  // The gRPC floor (16 connections at two descriptors each) is kept out of HTTP's share. With a
  // tiny limit, both floors of 16 still apply.
  const uint64_t http_room = left > grpc_least ? left - grpc_least : 0;
  const uint64_t http = std::max(kLeast, std::min<uint64_t>(http_room, static_cast<uint64_t>(std::max(http_most, 1))));
  const uint64_t rest = left > http ? left - http : 0;
  const uint64_t grpc = std::clamp(rest / 2, kLeast, kGRPCMost);
  const uint64_t waiting = rest > 2 * grpc ? std::min(rest - 2 * grpc, kWaitingMost) : 0;
  return {.http = static_cast<int>(http), .grpc = static_cast<size_t>(grpc), .http_waiting = static_cast<int>(waiting)};
}

config::ControlPlaneConfig DesktopControlPlaneConfig(std::string_view http_addr, std::string_view grpc_addr) {
  config::ControlPlaneConfig cfg;
  cfg.grpc_listen_addr = grpc_addr;
  cfg.http_listen_addr = http_addr;
  cfg.auth.allowed_origins = controlplane::DesktopAllowedOrigins();
  return cfg;
}

}  // namespace orvel::desktop
