// The connection pool beneath the client: connections to one Redis node,
// named by address or, in failover mode, by Redis Sentinel's monitors.
//
// In failover mode every new connection asks the monitors for the master's
// address ("SENTINEL get-master-addr-by-name") and checks with ROLE that the
// node it reached is the master. A command that fails on a broken connection,
// or that a demoted node refuses (READONLY), is tried again on a fresh
// connection, so the pool follows a failover by itself. A watcher thread
// also listens to the monitors' "+switch-master" announcements and drops the
// idle connections to a master that has been replaced, so no write goes to a
// node that is about to be demoted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/redis/conn.h"

namespace orvel::redis {

struct PoolOptions {
  // The node, when `master_name` is empty.
  Endpoint addr;
  // Failover mode: the master's name and the monitors' "host:port".
  std::string master_name;
  std::vector<std::string> sentinel_addrs;
  std::string sentinel_password;
  // Time-outs, TLS and the data nodes' credentials.
  DialOptions dial;
  int64_t pool_size = 10;
  int64_t min_idle_conns = 0;
  // How long a command waits for a free connection.
  base::Duration pool_timeout = std::chrono::seconds(4);
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one command. A server error reply is returned as an error with the
  // server's text.
  base::Result<Reply> Do(const base::Context& ctx, std::span<const std::string_view> args);
  base::Result<Reply> Do(const base::Context& ctx, std::initializer_list<std::string_view> args) {
    return Do(ctx, std::span<const std::string_view>(args.begin(), args.size()));
  }

  // A new connection outside the pool to the node (in failover mode the
  // current master). `retryable` tells whether trying again may help.
  base::Result<std::unique_ptr<Conn>> DialNode(const base::Context& ctx, bool* retryable = nullptr);

  // Opens idle connections up to the configured minimum; best effort.
  void FillIdle(const base::Context& ctx);

  // Closes the idle connections; connections in use close when handed back.
  // Later commands fail with "redis: client is closed".
  void Close();
  bool closed() const;

  struct Stats {
    int64_t open = 0;  // idle and in use
    int64_t idle = 0;
  };
  Stats stats() const;
  const PoolOptions& options() const { return options_; }
  bool failover() const { return !options_.master_name.empty(); }
  // The master as last named by a monitor (failover mode); the fixed node otherwise.
  Endpoint master() const;

 private:
  base::Result<std::unique_ptr<Conn>> Take(const base::Context& ctx, bool* retryable);
  void Put(std::unique_ptr<Conn> conn);
  // Drops the idle connections after a failure that may have hit them all.
  void DropIdle();
  base::Result<Endpoint> ResolveMaster(const base::Context& ctx);
  // Records a master named by a monitor; drops idle connections to another.
  void SetMaster(const Endpoint& master);
  void Watch();

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int64_t open_ = 0;
  bool closed_ = false;
  std::vector<std::string> sentinels_;  // the monitor that last answered first
  Endpoint master_;                     // as last named by a monitor
  const base::Context stop_;            // ends the watcher
  std::thread watcher_;
};

// The error of a command on a closed client ("redis: client is closed").
const base::Error& ErrClosed();

}  // namespace orvel::redis
