// The Redis client of both programs: one node by URL, or the master named by
// Redis Sentinel's failover monitors; key/value commands with raw byte
// values, and publish/subscribe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/queue.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/storage/redis/pool.h"

namespace orvel::redis {

struct ClientConfig {
  std::string url;  // redis://[user[:password]@]host[:port][/db], rediss:// for TLS
  bool sentinel_enabled = false;
  std::string master_name;
  std::vector<std::string> sentinel_addrs;  // host:port of each monitor
  std::string password;                     // of the data nodes (failover mode)
  std::string sentinel_password;            // of the monitors
  // Zero leaves the client's default (dial 5 s, read 3 s, write as read);
  // a negative time-out means none.
  base::Duration dial_timeout{0};
  base::Duration read_timeout{0};
  base::Duration write_timeout{0};
  int64_t pool_size = 0;  // 0 or less: ten per processor
  int64_t min_idle_conns = 0;
};

// What TTL answers for a key without expiry and for a missing key.
inline constexpr base::Duration kTTLNoExpiry = std::chrono::seconds(-1);
inline constexpr base::Duration kTTLMissingKey = std::chrono::seconds(-2);

struct Message {
  std::string channel;
  std::string payload;
};

// A subscription to one channel. A thread of its own reads the messages,
// reconnects (to the current master in failover mode) and subscribes again
// after a connection loss; messages published meanwhile are lost, as
// publish/subscribe has it.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& channel() const { return channel_; }
  // The next message; empty when the context ends first, and for good once
  // the subscription is closed (or has lost its connection after its
  // client was closed) and drained.
  std::optional<Message> Receive(const base::Context& ctx);
  // Stops the reader and closes its connection. Safe to call twice.
  void Close();

 private:
  friend class Client;
  Subscription(std::shared_ptr<Pool> pool, std::string channel);
  static base::Result<std::unique_ptr<Conn>> Connect(Pool& pool, const base::Context& ctx, const std::string& channel);
  void Run(std::unique_ptr<Conn> conn);

  // The reader thread, shared with the client so that closing the client
  // stops and joins it too.
  struct Reader {
    explicit Reader(base::Context s) : stop(std::move(s)) {}
    base::Context stop;
    std::mutex mu;  // held while joining
    std::thread thread;
    void Stop();
  };

  std::shared_ptr<Pool> pool_;
  const std::string channel_;
  const base::Context stop_;
  base::BoundedQueue<Message> messages_;
  const std::shared_ptr<Reader> reader_;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The connection pool beneath, for commands the client does not offer.
  Pool& Raw() { return *pool_; }
  // Closes all connections, those of its subscriptions too (whose readers
  // are joined and see the end); later commands fail with "redis: client is
  // closed".
  base::Status Close();

  base::Status Ping(const base::Context& ctx);
  // SET key value, with the expiry when it is above 0.
  base::Status SetJSON(const base::Context& ctx, std::string_view key, std::string_view value, base::Duration expiry);
  // GET key; empty when the key does not exist.
  base::Result<std::optional<std::string>> GetJSON(const base::Context& ctx, std::string_view key);
  base::Status Del(const base::Context& ctx, std::span<const std::string_view> keys);
  base::Status Del(const base::Context& ctx, std::initializer_list<std::string_view> keys) {
    return Del(ctx, std::span<const std::string_view>(keys.begin(), keys.size()));
  }
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key);
  // Whole seconds; kTTLNoExpiry or kTTLMissingKey for those cases.
  base::Result<base::Duration> TTL(const base::Context& ctx, std::string_view key);
  base::Status Publish(const base::Context& ctx, std::string_view channel, std::string_view message);
  // Subscribes on a connection of its own; returns once the server has
  // confirmed, so every message published afterwards is delivered.
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx, std::string_view channel);

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const base::Context&, const ClientConfig&);
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
  std::mutex readers_mu_;
  std::vector<std::weak_ptr<Subscription::Reader>> readers_;
};

// Checks the configuration, builds the pool and pings once; a client that
// cannot answer the ping is closed and not returned.
base::Result<std::unique_ptr<Client>> NewClient(const base::Context& ctx, const ClientConfig& config);

}  // namespace orvel::redis
