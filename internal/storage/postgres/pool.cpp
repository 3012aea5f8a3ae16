/*
 * Hands out database connections under the limits in PoolLimits and takes each back when its Lease
 * is destroyed. Acquire and Release move Slots between the idle_ stack and callers. FillMinimum
 * and CheckHealth, run by Start and then on the health thread, top up and prune that stack. idle_,
 * stats_ and closed_ are shared under mu_, and cv_ wakes Acquire callers waiting for a slot or a
 * free place. total_conns counts a place as taken from the moment a dial is decided, so max_conns
 * holds while dials run without the lock.
 */
#include "internal/storage/postgres/pool.h"

namespace orvel::postgres {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Built once on first call; each call returns the same object.
const Error& ErrNoRows() {
  static const Error err = Error::New("no rows in result set");
  return err;
}

const Error& ErrPoolClosed() {
  static const Error err = Error::New("postgres: pool is closed");
  return err;
}

ConnPool::Lease::Lease(ConnPool* pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}

ConnPool::Lease::~Lease() {
  // A moved-from Lease has pool_ null and hands nothing back.
  if (pool_ != nullptr) pool_->Release(std::move(slot_));
}

Conn& ConnPool::Lease::operator*() const { return *slot_->conn; }

ConnPool::ConnPool(ConnParams params, std::vector<std::string> secrets, PoolLimits limits, const base::Clock& clock)
    : params_(std::move(params)),
      secrets_(std::move(secrets)),
      limits_(limits),
      clock_(clock),
      stop_(Context::WithCancel(Context())) {}

ConnPool::~ConnPool() { Close(); }

void ConnPool::Start(const Context& ctx) {
  // Runs on the caller's thread first, so Start returns once min_conns are open or after the first
  // failed dial.
  FillMinimum(ctx);
  // Runs CheckHealth once per health_check_period until stop_ is cancelled, which Close does
  // before joining this thread.
  health_ = std::thread([this] {
    while (!stop_.WaitFor(limits_.health_check_period)) CheckHealth(stop_);
  });
}

Result<ConnPool::Lease> ConnPool::Acquire(const Context& ctx) {
  std::vector<std::unique_ptr<Lease::Slot>> expired;  // closed outside the lock
  std::unique_lock lock(mu_);
  std::unique_ptr<Lease::Slot> slot;
  bool dial = false;
  // Takes a live idle connection or a free place for a new one.
  auto ready = [&] {
    if (closed_) return true;
    base::Time now = clock_.Now();
    // Pops from the back, so the most recently returned connection is reused first; an expired one
    // gives its place back and the loop tries the next.
    while (!idle_.empty()) {
      std::unique_ptr<Lease::Slot> s = std::move(idle_.back());
      idle_.pop_back();
      // Lifetime is checked first, so a connection both too old and idle too long counts only as
      // lifetime_destroyed.
      if (now.Sub(s->created) >= limits_.max_conn_lifetime) {
        ++stats_.lifetime_destroyed;
      } else if (now.Sub(s->idle_since) >= limits_.max_conn_idle_time) {
        ++stats_.idle_destroyed;
      } else {
        slot = std::move(s);
        ++stats_.acquired_conns;
        return true;
      }
      --stats_.total_conns;
      expired.push_back(std::move(s));
    }
    // Reserving the place under the lock keeps concurrent dials within max_conns: with max_conns 2
    // and one in use, the next caller raises total to 2 and a third waits.
    if (stats_.total_conns < limits_.max_conns) {
      ++stats_.total_conns;
      dial = true;
      return true;
    }
    return false;
  };
  Error err;
  // Any result other than kReady is reported as ctx's error; ready returning true on closed_ with
  // no slot and no dial becomes ErrPoolClosed.
  if (base::WaitOn(lock, cv_, ctx, ready) != base::WaitResult::kReady) {
    err = ctx.Err();
  } else if (closed_ && !slot && !dial) {
    err = ErrPoolClosed();
  }
  lock.unlock();
  expired.clear();
  if (!err.ok()) return err;
  if (dial) {
    // Dials without the lock; on failure the reserved place is given back and one waiter is woken
    // to use it.
    auto conn = Conn::Connect(ctx, params_, secrets_);
    std::lock_guard l(mu_);
    if (!conn.ok()) {
      --stats_.total_conns;
      cv_.notify_one();
      return conn.error();
    }
    ++stats_.new_conns;
    ++stats_.acquired_conns;
    base::Time now = clock_.Now();
    // A fresh connection counts as both created and idle from now.
    slot.reset(new Lease::Slot{std::move(*conn), now, now});
  }
  return Lease(this, std::move(slot));
}

void ConnPool::Release(std::unique_ptr<Lease::Slot> slot) {
  {
    std::lock_guard lock(mu_);
    --stats_.acquired_conns;
    base::Time now = clock_.Now();
    // Only lifetime is judged here; idle time is judged on the next Acquire or health check.
    bool expired = now.Sub(slot->created) >= limits_.max_conn_lifetime;
    // A connection still inside a transaction would hand it to the next
    // caller: it is closed instead.
    if (closed_ || expired || slot->conn->broken() || slot->conn->in_transaction()) {
      // Connections dropped because the pool is closed, the connection is broken or a transaction
      // is open add to no destroyed counter.
      if (expired && !closed_) ++stats_.lifetime_destroyed;
      --stats_.total_conns;
    } else {
      slot->idle_since = now;
      idle_.push_back(std::move(slot));
    }
  }
  // Notifies after unlocking; one waiter is woken whether a slot was returned or a place freed.
  cv_.notify_one();
  // A slot still held here is closed now, outside the lock.
}

Result<int64_t> ConnPool::Exec(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  auto r = (*lease)->Exec(ctx, sql, params);
  if (!r.ok()) return r.error();
  return r->rows_affected;
}

Result<QueryResult> ConnPool::Query(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return (*lease)->Exec(ctx, sql, params);
}

Result<Row> ConnPool::QueryRow(const Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto lease = Acquire(ctx);
  if (!lease.ok()) return lease.error();
  auto r = (*lease)->Exec(ctx, sql, params);
  if (!r.ok()) return r.error();
  if (r->rows.empty()) return ErrNoRows();
  return std::move(r->rows.front());
}

Status ConnPool::Ping(const Context& ctx) {
  // Goes through Exec, so a ping acquires and returns a connection like any caller.
  auto r = Exec(ctx, "SELECT 1");
  if (!r.ok()) return r.error();
  return {};
}

void ConnPool::Close() {
  std::vector<std::unique_ptr<Lease::Slot>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Takes every idle slot; leases still out are closed later by Release, which sees closed_.
    drop.swap(idle_);
    stats_.total_conns -= static_cast<int64_t>(drop.size());
  }
  // Wakes every waiter so each sees closed_ and fails with ErrPoolClosed instead of waiting for a
  // release.
  cv_.notify_all();
  stop_.Cancel();
  // The join follows the cancel, so the health loop's wait ends and the thread can finish.
  if (health_.joinable()) health_.join();
}

PoolStats ConnPool::stats() const {
  std::lock_guard lock(mu_);
  PoolStats s = stats_;
  // idle_conns is not kept in stats_; it is the stack's size at this moment.
  s.idle_conns = static_cast<int64_t>(idle_.size());
  return s;
}

void ConnPool::CheckHealth(const Context& ctx) {
  std::vector<std::unique_ptr<Lease::Slot>> drop;
  {
    std::lock_guard lock(mu_);
    base::Time now = clock_.Now();
    std::vector<std::unique_ptr<Lease::Slot>> keep;
    for (auto& s : idle_) {
      if (now.Sub(s->created) >= limits_.max_conn_lifetime) {
        ++stats_.lifetime_destroyed;
      } else if (now.Sub(s->idle_since) >= limits_.max_conn_idle_time &&
                 stats_.total_conns - static_cast<int64_t>(drop.size()) > limits_.min_conns) {
        ++stats_.idle_destroyed;
      } else {
        keep.push_back(std::move(s));
        continue;
      }
      drop.push_back(std::move(s));
    }
    idle_.swap(keep);
    stats_.total_conns -= static_cast<int64_t>(drop.size());
  }
  drop.clear();
  // Refills below min_conns after pruning, such as after lifetime drops.
  FillMinimum(ctx);
}

void ConnPool::FillMinimum(const Context& ctx) {
  while (true) {
    {
      std::lock_guard lock(mu_);
      // Each pass reserves one place under the lock, then dials without it.
      if (closed_ || stats_.total_conns >= limits_.min_conns || stats_.total_conns >= limits_.max_conns) return;
      ++stats_.total_conns;
    }
    auto conn = Conn::Connect(ctx, params_, secrets_);
    {
      std::lock_guard lock(mu_);
      // A failed dial ends the loop; if the pool closed during the dial, the new connection is
      // dropped when conn leaves scope after the lock, and the next pass returns on closed_.
      if (!conn.ok() || closed_) {
        --stats_.total_conns;
        cv_.notify_one();
        if (!conn.ok()) return;
        continue;
      }
      ++stats_.new_conns;
      base::Time now = clock_.Now();
      idle_.push_back(std::unique_ptr<Lease::Slot>(new Lease::Slot{std::move(*conn), now, now}));
    }
    cv_.notify_one();
  }
}

}  // namespace orvel::postgres
