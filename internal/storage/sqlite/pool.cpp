#include <algorithm>
#include <cassert>
#include <chrono>
#include <limits>
#include <thread>

#include "internal/storage/sqlite/conn.h"

namespace orvel::sqlite::internal {

using base::Error;
using base::Result;
using base::Status;

namespace {

const Error& ErrOwnWriteUnderWay() {
  static const Error err =
      Error::New("sqlite: this thread's own write is under way (inside a transaction, write through the Tx)");
  return err;
}

}  // namespace

Lease::Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Reset(); }

void Lease::Reset() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_));
}

Pool::Pool(Handle::Options options)
    : path_(std::move(options.path)),
      max_open_(options.max_open),
      max_idle_(std::min(options.max_idle, options.max_open)),
      max_lifetime_(options.max_lifetime),
      busy_timeout_(options.busy_timeout),
      clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
      health_(std::move(options.on_damaged), std::move(options.on_no_space), *clock_),
      wal_(*clock_) {}

Pool::~Pool() {
  assert(in_use_ == 0 && "sqlite: handle destroyed while a connection is in use");
  (void)Close();
}

bool Pool::Expired(const Conn& c, base::Time now) const {
  return max_lifetime_.count() > 0 && now.Sub(c.opened_at()) >= max_lifetime_;
}

void Pool::GrantSlotLocked() {
  if (closed_ || waiters_.empty() || open_ >= max_open_) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;
  ++open_;
  ++in_use_;
  cv_.notify_all();
}

Result<Lease> Pool::OpenGranted() {
  const auto busy_millis = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout_).count();
  auto conn = Conn::Open(path_, clock_->Now(), &health_, &wal_,
                         static_cast<int>(std::clamp<int64_t>(busy_millis, 0, std::numeric_limits<int>::max())));
  if (!conn.ok()) {
    std::lock_guard lock(mu_);
    --open_;
    --in_use_;
    GrantSlotLocked();
    return conn.error();
  }
  return Lease(this, std::move(*conn));
}

Result<Lease> Pool::AcquireConn(const base::Context& ctx, std::optional<TimePoint> until) {
  if (Error err = ctx.Err(); !err.ok()) return err;
  std::vector<std::unique_ptr<Conn>> expired;  // declared first: closed after the lock is released
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed();
  const base::Time now = clock_->Now();
  while (!idle_.empty()) {
    std::unique_ptr<Conn> c = std::move(idle_.back());
    idle_.pop_back();
    if (Expired(*c, now)) {
      --open_;
      ++max_lifetime_closed_;
      expired.push_back(std::move(c));
      continue;
    }
    ++in_use_;
    lock.unlock();
    return Lease(this, std::move(c));
  }
  if (open_ < max_open_) {
    ++open_;
    ++in_use_;
    lock.unlock();
    expired.clear();
    return OpenGranted();
  }

  // Wait in line; Release hands a connection (or a place for a new one)
  // straight to the first waiter.
  Waiter w;
  waiters_.push_back(&w);
  ++wait_count_;
  const auto started = std::chrono::steady_clock::now();
  lock.unlock();
  expired.clear();
  lock.lock();
  // A writer (one with a deadline) has the writers' turn: a stop ends its
  // wait as it ends the line's.
  auto stopped = [&] { return until.has_value() && writers_stopped_.load(std::memory_order_relaxed); };
  const base::WaitResult got = base::WaitOn(
      lock, cv_, ctx, [&] { return w.granted || closed_ || stopped(); }, until);
  wait_duration_ += std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
  if (w.granted) {
    lock.unlock();
    if (w.conn != nullptr) return Lease(this, std::move(w.conn));
    return OpenGranted();
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  if (closed_) return ErrClosed();
  if (stopped()) return ErrStopped();
  if (Error err = ctx.Err(); !err.ok()) return err;
  // Woken at the deadline a moment early, or at the writer's.
  return got == base::WaitResult::kTimedOut ? ErrLocked() : base::DeadlineExceeded();
}

Pool::TimePoint Pool::WriterDeadline() const { return base::DeadlineAfter(busy_timeout_); }

Result<Lease> Pool::Acquire(const base::Context& ctx, Access access, std::optional<TimePoint> given_until,
                            base::Duration held_up_left) {
  if (access == Access::kRead) return AcquireConn(ctx);
  const TimePoint until = given_until.value_or(WriterDeadline());
  const base::Duration held_up_at = HeldUp();
  auto held_up_ahead = [&] { return held_up_left - std::min(held_up_left, HeldUp() - held_up_at); };
  // A log far past its bound slows the writers before they join the line,
  // within their deadline (it ends at once when the writers are stopped).
  wal_.WaitToWrite(ctx, until);
  if (Status st = EnterWriters(ctx, until, access == Access::kWriteInParts, held_up_ahead()); !st.ok()) {
    return st.error();
  }
  auto lease = AcquireConn(ctx, until);
  if (!lease.ok()) {
    std::lock_guard lock(mu_);
    LeaveWritersLocked();
    return lease.error();
  }
  // Given back with the connection (Release). While it waited for a
  // connection with the turn, nobody else waited at a lock.
  lease->get()->BeginTurn(ctx, until, held_up_ahead(), &writers_stopped_, &held_up_);
  // Looked at again now that the turn and a connection are the writer's,
  // before any statement runs: a caller who has gone meanwhile writes
  // nothing (giving the connection back hands the turn on).
  if (Error late = ctx.Err(); !late.ok()) return late;
  if (writers_stopped_.load(std::memory_order_acquire)) return ErrStopped();
  return lease;
}

Status Pool::EnterWriters(const base::Context& ctx, TimePoint until, bool in_parts, base::Duration held_up_left) {
  if (Error err = ctx.Err(); !err.ok()) return err;
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed();
  if (writers_stopped_.load(std::memory_order_relaxed)) return ErrStopped();
  // It would wait for itself (a write through the handle inside a
  // transaction) until its deadline, if any.
  if (writer_in_ && writer_thread_ == std::this_thread::get_id()) return ErrOwnWriteUnderWay();
  if (!writer_in_ && writer_line_.empty()) {
    writer_in_ = true;
    writer_thread_ = std::this_thread::get_id();
    return {};
  }
  // How long the writer with the turn may still hold this one up at
  // another program's lock; it is looked at again each time it could have
  // been used up. A share nearly spent is spent: waiting for what is left
  // of it would only wake this writer again and again.
  const base::Duration held_up_at = HeldUp();
  auto held_up_ahead = [&] { return held_up_left - std::min(held_up_left, HeldUp() - held_up_at); };
  if (held_up_ahead() < kHeldUpSpent) return ErrLocked();
  WriterWaiter w{.in_parts = in_parts, .since = std::chrono::steady_clock::now()};
  writer_line_.push_back(&w);
  auto ended = [&] { return closed_ || writers_stopped_.load(std::memory_order_relaxed); };
  base::WaitResult got;
  do {
    // The time held up grows no faster than the clock, so the share cannot
    // be spent before `ahead` has passed; looked at no more often than
    // kHeldUpRecheck while the writer with the turn is not held up at all.
    const auto now = std::chrono::steady_clock::now();
    const base::Duration ahead = std::max(held_up_ahead(), kHeldUpRecheck);
    const TimePoint wake = ahead >= until - now ? until : now + std::chrono::duration_cast<TimePoint::duration>(ahead);
    got = base::WaitOn(
        lock, cv_, ctx, [&] { return w.granted || ended(); }, wake);
  } while (got == base::WaitResult::kTimedOut && std::chrono::steady_clock::now() < until &&
           held_up_ahead() >= kHeldUpSpent);
  if (w.granted) {
    // The turn came: taken only by a writer whose caller is still there
    // and whose deadline is still ahead, else handed on at once.
    Error late;
    if (closed_) {
      late = ErrClosed();
    } else if (writers_stopped_.load(std::memory_order_relaxed)) {
      late = ErrStopped();
    } else if (Error err = ctx.Err(); !err.ok()) {
      late = err;
    } else if (std::chrono::steady_clock::now() >= until || held_up_ahead() < kHeldUpSpent) {
      late = ErrLocked();
    }
    if (late.ok()) {
      writer_thread_ = std::this_thread::get_id();
      return {};
    }
    LeaveWritersLocked();
    return late;
  }
  writer_line_.erase(std::find(writer_line_.begin(), writer_line_.end(), &w));
  if (closed_) return ErrClosed();
  if (writers_stopped_.load(std::memory_order_relaxed)) return ErrStopped();
  if (Error err = ctx.Err(); !err.ok()) return err;
  // Past its deadline or held up as long as it may be, or woken at the
  // caller's deadline a moment early.
  return got == base::WaitResult::kTimedOut ? ErrLocked() : base::DeadlineExceeded();
}

void Pool::LeaveWritersLocked() {
  writer_thread_ = std::thread::id();
  if (writer_line_.empty()) {
    writer_in_ = false;
    return;
  }
  // First come, first served; but a writer that does not write in parts
  // goes before the parts of long work waiting ahead of it, unless one of
  // them has waited kPartPatience: a short write goes between two parts of
  // a batch, not after the next part of every batch.
  auto next = writer_line_.begin();
  const auto now = std::chrono::steady_clock::now();
  for (auto it = writer_line_.begin(); it != writer_line_.end(); ++it) {
    if (!(*it)->in_parts) {
      next = it;
      break;
    }
    if (now - (*it)->since >= kPartPatience) break;
  }
  (*next)->granted = true;
  writer_line_.erase(next);
  cv_.notify_all();
}

Status Pool::HoldWriters(const base::Context& ctx) { return EnterWriters(ctx, WriterDeadline()); }

void Pool::ReleaseWriters() {
  std::lock_guard lock(mu_);
  LeaveWritersLocked();
}

Pool::Waiting Pool::WritersWaiting() const {
  std::lock_guard lock(mu_);
  Waiting w;
  for (const WriterWaiter* waiter : writer_line_) ++(waiter->in_parts ? w.in_parts : w.others);
  return w;
}

void Pool::StopWriters() {
  {
    std::lock_guard lock(mu_);
    writers_stopped_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  // Nothing starts the log over any more: no writer waits for it either.
  wal_.SlowWritersPast(0, base::Duration(0));
}

bool Pool::AwaitLogCopies(const base::Context& ctx, base::Duration wait) {
  std::unique_lock lock(mu_);
  return base::WaitOn(
             lock, cv_, ctx, [&] { return copying_ == 0; }, base::DeadlineAfter(wait)) == base::WaitResult::kReady;
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  const bool fit = conn->Settle();
  // The log is copied after a commit once the next writer has its turn, as
  // SQLite copies it once the write lock is free.
  const bool copy = fit && conn->copy_due();
  const bool writer = conn->writing();
  if (writer) conn->EndTurn();
  if (writer || copy) {
    std::lock_guard lock(mu_);
    if (writer) LeaveWritersLocked();
    if (copy) ++copying_;
  }
  if (copy) {
    conn->CopyLog();
    std::lock_guard lock(mu_);
    if (--copying_ == 0) cv_.notify_all();
  }
  std::unique_ptr<Conn> drop;  // declared first: closed after the lock is released
  std::lock_guard lock(mu_);
  --in_use_;
  if (closed_ || !fit) {
    --open_;
    drop = std::move(conn);
  } else if (Expired(*conn, clock_->Now())) {
    --open_;
    ++max_lifetime_closed_;
    drop = std::move(conn);
  } else if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->granted = true;
    ++in_use_;
    cv_.notify_all();
    return;
  } else if (static_cast<int>(idle_.size()) < max_idle_) {
    idle_.push_back(std::move(conn));
    return;
  } else {
    --open_;
    ++max_idle_closed_;
    drop = std::move(conn);
  }
  GrantSlotLocked();
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  Status first;
  for (auto& c : idle) {
    Status st = c->Close();
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.max_open_connections = max_open_;
  s.open_connections = open_;
  s.in_use = in_use_;
  s.idle = static_cast<int>(idle_.size());
  s.writers_waiting = static_cast<int>(writer_line_.size());
  s.wait_count = wait_count_;
  s.wait_duration = wait_duration_;
  s.max_idle_closed = max_idle_closed_;
  s.max_lifetime_closed = max_lifetime_closed_;
  return s;
}

}  // namespace orvel::sqlite::internal
