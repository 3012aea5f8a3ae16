#include "internal/storage/sqlite/conn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <optional>
#include <thread>

#include "internal/storage/sqlite/timekey.h"

namespace orvel::sqlite {

using base::Error;
using base::Result;
using base::Status;

namespace internal {
namespace {

// Statements kept per connection; beyond that the free ones are dropped.
constexpr size_t kMaxCachedStatements = 64;

// Applied to every new connection, in this order.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    // Temporary tables, indexes and the sub-journals of savepoints stay in
    // memory instead of files of their own.
    "PRAGMA temp_store = MEMORY;"
    // The log file is cut back to 4 MiB by the first commit after the log
    // was started over (it never shrinks by itself).
    "PRAGMA journal_size_limit = 4194304;";

// SQLite's own checkpoint threshold (its wal_autocheckpoint default), kept
// by the commit hook that takes the place of SQLite's.
constexpr int kAutoCheckpointFrames = 1000;

// The bytes of a log of `frames` frames of `page_size` pages: a 32-byte
// header, then each frame's 24-byte header and page.
int64_t WalBytesOf(int64_t frames, int64_t page_size) { return 32 + frames * (24 + page_size); }

// True when `rest` holds nothing but blanks, semicolons and comments.
bool OnlyFiller(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const size_t end = rest.find('\n', i);
      i = end == std::string_view::npos ? rest.size() : end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const size_t end = rest.find("*/", i + 2);
      i = end == std::string_view::npos ? rest.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Error Health::cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

void WalLog::Committed(int64_t bytes) {
  last_commit_nanos_.store(clock_.Now().UnixNanos(), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  bytes_ = bytes;
  if (waiting_for_ > 0 && bytes_ >= waiting_for_) cv_.notify_all();
  if (slow_past_ == 0) return;
  if (bytes_ < slow_past_) {
    // Started over without a checkpoint of ours (SQLite found no reader in
    // the log): nothing to wait for.
    if (past_since_ != TimePoint{}) cv_.notify_all();
    past_since_ = TimePoint{};
  } else if (past_since_ == TimePoint{}) {
    past_since_ = std::chrono::steady_clock::now();
  }
}

bool WalLog::CopyDue(int64_t frames) const {
  int64_t copied = copied_frames_.load(std::memory_order_relaxed);
  // A log started over since (SQLite does so by itself when no reader uses
  // it) holds nothing copied yet.
  if (frames < copied) copied = 0;
  return frames - copied >= kAutoCheckpointFrames;
}

void WalLog::Copied(int64_t frames) { copied_frames_.store(frames, std::memory_order_relaxed); }

void WalLog::Restarted() {
  copied_frames_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  bytes_ = 0;
  past_since_ = TimePoint{};
  cv_.notify_all();
}

void WalLog::SlowWritersPast(int64_t bytes, base::Duration longest) {
  std::lock_guard lock(mu_);
  slow_past_ = std::max<int64_t>(bytes, 0);
  longest_ = longest;
  past_since_ = slow_past_ > 0 && bytes_ >= slow_past_ ? std::chrono::steady_clock::now() : TimePoint{};
  cv_.notify_all();
}

void WalLog::WaitToWrite(const base::Context& ctx, TimePoint until) {
  std::unique_lock lock(mu_);
  if (slow_past_ == 0 || bytes_ < slow_past_) return;
  // Saturated: a longest wait of Duration::max() means until the restart.
  const TimePoint slowed_until = longest_ >= TimePoint::max() - past_since_ ? TimePoint::max() : past_since_ + longest_;
  base::WaitOn(
      lock, cv_, ctx, [&] { return slow_past_ == 0 || bytes_ < slow_past_; }, std::min(until, slowed_until));
}

base::Time WalLog::LastCommit() const {
  const int64_t nanos = last_commit_nanos_.load(std::memory_order_relaxed);
  if (nanos == 0) return base::Time();
  return base::Time::FromUnix(nanos / 1000000000, nanos % 1000000000);
}

bool WalLog::WaitFor(const base::Context& ctx, int64_t bytes, base::Duration timeout) {
  std::unique_lock lock(mu_);
  waiting_for_ = bytes;
  const auto got = base::WaitOn(
      lock, cv_, ctx, [&] { return bytes_ >= bytes; }, base::DeadlineAfter(timeout));
  waiting_for_ = 0;
  return got == base::WaitResult::kReady;
}

void Health::Mark(const Error& cause) {
  {
    std::lock_guard lock(mu_);
    if (damaged_.load(std::memory_order_relaxed)) return;
    cause_ = cause;
    damaged_.store(true, std::memory_order_release);
  }
  if (on_damaged_) on_damaged_(cause);
}

void Health::NoteNoSpace(const Error& cause) {
  std::optional<NoSpaceReport> report;
  {
    std::lock_guard lock(mu_);
    no_space_.store(true, std::memory_order_release);
    no_space_cause_ = cause;
    ++no_space_failed_;
    const base::Time now = clock_.Now();
    if (last_report_.IsZero() || now.Sub(last_report_) >= kNoSpaceReportInterval) {
      report = NoSpaceReport{.failing = true, .failed = no_space_failed_, .cause = cause};
      no_space_failed_ = 0;
      last_report_ = now;
      run_reported_ = true;
    }
  }
  if (report && on_no_space_) on_no_space_(*report);
}

void Health::EndNoSpace() {
  std::optional<NoSpaceReport> report;
  {
    std::lock_guard lock(mu_);
    if (!no_space_.load(std::memory_order_relaxed)) return;
    no_space_.store(false, std::memory_order_release);
    // A run whose start went unreported (it began less than an interval
    // after the last report) ends unreported too: its failures are counted
    // in the next report, so a file system that fills and frees by turns
    // gives no more than a few lines a minute.
    if (run_reported_) {
      report = NoSpaceReport{.failing = false, .failed = no_space_failed_, .cause = no_space_cause_};
      no_space_failed_ = 0;
      last_report_ = clock_.Now();
      run_reported_ = false;
    }
    no_space_cause_ = Error();
  }
  if (report && on_no_space_) on_no_space_(*report);
}

Error Health::no_space() const {
  if (!no_space_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  return no_space_cause_;
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, base::Time now, Health* health, WalLog* wal,
                                         int busy_millis) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Error::New(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  std::unique_ptr<Conn> conn(new Conn(db, now, health, wal, busy_millis));
  // The busy timeout goes first, so that switching a new file to WAL waits
  // for a concurrent opener instead of failing at once.
  sqlite3_busy_timeout(db, busy_millis);
  if (sqlite3_exec(db, kConnectionSettings, nullptr, nullptr, nullptr) != SQLITE_OK) return conn->LastError();
  if (RegisterTimeKey(db) != SQLITE_OK) return conn->LastError();
  if (wal != nullptr) {
    auto page = QueryRowOn(*conn, "PRAGMA page_size", {});
    if (!page.ok()) return page.error();
    conn->page_size_ = page->Int64(0);
    // In place of SQLite's own checkpoint after a commit, so that the pool
    // hears how long the log is, and copies it once the writer's turn has
    // passed on.
    sqlite3_wal_hook(db, &Conn::AfterCommit, conn.get());
  }
  return conn;
}

Conn::~Conn() { (void)Close(); }

int Conn::AfterCommit(void* arg, sqlite3*, const char*, int frames) {
  auto& conn = *static_cast<Conn*>(arg);
  conn.wal_->Committed(WalBytesOf(frames, conn.page_size_));
  // Not here, under the writer's turn: a long log that a reader held would
  // hold up every writer in line while it is copied.
  if (conn.wal_->CopyDue(frames)) conn.copy_due_ = true;
  return SQLITE_OK;
}

void Conn::BeginTurn(const base::Context& ctx, std::chrono::steady_clock::time_point until, base::Duration held_up_left,
                     const std::atomic<bool>* stopped, std::atomic<int64_t>* held_up) {
  writing_ = true;
  turn_ctx_ = ctx;
  turn_until_ = until;
  turn_held_up_left_ = held_up_left;
  turn_stopped_ = stopped;
  turn_held_up_ = held_up;
  sqlite3_busy_handler(db_, &Conn::WhileBusyInTurn, this);
}

void Conn::EndTurn() {
  writing_ = false;
  turn_ctx_ = base::Context();
  turn_stopped_ = nullptr;
  turn_held_up_ = nullptr;
  if (db_ != nullptr) RestoreBusyWait();
}

void Conn::SetBusyWait(int millis) { sqlite3_busy_timeout(db_, millis); }

void Conn::RestoreBusyWait() {
  if (writing_) {
    sqlite3_busy_handler(db_, &Conn::WhileBusyInTurn, this);
  } else {
    sqlite3_busy_timeout(db_, busy_millis_);
  }
}

int Conn::WhileBusyInTurn(void* arg, int tries) {
  auto& conn = *static_cast<Conn*>(arg);
  if (conn.turn_stopped_ != nullptr && conn.turn_stopped_->load(std::memory_order_acquire)) return 0;
  if (conn.turn_ctx_.Done()) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (now >= conn.turn_until_ || conn.turn_held_up_left_ <= base::Duration(0)) return 0;
  // Short sleeps, so that a lock let go is taken soon after, and a stop or
  // a caller who has gone is noticed soon.
  static constexpr int kSleepMillis[] = {1, 2, 5, 10, 15, 20, 25};
  constexpr int kLast = static_cast<int>(std::size(kSleepMillis)) - 1;
  const std::chrono::steady_clock::duration step = std::chrono::milliseconds(kSleepMillis[std::clamp(tries, 0, kLast)]);
  std::this_thread::sleep_for(
      std::min({step, conn.turn_until_ - now,
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(conn.turn_held_up_left_)}));
  // The whole sleep, a loaded machine's oversleeping included, held up this
  // writer and those in line behind it.
  const auto slept = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - now);
  conn.turn_held_up_left_ -= slept;
  if (conn.turn_held_up_ != nullptr) conn.turn_held_up_->fetch_add(slept.count(), std::memory_order_relaxed);
  return 1;
}

Error Conn::TurnBusyError() const {
  if (turn_stopped_ != nullptr && turn_stopped_->load(std::memory_order_acquire)) return ErrStopped();
  if (Error err = turn_ctx_.Err(); !err.ok()) return err;
  return Error::WithCause(sqlite3_errmsg(db_), ErrLocked());
}

void Conn::CopyLog() {
  copy_due_ = false;
  // Nothing of the log goes into a damaged file.
  if (damaged()) return;
  int log = 0, copied = 0;
  // Busy when another copy runs: that one copies these frames too.
  if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK &&
      wal_ != nullptr) {
    wal_->Copied(copied);
  }
}

Status Conn::Close() {
  if (db_ == nullptr) return {};
  // The last connection to close would copy the log into the damaged file.
  if (damaged()) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  const int rc = sqlite3_close_v2(db_);
  Status st;
  if (rc != SQLITE_OK) st = Error::New(sqlite3_errstr(rc));
  db_ = nullptr;
  return st;
}

void Conn::NoteCommitted(int64_t changes_before) {
  if (health_ != nullptr && sqlite3_get_autocommit(db_) != 0 && sqlite3_total_changes64(db_) != changes_before) {
    health_->NoteWritten();
  }
}

Error Conn::LastError() const {
  const int code = sqlite3_errcode(db_) & 0xff;
  // SQLite answers SQLITE_FULL for a write the file system had no room
  // for; growing the shared-memory index fails as an I/O error with the
  // system's own cause.
  const int sys = sqlite3_system_errno(db_);
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT))) {
    Error err = Error::WithCause(sqlite3_errmsg(db_), ErrNoSpace());
    if (health_ != nullptr) health_->NoteNoSpace(err);
    return err;
  }
  if (code == SQLITE_BUSY) return writing_ ? TurnBusyError() : Error::WithCause(sqlite3_errmsg(db_), ErrLocked());
  Error err = Error::New(sqlite3_errmsg(db_));
  if (health_ != nullptr && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)) health_->Mark(err);
  return err;
}

void Conn::EvictIdleStatements() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.busy) {
      ++it;
    } else {
      sqlite3_finalize(it->second.stmt);
      it = cache_.erase(it);
    }
  }
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto s = PrepareAny(sql);
  if (s.ok() && damaged() && sqlite3_stmt_readonly(s->stmt) == 0) {
    Finish(*s);
    return ErrDamaged();
  }
  return s;
}

Result<Stmt> Conn::PrepareAny(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Stmt{it->second.stmt, &it->second};
  }
  if (sql.size() > static_cast<size_t>(INT_MAX)) return Error::New("sqlite: statement too long");
  const bool keep = it == cache_.end();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) return LastError();
  if (stmt == nullptr) return Error::New("sqlite: empty statement");
  if (!OnlyFiller(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    sqlite3_finalize(stmt);
    return Error::New("sqlite: more than one statement (use ExecScript)");
  }
  if (!keep) return Stmt{stmt, nullptr};
  if (cache_.size() >= kMaxCachedStatements) EvictIdleStatements();
  if (cache_.size() >= kMaxCachedStatements) return Stmt{stmt, nullptr};
  auto [pos, inserted] = cache_.emplace(std::string(sql), CachedStmt{stmt, true});
  return Stmt{stmt, &pos->second};
}

void Conn::Finish(const Stmt& s) {
  if (s.stmt == nullptr) return;
  if (s.cached != nullptr) {
    sqlite3_reset(s.stmt);
    s.cached->busy = false;
  } else {
    sqlite3_finalize(s.stmt);
  }
}

Error Conn::Bind(sqlite3_stmt* stmt, std::span<const Arg> args, bool copy) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(want) != args.size()) {
    return Error::New("sqlite: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  const auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    const int pos = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull: rc = sqlite3_bind_null(stmt, pos); break;
      case Arg::Kind::kInt: rc = sqlite3_bind_int64(stmt, pos, a.int_value()); break;
      case Arg::Kind::kReal: rc = sqlite3_bind_double(stmt, pos, a.real_value()); break;
      case Arg::Kind::kText: {
        const std::string_view b = a.bytes();  // never a null pointer, so "" stays text
        rc = sqlite3_bind_text64(stmt, pos, b.data(), b.size(), destructor, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBlob: {
        const std::string_view b = a.bytes();
        rc = sqlite3_bind_blob64(stmt, pos, b.data(), b.size(), destructor);
        break;
      }
    }
    if (rc != SQLITE_OK) return LastError();
  }
  return {};
}

bool Conn::Settle() {
  if (db_ == nullptr) return false;
  if (sqlite3_get_autocommit(db_) != 0) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

Result<ExecResult> ExecOn(Conn& conn, std::string_view sql, std::span<const Arg> args) {
  auto s = conn.Prepare(sql);
  if (!s.ok()) return s.error();
  // The values are read only while the statement runs, here.
  if (Error err = conn.Bind(s->stmt, args, /*copy=*/false); !err.ok()) {
    conn.Finish(*s);
    return err;
  }
  const int64_t changes = sqlite3_total_changes64(conn.db());
  int rc;
  while ((rc = sqlite3_step(s->stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error err = conn.LastError();
    conn.Finish(*s);
    return err;
  }
  ExecResult res{sqlite3_changes64(conn.db()), sqlite3_last_insert_rowid(conn.db())};
  conn.NoteCommitted(changes);
  conn.Finish(*s);
  return res;
}

bool Writes(Conn& conn, std::string_view sql) {
  auto s = conn.Prepare(sql);
  if (!s.ok()) return false;
  const bool writes = sqlite3_stmt_readonly(s->stmt) == 0;
  conn.Finish(*s);
  return writes;
}

Result<CheckpointResult> CheckpointOn(Conn& conn, int sqlite_mode, int busy_millis) {
  conn.SetBusyWait(busy_millis);
  int log = 0, done = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn.db(), nullptr, sqlite_mode, &log, &done);
  Error err;
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) err = conn.LastError();
  conn.RestoreBusyWait();
  if (rc == SQLITE_OK && conn.wal() != nullptr) conn.wal()->Copied(done);
  if (!err.ok()) return err;
  return CheckpointResult{.complete = rc == SQLITE_OK && log == done, .log_frames = log, .checkpointed_frames = done};
}

Result<bool> TryWriteLock(Conn& conn) {
  conn.SetBusyWait(0);
  auto begun = ExecOn(conn, "BEGIN IMMEDIATE", {});
  const bool busy = !begun.ok() && (sqlite3_errcode(conn.db()) & 0xff) == SQLITE_BUSY;
  conn.RestoreBusyWait();
  if (busy) return false;
  if (!begun.ok()) return begun.error();
  if (auto r = ExecOn(conn, "ROLLBACK", {}); !r.ok()) return r.error();
  return true;
}

Status ExecScriptOn(Conn& conn, std::string_view sql) {
  // A script's statements are not looked at one by one: none runs on a
  // damaged file.
  if (conn.damaged()) return ErrDamaged();
  // sqlite3_exec wants a NUL-terminated text.
  const std::string text(sql);
  if (sqlite3_exec(conn.db(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return conn.LastError();
  return {};
}

}  // namespace internal

// Copies the current row of a statement.
class RowReader {
 public:
  static Row Read(sqlite3_stmt* stmt) {
    Row row;
    const int n = sqlite3_column_count(stmt);
    row.cells_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Row::Cell& c = row.cells_[static_cast<size_t>(i)];
      c.type = sqlite3_column_type(stmt, i);
      if (c.type == SQLITE_NULL) continue;
      c.int_value = sqlite3_column_int64(stmt, i);
      c.real_value = sqlite3_column_double(stmt, i);
      if (c.type == SQLITE_BLOB) {
        const void* p = sqlite3_column_blob(stmt, i);
        c.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      } else {
        const unsigned char* p = sqlite3_column_text(stmt, i);
        c.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    return row;
  }
};

namespace internal {

Result<Row> QueryRowOn(Conn& conn, std::string_view sql, std::span<const Arg> args) {
  auto s = conn.Prepare(sql);
  if (!s.ok()) return s.error();
  // One step only, so the values need not outlive this call.
  if (Error err = conn.Bind(s->stmt, args, /*copy=*/false); !err.ok()) {
    conn.Finish(*s);
    return err;
  }
  const int64_t changes = sqlite3_total_changes64(conn.db());
  const int rc = sqlite3_step(s->stmt);
  if (rc == SQLITE_DONE) {
    conn.NoteCommitted(changes);
    conn.Finish(*s);
    return ErrNoRows();
  }
  if (rc != SQLITE_ROW) {
    Error err = conn.LastError();
    conn.Finish(*s);
    return err;
  }
  Row row = RowReader::Read(s->stmt);
  // A write (INSERT ... RETURNING) runs on to its end, where it commits
  // outside a transaction: SQLite tells the commit hook (and so the log's
  // bookkeeping) only of a commit made by a step. The rows after the first
  // are not read.
  if (!sqlite3_stmt_readonly(s->stmt)) {
    int more = SQLITE_ROW;
    while (more == SQLITE_ROW) more = sqlite3_step(s->stmt);
    if (more != SQLITE_DONE) {
      Error err = conn.LastError();
      conn.Finish(*s);
      return err;
    }
  }
  // Resetting ends the statement (a read's snapshot, or a write's commit had
  // it not run to its end), so its outcome counts.
  if (sqlite3_reset(s->stmt) != SQLITE_OK) {
    Error err = conn.LastError();
    conn.Finish(*s);
    return err;
  }
  conn.NoteCommitted(changes);
  conn.Finish(*s);
  return row;
}

}  // namespace internal
}  // namespace orvel::sqlite
