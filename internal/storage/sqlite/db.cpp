/*
 * Fills unset pool settings from DefaultConfig, checks that SQLite is built thread-safe and
 * initializes, and rejects paths holding a NUL byte. It then wraps a new Handle in a DB and pings
 * it before returning. DB forwards Close, Ping and Stats to that handle.
 */
#include "internal/storage/sqlite/db.h"

#include <sqlite3.h>

namespace orvel::sqlite {

using base::Error;
using base::Result;
using base::Status;

Config DefaultConfig() {
  Config cfg;
  cfg.max_open_conns = 8;
  cfg.max_idle_conns = 2;
  cfg.conn_max_lifetime = std::chrono::minutes(30);
  cfg.busy_timeout = std::chrono::seconds(5);
  return cfg;
}

// The status from Close is dropped here, so a caller who needs the error must call Close itself
// first.
DB::~DB() { (void)Close(); }

Status DB::Close() { return handle_->Close(); }

Status DB::Ping(const base::Context& ctx) { return handle_->Ping(ctx); }

PoolStats DB::Stats() const { return handle_->Stats(); }

Result<std::unique_ptr<DB>> NewDB(const base::Context& ctx, Config cfg) {
  const Config defaults = DefaultConfig();
  // Zero or negative means unset: max_open_conns = -1 becomes 8.
  if (cfg.max_open_conns <= 0) cfg.max_open_conns = defaults.max_open_conns;
  if (cfg.max_idle_conns <= 0) cfg.max_idle_conns = defaults.max_idle_conns;
  if (cfg.conn_max_lifetime.count() <= 0) cfg.conn_max_lifetime = defaults.conn_max_lifetime;
  if (cfg.busy_timeout.count() <= 0) cfg.busy_timeout = defaults.busy_timeout;

  // Connections are used from many threads, one thread at a time.
  if (sqlite3_threadsafe() == 0) return Error::New("sqlite: open: SQLite is built without thread support");
  if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return Error::New(std::string("sqlite: open: ") + sqlite3_errstr(rc));
  }
  // SQLite reads the path as a C string, so a NUL byte would end the path early and open a
  // different file.
  if (cfg.path.find('\0') != std::string::npos) return Error::New("sqlite: open: path contains a NUL byte");

  Handle::Options opts;
  opts.path = std::move(cfg.path);
  opts.max_open = cfg.max_open_conns;
  opts.max_idle = cfg.max_idle_conns;
  opts.max_lifetime = cfg.conn_max_lifetime;
  opts.busy_timeout = cfg.busy_timeout;
  opts.clock = cfg.clock;
  opts.on_damaged = std::move(cfg.on_damaged);
  opts.on_no_space = std::move(cfg.on_no_space);
  std::unique_ptr<DB> db(new DB(std::make_unique<Handle>(std::move(opts))));
  // If the ping fails, Close runs before the DB is destroyed.
  if (Status st = db->Ping(ctx); !st.ok()) {
    (void)db->Close();
    return Error::Wrap(st.error(), "sqlite: ping");
  }
  return db;
}

}  // namespace orvel::sqlite
