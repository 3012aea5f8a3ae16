// A pool of PostgreSQL connections with the limits of the server database:
// at most `max_conns` open, `min_conns` kept open, each closed after its
// lifetime or after lying idle too long, checked every health-check period.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/storage/postgres/conn.h"

namespace orvel::postgres {

struct PoolLimits {
  int32_t max_conns = 20;
  int32_t min_conns = 2;
  base::Duration max_conn_lifetime = std::chrono::minutes(30);
  base::Duration max_conn_idle_time = std::chrono::minutes(5);
  base::Duration health_check_period = std::chrono::seconds(60);
};

struct PoolStats {
  int64_t total_conns = 0;  // idle, in use and being opened
  int64_t idle_conns = 0;
  int64_t acquired_conns = 0;
  int64_t new_conns = 0;  // opened since the start
  int64_t lifetime_destroyed = 0;
  int64_t idle_destroyed = 0;
};

// The error of QueryRow when the statement returns no row.
const base::Error& ErrNoRows();
// The error of a call on a closed pool ("postgres: pool is closed").
const base::Error& ErrPoolClosed();

class ConnPool {
 public:
  // A connection taken from the pool; handed back when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(std::move(other.slot_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const;
    Conn* operator->() const { return &**this; }

   private:
    friend class ConnPool;
    struct Slot {
      std::unique_ptr<Conn> conn;
      base::Time created;
      base::Time idle_since;
    };
    Lease(ConnPool* pool, std::unique_ptr<Slot> slot);
    ConnPool* pool_;
    std::unique_ptr<Slot> slot_;
  };

  // Does no I/O; Start opens the minimum and starts the health check.
  ConnPool(ConnParams params, std::vector<std::string> secrets, PoolLimits limits, const base::Clock& clock);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  void Start(const base::Context& ctx);

  // Waits for a free connection, or opens one while fewer than the maximum
  // are open.
  base::Result<Lease> Acquire(const base::Context& ctx);
  // One statement on a pooled connection; the number of rows it changed.
  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, std::span<const Value> params = {});
  // One query on a pooled connection; every row it returns.
  base::Result<QueryResult> Query(const base::Context& ctx, std::string_view sql, std::span<const Value> params = {});
  // The first row of a query, or ErrNoRows().
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, std::span<const Value> params = {});
  base::Status Ping(const base::Context& ctx);

  // Closes every idle connection now and the others when handed back.
  void Close();

  PoolStats stats() const;
  const PoolLimits& limits() const { return limits_; }

 private:
  void Release(std::unique_ptr<Lease::Slot> slot);
  void CheckHealth(const base::Context& ctx);
  // Opens connections until the minimum is reached; best effort.
  void FillMinimum(const base::Context& ctx);

  const ConnParams params_;
  const std::vector<std::string> secrets_;
  const PoolLimits limits_;
  const base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Lease::Slot>> idle_;
  PoolStats stats_;
  bool closed_ = false;

  const base::Context stop_;
  std::thread health_;
};

}  // namespace orvel::postgres
