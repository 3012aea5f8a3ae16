/*
 * Hands out pooled connections to one Redis node and, in failover mode, finds that node through
 * the Sentinel monitors. Do borrows a connection with Take, runs the command, hands it back with
 * Put, and retries after network failures or a stale master's refusal. Take reuses an idle
 * connection or reserves a slot in open_ and dials through DialNode, which gets the address from
 * ResolveMaster and checks ROLE. idle_, open_, closed_, master_ and sentinels_ are guarded by mu_,
 * and cv_ wakes waiters whenever a slot or connection frees up. The watcher thread runs Watch
 * until Close cancels stop_, calling SetMaster on each announced switch.
 */
#include "internal/storage/redis/pool.h"

#include <algorithm>
#include <chrono>

namespace orvel::redis {
namespace {

using base::Context;
using base::Error;
using base::Result;

// Counts the first try as well, so there are at most two retries; the second one waits 25 << 2 =
// 100 ms first.
constexpr int kMaxAttempts = 3;

// Replies of a node that is no longer (or not yet) a usable master.
bool IsStaleMaster(std::string_view text) {
  for (std::string_view prefix : {"READONLY ", "MASTERDOWN ", "LOADING "}) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

// A single static object, so Take and DialNode return the same error each time the pool is closed.
const Error& ErrClosed() {
  static const Error err = Error::New("redis: client is closed");
  return err;
}

// sentinels_ starts as a copy of the configured monitors so that ResolveMaster can reorder it.
// master_ starts as the fixed address and is overwritten once a monitor names the master. stop_ is
// a cancellable context that only Close cancels.
Pool::Pool(PoolOptions options)
    : options_(std::move(options)),
      sentinels_(options_.sentinel_addrs),
      master_(options_.addr),
      stop_(Context::WithCancel(Context())) {
  // The thread is started in the body, after every member it reads has been initialised.
  if (failover()) watcher_ = std::thread([this] { Watch(); });
}

// Close joins the watcher, so it stops using this before the members are destroyed.
Pool::~Pool() { Close(); }

Result<Reply> Pool::Do(const Context& ctx, std::span<const std::string_view> args) {
  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The first retry goes at once (a stale idle connection); later ones back off.
    if (attempt > 1 && ctx.WaitFor(std::chrono::milliseconds(25 << attempt))) return ctx.Err();
    // Stays false when Take reuses an idle connection; only DialNode sets it.
    bool retryable = false;
    auto conn = Take(ctx, &retryable);
    if (!conn.ok()) {
      last = conn.error();
      if (retryable) continue;
      return last;
    }
    auto reply = (*conn)->Do(ctx, args);
    if (!reply.ok()) {
      // The failure kind is read before Put, because Put destroys a broken connection. Only a
      // network failure leads to a retry; a time-out or cancellation returns at once.
      bool network = (*conn)->failure() == Conn::Failure::kNetwork;
      Put(std::move(*conn));
      if (!network) return reply.error();
      // Idle connections to the same node are likely dead too, so all of them are discarded rather
      // than tried one by one.
      DropIdle();
      last = reply.error();
      continue;
    }
    if (reply->is_error()) {
      Error err = Error::New(reply->str);
      // The check only applies in failover mode; with a fixed node the refusal goes back as an
      // ordinary error.
      if (failover() && IsStaleMaster(reply->str)) {
        // The connection is destroyed first, so the node that refused to act as master is never
        // reused. Put(nullptr) only gives back its slot in open_.
        conn->reset();
        Put(nullptr);
        DropIdle();
        last = err;
        continue;
      }
      Put(std::move(*conn));
      return err;
    }
    Put(std::move(*conn));
    return std::move(*reply);
  }
  return last;
}

Result<std::unique_ptr<Conn>> Pool::Take(const Context& ctx, bool* retryable) {
  // Declared before the lock, so it is destroyed after the lock is released: retired connections
  // close outside mu_.
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_lock lock(mu_);
  std::unique_ptr<Conn> conn;
  bool dial = false;
  // Takes an idle connection to the current master, or a free place for a new one.
  auto ready = [&] {
    if (closed_) return true;
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      // Retires idle connections to a former master, for example ones handed back after SetMaster
      // had already emptied idle_.
      if (failover() && !(c->endpoint() == master_)) {
        --open_;
        stale.push_back(std::move(c));
        continue;
      }
      conn = std::move(c);
      return true;
    }
    // open_ counts idle connections, in-use connections and dials in progress. The increment
    // reserves the slot before the dial runs without the lock.
    if (open_ < options_.pool_size) {
      ++open_;
      dial = true;
      return true;
    }
    return false;
  };
  // kDone returns the context's error. kTimedOut means every one of the pool_size slots stayed
  // busy for pool_timeout.
  switch (base::WaitOn(lock, cv_, ctx, ready, base::DeadlineAfter(options_.pool_timeout))) {
    case base::WaitResult::kReady: break;
    case base::WaitResult::kDone: return ctx.Err();
    case base::WaitResult::kTimedOut: return Error::New("redis: connection pool timeout");
  }
  if (conn) return conn;
  // The wait can end with neither a connection nor a reservation only when closed_ is set.
  if (!dial) return ErrClosed();
  lock.unlock();
  Result<std::unique_ptr<Conn>> out = DialNode(ctx, retryable);
  if (!out.ok()) {
    // A failed dial gives its reserved slot back and wakes one waiter, which can then dial itself.
    lock.lock();
    --open_;
    cv_.notify_one();
  }
  return out;
}

// A null or broken connection, or any connection handed back to a closed pool, releases its slot
// instead of going idle; drop destroys it after the lock is released. In either case one waiter is
// woken, since a slot or a connection is now free.
void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    if (conn == nullptr || conn->broken() || closed_) {
      --open_;
      drop = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_one();
}

void Pool::DropIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    drop.swap(idle_);
    open_ -= static_cast<int64_t>(drop.size());
  }
  // Several slots may have been freed at once, so every waiter is woken.
  cv_.notify_all();
}

// Each round reserves a slot under the lock and dials without it. The first failed dial returns
// its slot through Put(nullptr) and ends the fill. For example, with pool_size 10, min_idle_conns
// 3 and one open idle connection, it dials twice.
void Pool::FillIdle(const Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || open_ >= options_.pool_size || static_cast<int64_t>(idle_.size()) >= options_.min_idle_conns) {
        return;
      }
      ++open_;
    }
    auto conn = DialNode(ctx);
    if (!conn.ok()) {
      Put(nullptr);
      return;
    }
    Put(std::move(*conn));
  }
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    // closed_ makes Take's wait end at once with ErrClosed. Connections in use are destroyed
    // later, when Put sees closed_.
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int64_t>(drop.size());
  }
  cv_.notify_all();
  stop_.Cancel();
  // A thread cannot join itself, so the join is skipped when Close runs on the watcher thread.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

Endpoint Pool::master() const {
  std::lock_guard lock(mu_);
  return master_;
}

void Pool::SetMaster(const Endpoint& master) {
  std::vector<std::unique_ptr<Conn>> stale;
  {
    std::lock_guard lock(mu_);
    // An unchanged master keeps the idle connections. A new master drops all of them; connections
    // in use are retired by Take's endpoint check once they are handed back.
    if (master_ == master) return;
    master_ = master;
    stale.swap(idle_);
    open_ -= static_cast<int64_t>(stale.size());
  }
  cv_.notify_all();
}

void Pool::Watch() {
  // Copies only the time-outs and the monitor password; tls stays null, so connections to the
  // monitors use plain TCP.
  DialOptions dial;
  dial.dial_timeout = options_.dial.dial_timeout;
  dial.read_timeout = options_.dial.read_timeout;
  dial.write_timeout = options_.dial.write_timeout;
  dial.password = options_.sentinel_password;
  base::Duration backoff = std::chrono::milliseconds(100);
  size_t next = 0;
  while (!stop_.Done()) {
    std::string addr;
    {
      std::lock_guard lock(mu_);
      // Takes the monitors in turn. The address is copied under the lock because ResolveMaster may
      // reorder sentinels_ at the same time.
      addr = sentinels_[next++ % sentinels_.size()];
    }
    auto endpoint = ParseAddr(addr);
    // A bad monitor address is handled like a failed dial and falls through to the back-off.
    auto conn = endpoint.ok() ? Conn::Dial(stop_, *endpoint, dial) : Result<std::unique_ptr<Conn>>(endpoint.error());
    if (conn.ok()) {
      auto reply = (*conn)->Do(stop_, {"SUBSCRIBE", "+switch-master"});
      if (reply.ok() && !reply->is_error()) {
        // The back-off is reset only once a subscription has been confirmed.
        backoff = std::chrono::milliseconds(100);
        // "+switch-master <name> <old ip> <old port> <new ip> <new port>"
        while (true) {
          // Blocks until a message arrives, the connection fails, or Close cancels stop_. Any
          // failure leaves the loop, and the outer loop dials a monitor again.
          auto msg = (*conn)->Receive(stop_, /*with_timeout=*/false);
          if (!msg.ok()) break;
          // The announcement text is the third element of a pub/sub message array.
          if (msg->type != Reply::Type::kArray || msg->elements.size() != 3) continue;
          std::vector<std::string_view> f;
          std::string_view text = msg->elements[2].str;
          for (size_t pos = 0; pos <= text.size();) {
            size_t sp = std::min(text.find(' ', pos), text.size());
            f.push_back(text.substr(pos, sp - pos));
            pos = sp + 1;
          }
          if (f.size() != 5 || f[0] != options_.master_name) continue;
          auto master = ParseAddr(std::string(f[3]) + ":" + std::string(f[4]));
          if (master.ok()) SetMaster(*master);
        }
      }
    }
    // Between monitor sessions the wait grows 100, 200, 400 ms and so on, and is capped at 5 s
    // after 3200 ms.
    if (stop_.WaitFor(backoff)) break;
    backoff = std::min<base::Duration>(backoff * 2, std::chrono::seconds(5));
  }
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int64_t>(idle_.size())};
}

Result<std::unique_ptr<Conn>> Pool::DialNode(const Context& ctx, bool* retryable) {
  bool dummy = false;
  // retry refers to the caller's flag or a local one. It is cleared first, so every early return
  // reports "not retryable" unless a branch sets it.
  bool& retry = retryable != nullptr ? *retryable : dummy;
  retry = false;
  if (closed()) return ErrClosed();
  Endpoint node = options_.addr;
  if (failover()) {
    auto master = ResolveMaster(ctx);
    if (!master.ok()) {
      // A failed lookup is worth retrying unless the context has already ended.
      retry = !ctx.Done();
      return master.error();
    }
    node = *master;
  }
  auto conn = Conn::Dial(ctx, node, options_.dial);
  if (!conn.ok()) {
    // Only failures in which no connection was made are retryable. A connection that was made but
    // then failed, for example on AUTH, is not.
    retry = !ctx.Done() && conn.error().Is(DialFailed());
    return conn.error();
  }
  if (failover()) {
    // The monitors may name a master that has just been demoted.
    auto role = (*conn)->Do(ctx, {"ROLE"});
    if (!role.ok()) {
      retry = (*conn)->failure() == Conn::Failure::kNetwork;
      return role.error();
    }
    // ROLE normally replies with an array whose first element names the role; any other reply's
    // own text is taken as the name.
    std::string name = role->type == Reply::Type::kArray && !role->elements.empty() ? role->elements[0].str : role->str;
    if (name != "master") {
      // Retryable, because the monitors may not have caught up with the demotion yet.
      retry = true;
      return Error::New("redis: " + node.Addr() + " is not the master (role " + base::Quote(name) + ")");
    }
  }
  return conn;
}

// Asks the monitors one by one, using a copy so that no lock is held during network I/O. The first
// usable answer is recorded through SetMaster. When the context ends, its error is returned
// instead of trying the remaining monitors.
Result<Endpoint> Pool::ResolveMaster(const Context& ctx) {
  std::vector<std::string> sentinels;
  {
    std::lock_guard lock(mu_);
    sentinels = sentinels_;
  }
  DialOptions dial;
  dial.dial_timeout = options_.dial.dial_timeout;
  dial.read_timeout = options_.dial.read_timeout;
  dial.write_timeout = options_.dial.write_timeout;
  dial.password = options_.sentinel_password;
  Error last;
  for (const std::string& addr : sentinels) {
    auto endpoint = ParseAddr(addr);
    if (!endpoint.ok()) {
      last = Error::Wrap(endpoint.error(), "sentinel");
      continue;
    }
    auto conn = Conn::Dial(ctx, *endpoint, dial);
    if (!conn.ok()) {
      if (ctx.Done()) return ctx.Err();
      last = conn.error();
      continue;
    }
    auto reply = (*conn)->Do(ctx, {"SENTINEL", "get-master-addr-by-name", options_.master_name});
    if (!reply.ok()) {
      if (ctx.Done()) return ctx.Err();
      last = reply.error();
      continue;
    }
    if (reply->is_error()) {
      last = Error::New(reply->str);
      continue;
    }
    // Anything other than a host and port pair means this monitor does not know the master.
    if (reply->type != Reply::Type::kArray || reply->elements.size() != 2) {
      last = Error::New("sentinel " + addr + " does not know master " + base::Quote(options_.master_name));
      continue;
    }
    auto master = ParseAddr(reply->elements[0].str + ":" + reply->elements[1].str);
    if (!master.ok()) {
      last = master.error();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Ask the monitor that answered first next time.
      auto it = std::find(sentinels_.begin(), sentinels_.end(), addr);
      // Moves only the monitor that answered to the front: [a, b, c] with b answering becomes [b,
      // a, c].
      if (it != sentinels_.end()) std::rotate(sentinels_.begin(), it, it + 1);
    }
    SetMaster(*master);
    return *master;
  }
  // Only the error from the last monitor tried is kept in the result.
  return Error::Wrap(last, "redis: no sentinel named master " + base::Quote(options_.master_name));
}

}  // namespace orvel::redis
