#include "internal/storage/sqlite/handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/storage/sqlite/conn.h"

namespace orvel::sqlite {

using base::Error;
using base::Result;
using base::Status;

const Error& ErrNoRows() {
  static const Error err = Error::New("sqlite: no rows in result set");
  return err;
}

const Error& ErrClosed() {
  static const Error err = Error::New("sqlite: database is closed");
  return err;
}

const Error& ErrNoSpace() {
  static const Error err = Error::New("database or disk is full");
  return err;
}

const Error& ErrLocked() {
  static const Error err = Error::New("database is locked");
  return err;
}

const Error& ErrStopped() {
  static const Error err = Error::New("sqlite: writes are stopped; the database is closing");
  return err;
}

const Error& ErrDamaged() {
  static const Error err = Error::New("sqlite: the database file is damaged; nothing more is written to it");
  return err;
}

namespace {

// The longest a checkpoint that starts the log over holds SQLite's write
// lock while it waits for the readers in the log: well below the busy
// timeout, which another program's writer may meet meanwhile.
constexpr int64_t kLongestReaderWaitMillis = 1000;

// The most of the log (in frames: 4 MiB of 4 KiB pages) that may be left to
// copy when a checkpoint takes the write lock to start the log over: what
// is left is copied under that lock, which must not be held for as long as
// copying a long log takes. More is left while readers still need it.
constexpr int64_t kMostFramesLeftToCopy = 1024;

const Error& ErrTxDone() {
  static const Error err = Error::New("sqlite: transaction has already been committed or rolled back");
  return err;
}

}  // namespace

// ---- Row

bool Row::IsNull(int col) const { return cells_.at(static_cast<size_t>(col)).type == SQLITE_NULL; }
int64_t Row::Int64(int col) const { return cells_.at(static_cast<size_t>(col)).int_value; }
double Row::Double(int col) const { return cells_.at(static_cast<size_t>(col)).real_value; }
const std::string& Row::Text(int col) const { return cells_.at(static_cast<size_t>(col)).bytes; }

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Row::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

// ---- Rows

Rows::Rows(internal::Lease lease, internal::Conn* conn, sqlite3_stmt* stmt, internal::CachedStmt* cached)
    : lease_(std::move(lease)), conn_(conn), stmt_(stmt), cached_(cached) {}

Rows::Rows(Rows&& other) noexcept
    : lease_(std::move(other.lease_)),
      conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)),
      err_(std::move(other.err_)),
      done_(std::exchange(other.done_, true)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    lease_ = std::move(other.lease_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = std::exchange(other.cached_, nullptr);
    err_ = std::move(other.err_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Rows::~Rows() { Close(); }

void Rows::Close() {
  if (stmt_ != nullptr) conn_->Finish(internal::Stmt{stmt_, cached_});
  stmt_ = nullptr;
  cached_ = nullptr;
  conn_ = nullptr;
  done_ = true;
  lease_.Reset();
}

bool Rows::Next() {
  if (done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = conn_->LastError();
  Close();
  return false;
}

int Rows::ColumnCount() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }
bool Rows::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Rows::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Rows::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Rows::TextView(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Rows::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::optional<std::string> Rows::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

std::optional<int64_t> Rows::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}

namespace {

// Prepares and binds a query whose rows are read after the call returns, so
// SQLite keeps its own copies of text and BLOB values.
Result<internal::Stmt> PrepareQuery(internal::Conn& conn, std::string_view sql, std::span<const Arg> args) {
  auto s = conn.Prepare(sql);
  if (!s.ok()) return s.error();
  if (Error err = conn.Bind(s->stmt, args, /*copy=*/true); !err.ok()) {
    conn.Finish(*s);
    return err;
  }
  return *s;
}

}  // namespace

// ---- Tx

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    (void)Rollback();
    lease_ = std::move(other.lease_);
    changes_at_begin_ = other.changes_at_begin_;
    ctx_ = std::move(other.ctx_);
    began_ = other.began_;
    in_parts_ = other.in_parts_;
  }
  return *this;
}

Tx::~Tx() { (void)Rollback(); }

Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  if (!lease_) return ErrTxDone();
  return internal::ExecOn(*lease_.get(), sql, args);
}

Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  if (!lease_) return ErrTxDone();
  auto s = PrepareQuery(*lease_.get(), sql, args);
  if (!s.ok()) return s.error();
  return Rows(internal::Lease(), lease_.get(), s->stmt, s->cached);
}

Result<Row> Tx::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  if (!lease_) return ErrTxDone();
  return internal::QueryRowOn(*lease_.get(), sql, args);
}

Status Tx::ExecScript(std::string_view sql) {
  if (!lease_) return ErrTxDone();
  return internal::ExecScriptOn(*lease_.get(), sql);
}

Status Tx::Commit() {
  if (!lease_) return ErrTxDone();
  if (lease_.get()->damaged()) {
    lease_.Reset();  // rolled back as the connection goes back
    return ErrDamaged();
  }
  // A caller who has gone was told it failed, or is told so now: nothing of
  // it may be stored after that.
  if (Error gone = ctx_.Err(); !gone.ok()) {
    lease_.Reset();  // rolled back as the connection goes back
    return gone;
  }
  auto res = internal::ExecOn(*lease_.get(), "COMMIT", {});
  if (res.ok()) lease_.get()->NoteCommitted(changes_at_begin_);
  // A failed commit leaves the transaction open; giving the connection back
  // rolls it back (Conn::Settle).
  lease_.Reset();
  if (!res.ok()) return res.error();
  return {};
}

bool Tx::GiveWay(base::Duration to_writers, base::Duration to_parts) const {
  if (!lease_ || !in_parts_) return false;
  const auto held = std::chrono::steady_clock::now() - began_;
  if (held < to_writers && held < to_parts) return false;
  const internal::Pool::Waiting waiting = lease_.pool()->WritersWaiting();
  return (held >= to_writers && waiting.others > 0) || (held >= to_parts && waiting.in_parts > 0);
}

Status Tx::Rollback() {
  if (!lease_) return ErrTxDone();
  auto res = internal::ExecOn(*lease_.get(), "ROLLBACK", {});
  lease_.Reset();
  if (!res.ok()) return res.error();
  return {};
}

// ---- Handle

Handle::Handle(Options options) : pool_(std::make_shared<internal::Pool>(std::move(options))) {}

Handle::~Handle() = default;

Result<internal::Lease> Handle::AcquireFor(const base::Context& ctx, std::string_view sql) {
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok() || !internal::Writes(*lease->get(), sql)) return lease;
  // A statement that writes (INSERT ... RETURNING) takes its turn with the
  // other writers.
  lease->Reset();
  return pool_->Acquire(ctx, internal::Pool::Access::kWrite);
}

Result<ExecResult> Handle::ExecArgs(const base::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto lease = pool_->Acquire(ctx, internal::Pool::Access::kWrite);
  if (!lease.ok()) return lease.error();
  return internal::ExecOn(*lease->get(), sql, args);
}

Result<Rows> Handle::QueryArgs(const base::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto lease = AcquireFor(ctx, sql);
  if (!lease.ok()) return lease.error();
  internal::Conn* conn = lease->get();
  auto s = PrepareQuery(*conn, sql, args);
  if (!s.ok()) return s.error();
  return Rows(std::move(*lease), conn, s->stmt, s->cached);
}

Result<Row> Handle::QueryRowArgs(const base::Context& ctx, std::string_view sql, std::span<const Arg> args) {
  auto lease = AcquireFor(ctx, sql);
  if (!lease.ok()) return lease.error();
  return internal::QueryRowOn(*lease->get(), sql, args);
}

Status Handle::ExecScript(const base::Context& ctx, std::string_view sql) {
  auto lease = pool_->Acquire(ctx, internal::Pool::Access::kWrite);
  if (!lease.ok()) return lease.error();
  return internal::ExecScriptOn(*lease->get(), sql);
}

Result<Tx> Handle::Begin(const base::Context& ctx, TxTurn turn) {
  WriterWaits waits;
  return Begin(ctx, turn, waits);
}

Result<Tx> Handle::Begin(const base::Context& ctx, TxTurn turn, WriterWaits& waits) {
  using Clock = std::chrono::steady_clock;
  // The first wait counts from when the work came, each later one from
  // when it begins; another program's lock holds them up one busy timeout
  // in all.
  const Clock::time_point from = waits.waited_before_ ? Clock::now() : waits.came_;
  const auto busy = std::chrono::duration_cast<Clock::duration>(pool_->busy_timeout());
  const Clock::time_point until = busy >= Clock::time_point::max() - from ? Clock::time_point::max() : from + busy;
  const base::Duration held_up_left = pool_->busy_timeout() - std::min(pool_->busy_timeout(), waits.held_up_);
  struct Count {
    WriterWaits& waits;
    const internal::Pool& pool;
    const base::Duration before;
    ~Count() {
      waits.held_up_ += pool.HeldUp() - before;
      waits.waited_before_ = true;
    }
  } count{waits, *pool_, pool_->HeldUp()};
  const bool in_parts = turn == TxTurn::kInParts;
  auto lease = pool_->Acquire(ctx, in_parts ? internal::Pool::Access::kWriteInParts : internal::Pool::Access::kWrite,
                              until, held_up_left);
  if (!lease.ok()) return lease.error();
  if (lease->get()->damaged()) return ErrDamaged();
  // BEGIN IMMEDIATE waits for another program's write lock, until `until`
  // at most (the turn's busy handler).
  auto res = internal::ExecOn(*lease->get(), "BEGIN IMMEDIATE", {});
  if (!res.ok()) return res.error();
  const int64_t changes = sqlite3_total_changes64(lease->get()->db());
  return Tx(std::move(*lease), changes, ctx, in_parts);
}

Status Handle::Ping(const base::Context& ctx) {
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  return {};
}

Status Handle::CheckWritable(const base::Context& ctx) {
  auto lease = pool_->Acquire(ctx, internal::Pool::Access::kWrite);
  if (!lease.ok()) return lease.error();
  internal::Conn& conn = *lease->get();
  if (sqlite3_db_readonly(conn.db(), "main") == 1) {
    // SQLite falls back to reading when the file cannot be opened for
    // writing; the system's own check tells why.
    if (::faccessat(AT_FDCWD, pool_->path().c_str(), W_OK, AT_EACCESS) != 0) {
      return Error::New(base::ErrnoText(errno));
    }
    return Error::New("SQLite opened it for reading only");
  }
  // The write lock, without waiting for it: a file another program is
  // writing right now can be written, and is not refused.
  if (auto free = internal::TryWriteLock(conn); !free.ok()) return free.error();
  return {};
}

Result<bool> Handle::WriteLockFree(const base::Context& ctx) {
  auto lease = pool_->Acquire(ctx, internal::Pool::Access::kWrite);
  if (!lease.ok()) return lease.error();
  return internal::TryWriteLock(*lease->get());
}

Status Handle::QuickCheck(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  internal::Conn& conn = *lease->get();
  sqlite3* db = conn.db();
  // A cancelled context interrupts the check where SQLite looks for it.
  const uint64_t callback = ctx.OnCancel([db] { sqlite3_interrupt(db); });
  std::string finding;
  Error failed;
  {
    auto s = conn.Prepare("PRAGMA quick_check");
    if (!s.ok()) {
      failed = Error::Wrap(s.error(), "quick_check");
    } else {
      int rc;
      while ((rc = sqlite3_step(s->stmt)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s->stmt, 0);
        const std::string_view line = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        if (line != "ok" && finding.empty()) finding = line;
      }
      if (rc != SQLITE_DONE) failed = Error::Wrap(conn.LastError(), "quick_check");
      conn.Finish(*s);
    }
  }
  ctx.RemoveCallback(callback);
  if (ctx.Done()) return ctx.Err();
  if (!failed.ok()) return failed;
  if (finding.empty()) return {};
  Error err = Error::New("quick_check: " + finding);
  pool_->health().Mark(err);
  return err;
}

Result<CheckpointResult> Handle::Checkpoint(const base::Context& ctx, CheckpointMode mode, base::Duration wait) {
  // What no reader needs any more is copied beside the writers.
  auto copied = [&]() -> Result<CheckpointResult> {
    auto lease = pool_->Acquire(ctx);
    if (!lease.ok()) return lease.error();
    if (lease->get()->damaged()) return ErrDamaged();
    return internal::CheckpointOn(*lease->get(), SQLITE_CHECKPOINT_PASSIVE, 0);
  }();
  if (!copied.ok() || mode == CheckpointMode::kPassive) return copied;
  auto little_left = [](const CheckpointResult& r) {
    return r.log_frames - r.checkpointed_frames <= kMostFramesLeftToCopy;
  };
  if (!little_left(*copied))
    return CheckpointResult{.log_frames = copied->log_frames, .checkpointed_frames = copied->checkpointed_frames};
  // The writers' turn: the writes before it end first, later ones wait on
  // the pool. What they wrote, and what the readers no longer need, is
  // copied before the write lock is taken. The turn comes before a
  // connection, as for every writer: a checkpoint that held a connection
  // while it waited for its turn could wait for ever for a writer that has
  // the turn and waits for that connection (in a pool of one, say).
  if (Status st = pool_->HoldWriters(ctx); !st.ok()) return st.error();
  struct LetWritersGo {
    internal::Pool& pool;
    ~LetWritersGo() { pool.ReleaseWriters(); }
  } let_go{*pool_};
  auto lease = pool_->Acquire(ctx);  // declared after let_go: given back before the turn
  if (!lease.ok()) return lease.error();
  internal::Conn& conn = *lease->get();
  if (conn.damaged()) return ErrDamaged();
  const auto wait_ms = std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 0,
                                           kLongestReaderWaitMillis);
  // The writers before it may still copy the log after their commits, and
  // SQLite runs one checkpoint at a time.
  if (!pool_->AwaitLogCopies(ctx, std::chrono::milliseconds(wait_ms))) {
    if (ctx.Done()) return ctx.Err();
    return CheckpointResult{.log_frames = copied->log_frames, .checkpointed_frames = copied->checkpointed_frames};
  }
  copied = internal::CheckpointOn(conn, SQLITE_CHECKPOINT_PASSIVE, 0);
  if (!copied.ok()) return copied;
  if (!little_left(*copied))
    return CheckpointResult{.log_frames = copied->log_frames, .checkpointed_frames = copied->checkpointed_frames};
  // No writer of this process runs now. Another program's writer is not
  // waited for: the writers held meanwhile would wait that long besides
  // their own wait at its lock, which alone is counted against their busy
  // timeout. The restart is tried again later.
  auto free = internal::TryWriteLock(conn);
  if (!free.ok()) return free.error();
  if (!*free)
    return CheckpointResult{.log_frames = copied->log_frames, .checkpointed_frames = copied->checkpointed_frames};
  // The readers that use the log (this process's or another program's)
  // are waited for up to `wait`, at most kLongestReaderWaitMillis.
  auto done = internal::CheckpointOn(
      conn, mode == CheckpointMode::kRestart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_TRUNCATE,
      static_cast<int>(wait_ms));
  // The next commit starts the log over: until then it holds nothing needed
  // (the writers are still held).
  if (done.ok() && done->complete) pool_->wal().Restarted();
  return done;
}

int64_t Handle::WalBytes() const {
  struct stat st {};
  if (::stat((pool_->path() + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

base::Time Handle::LastCommit() const { return pool_->wal().LastCommit(); }

bool Handle::WaitForLog(const base::Context& ctx, int64_t bytes, base::Duration timeout) {
  return pool_->wal().WaitFor(ctx, bytes, timeout);
}

void Handle::SlowWritersPast(int64_t bytes, base::Duration longest) {
  pool_->wal().SlowWritersPast(bytes, std::min(longest, pool_->busy_timeout() / 2));
}

Error Handle::Damage() const { return pool_->health().cause(); }

Error Handle::NoSpace() const { return pool_->health().no_space(); }

PoolStats Handle::Stats() const { return pool_->Stats(); }

void Handle::StopWriters() { pool_->StopWriters(); }

Status Handle::Close() { return pool_->Close(); }

}  // namespace orvel::sqlite
