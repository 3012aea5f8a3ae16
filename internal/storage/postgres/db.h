// The PostgreSQL server database of both programs: one connection pool,
// opened from a connection string (URL or key=value form) with its limits,
// checked with a ping, closed by its owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::postgres {

struct Config {
  std::string url;  // a PostgreSQL connection string
  int32_t max_conns = 0;
  int32_t min_conns = 0;
  base::Duration max_conn_lifetime{0};
  base::Duration max_conn_idle_time{0};
  base::Duration health_check_period{0};
  // Reads connection ages; the real clock when null.
  const base::Clock* clock = nullptr;
};

// URL empty, 20, 2, 30 minutes, 5 minutes, 60 s.
Config DefaultConfig();

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the pool and its connections.
  void Close();
  ConnPool& Pool() { return *pool_; }
  // Checks one connection: "postgres: ping: %w" on failure.
  base::Status Ping(const base::Context& ctx);
  PoolStats Stats() const { return pool_->stats(); }

 private:
  friend base::Result<std::unique_ptr<DB>> NewDB(const base::Context&, const Config&);
  explicit DB(std::unique_ptr<ConnPool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<ConnPool> pool_;
};

// Parses the connection string, sets the limits (a value out of range takes
// DefaultConfig's; a minimum of 0 stays 0), creates the pool and pings it.
// A pool that cannot answer the ping is closed. No error text shows a
// password.
base::Result<std::unique_ptr<DB>> NewDB(const base::Context& ctx, const Config& config);

// The connection string with its passwords replaced by "xxxxx", for logs.
std::string RedactConnString(std::string_view conn);

}  // namespace orvel::postgres
