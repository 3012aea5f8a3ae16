// The daemon's SQLite database: one file opened as a pool of connections.
//
// Start-up opens it with NewDB and closes it last; every store receives the
// shared handle from Pool() (see handle.h for its use).
//
//   sqlite::Config cfg = sqlite::DefaultConfig();
//   cfg.path = data_dir + "/orvel.db";
//   auto db = sqlite::NewDB(ctx, cfg);
//   if (!db.ok()) return db.error();          // "sqlite: ping: unable to open database file"
//   auto recorder = NewSQLiteRecorder(&(*db)->Pool());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::sqlite {

struct Config {
  std::string path;                     // the database file; its folder must exist
  int max_open_conns = 0;               // 0 or less: 8
  int max_idle_conns = 0;               // 0 or less: 2
  base::Duration conn_max_lifetime{0};  // 0 or less: 30 minutes
  base::Duration busy_timeout{0};       // 0 or less: 5 s (Handle::Options)
  const base::Clock* clock = nullptr;   // measures connection lifetimes; null: the real clock
  // Called once when the file is first found damaged (Handle::Options).
  std::function<void(const base::Error& cause)> on_damaged;
  // Told when writes fail for lack of space, and when they succeed again
  // (Handle::Options).
  std::function<void(const NoSpaceReport& report)> on_no_space;
};

// Path empty, 8 open and 2 idle connections, a 30-minute lifetime, a 5 s
// busy timeout.
Config DefaultConfig();

class DB {
 public:
  ~DB();  // closes the handle
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The shared handle every store uses; valid as long as this DB.
  Handle& Pool() { return *handle_; }

  // Closes the handle and every pooled connection.
  base::Status Close();
  base::Status Ping(const base::Context& ctx);
  PoolStats Stats() const;

 private:
  friend base::Result<std::unique_ptr<DB>> NewDB(const base::Context& ctx, Config cfg);
  explicit DB(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::unique_ptr<Handle> handle_;
};

// Opens the database at cfg.path and pings it (the first connection opens
// here). Failures: "sqlite: open: %w", "sqlite: ping: %w"; nothing stays
// open after a failure.
base::Result<std::unique_ptr<DB>> NewDB(const base::Context& ctx, Config cfg);

}  // namespace orvel::sqlite
