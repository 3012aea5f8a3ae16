// Inside the handle: one SQLite connection with its statement cache, and the
// pool that hands connections out. Not for use outside this package.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::sqlite::internal {

// How long a connection waits for a lock another one holds, unless the
// handle's options say otherwise; a writer waits that long at most from
// when it joins the writers' line (Pool::Acquire).
inline constexpr int kBusyTimeoutMillis = 5000;

// Whether the file was found damaged, shared by the pool's connections.
// Marked when SQLite answers SQLITE_CORRUPT or SQLITE_NOTADB to any of them,
// or by a quick check that found a fault; from then on the connections
// write nothing more (see Handle::Damage). Also whether writes fail for
// lack of space (see Handle::NoSpace).
class Health {
 public:
  // How often, at most, a run of failures for lack of space is reported.
  static constexpr base::Duration kNoSpaceReportInterval = std::chrono::minutes(1);

  Health(std::function<void(const base::Error&)> on_damaged, std::function<void(const NoSpaceReport&)> on_no_space,
         const base::Clock& clock)
      : on_damaged_(std::move(on_damaged)), on_no_space_(std::move(on_no_space)), clock_(clock) {}

  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // The first cause marked; empty while none was.
  base::Error cause() const;
  // Records `cause` when it is the first, and then calls the callback (on
  // this thread, with no lock held).
  void Mark(const base::Error& cause);

  // A write failed for lack of space: counted, and reported when it is
  // the first of a run or a report interval has passed since the last
  // report (on this thread, with no lock held).
  void NoteNoSpace(const base::Error& cause);
  // A write reached the file: ends a run of failures (reported when its
  // start was). Cheap while writes succeed.
  void NoteWritten() {
    if (no_space_.load(std::memory_order_acquire)) EndNoSpace();
  }
  base::Error no_space() const;

 private:
  void EndNoSpace();

  std::atomic<bool> damaged_{false};
  std::atomic<bool> no_space_{false};
  mutable std::mutex mu_;
  base::Error cause_;            // guarded by mu_, as are the fields below
  base::Error no_space_cause_;   // the last failure of the run
  int64_t no_space_failed_ = 0;  // failures since the last report
  base::Time last_report_;       // the zero time: none yet
  bool run_reported_ = false;    // the current run's start was reported
  const std::function<void(const base::Error&)> on_damaged_;
  const std::function<void(const NoSpaceReport&)> on_no_space_;
  const base::Clock& clock_;
};

// What the commits through the pool's connections tell of the write-ahead
// log, shared by them like Health: when the last one ended and how long it
// left the log. The checkpointer (checkpointer.h) waits here for a log that
// grew past its bound, and writers wait here while a log far past it is
// not started over yet.
class WalLog {
 public:
  explicit WalLog(const base::Clock& clock) : clock_(clock) {}

  // A commit through one of the connections ended now, leaving `bytes` of
  // log.
  void Committed(int64_t bytes);
  // Whether a commit that left `frames` frames of log leaves enough of
  // them not copied into the file yet (SQLite's automatic checkpoint
  // threshold, 1000) to copy them now. A log that readers keep from being
  // started over would otherwise be copied after every commit once it
  // holds that many, each copy syncing the file: small commits would then
  // spend their time syncing.
  bool CopyDue(int64_t frames) const;
  // A copy of the log left `frames` of its frames copied into the file.
  void Copied(int64_t frames);
  // The log was started over: nothing in it is needed any more. Called
  // while the writers are held.
  void Restarted();
  // When the last commit ended; zero before any.
  base::Time LastCommit() const;
  // Waits until a commit has left `bytes` or more of log since the last
  // restart (true at once when one has), the context is done or `timeout`
  // passes (false).
  bool WaitFor(const base::Context& ctx, int64_t bytes, base::Duration timeout);

  // From now on a writer waits (WaitToWrite) while commits have left
  // `bytes` or more of log since the last restart, until it is started
  // over, but never past `longest` after the log first reached `bytes`: a
  // log that cannot be started over (another program's reader holds it)
  // slows the writes once, then lets them go on. 0 bytes: writers never
  // wait.
  void SlowWritersPast(int64_t bytes, base::Duration longest);
  // Before a write: waits as SlowWritersPast says, but no later than
  // `until` (the writer's deadline) or until the context is done (the
  // write then goes on and fails on its context or its deadline, if at
  // all).
  void WaitToWrite(const base::Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  const base::Clock& clock_;
  std::atomic<int64_t> last_commit_nanos_{0};
  std::atomic<int64_t> copied_frames_{0};  // by the last copy; 0 after a restart
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t bytes_ = 0;        // guarded by mu_: left by the last commit, 0 after a restart
  int64_t waiting_for_ = 0;  // guarded by mu_: what a waiter waits for; 0: nobody waits
  int64_t slow_past_ = 0;    // guarded by mu_, as are the fields below; 0: writers never wait
  base::Duration longest_{0};
  TimePoint past_since_{};  // when the log reached slow_past_; the zero point while below it
};

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;  // handed out and not yet finished
};

// A prepared statement handed out by Conn::Prepare; give it back with
// Conn::Finish. `cached` is null for a statement made for one use.
struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  CachedStmt* cached = nullptr;
};

// One connection. Used by one thread at a time: the pool hands it out whole.
class Conn {
 public:
  // Opens `path` and applies the connection settings. `health` (which must
  // outlive the connection) is marked when SQLite reports the file damaged;
  // null: nothing is marked. `wal` (which must outlive it too) hears of
  // every commit, and the connection copies the log into the file after a
  // commit as SQLite's own automatic checkpoint would; null: SQLite's own.
  // `busy_millis` is how long a statement waits for a lock another program
  // holds, outside a writer's turn (BeginTurn).
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, base::Time now, Health* health = nullptr,
                                                  WalLog* wal = nullptr, int busy_millis = kBusyTimeoutMillis);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* db() const { return db_; }
  base::Time opened_at() const { return opened_at_; }
  // Whether the caller holding it writes (Pool::Acquire).
  bool writing() const { return writing_; }
  // A writer's turn on this connection (Pool::Acquire): a statement that
  // meets another program's lock waits for it until `until` at most, and
  // no longer once `ctx` is done, `stopped` is set or it has waited there
  // `held_up_left` in all; it then fails (LastError: ErrLocked(), the
  // context's error or ErrStopped()). What it waits there is added to
  // `held_up` (nanoseconds; the pool's count).
  void BeginTurn(const base::Context& ctx, std::chrono::steady_clock::time_point until, base::Duration held_up_left,
                 const std::atomic<bool>* stopped, std::atomic<int64_t>* held_up);
  // The turn is over: the connection waits for locks as it did before.
  void EndTurn();
  // Waits up to `millis` for a lock another connection holds, outside a
  // turn (0: fails at once); RestoreBusyWait sets the usual wait again.
  void SetBusyWait(int millis);
  void RestoreBusyWait();
  // True once the file was found damaged.
  bool damaged() const { return health_ != nullptr && health_->damaged(); }
  Health* health() const { return health_; }
  WalLog* wal() const { return wal_; }
  // Whether a commit left enough of the log not copied into the file yet
  // to copy it (SQLite's automatic checkpoint; WalLog::CopyDue), which
  // CopyLog does once the writer's turn has passed to the next one
  // (Pool::Release).
  bool copy_due() const { return copy_due_; }
  // Copies what no reader needs any more of the log into the file, beside
  // the other connections.
  void CopyLog();
  // Tells the health that a write reached the file when a statement (or,
  // from a transaction's Begin, the transaction) that the connection ran
  // outside any transaction changed rows: the count of changed rows was
  // `changes_before` before it (sqlite3_total_changes64). A statement that
  // changed nothing wrote nothing, and proves no room.
  void NoteCommitted(int64_t changes_before);

  // A statement for `sql` (exactly one statement): the cached one when it is
  // free, else a new one, cached when the text is not cached yet. Once the
  // file was found damaged, a statement that would write fails with
  // ErrDamaged().
  base::Result<Stmt> Prepare(std::string_view sql);
  // Resets a cached statement for its next use, or finalizes a one-use one.
  void Finish(const Stmt& s);

  // Binds `args` to the statement's parameters, which must match in number.
  // `copy` makes SQLite keep its own copy of text and BLOB values.
  base::Error Bind(sqlite3_stmt* stmt, std::span<const Arg> args, bool copy);

  // SQLite's message for the connection's last failure; a failure that
  // says the file is damaged marks it so, and one for lack of space
  // carries ErrNoSpace() and is noted.
  base::Error LastError() const;

  // Rolls back a transaction left open; false when the connection is not
  // fit to be used again.
  bool Settle();

  // Closes the connection; the error SQLite reports, if any. A connection
  // of a damaged file leaves its write-ahead log as it is rather than copy
  // it into the file.
  base::Status Close();

 private:
  Conn(sqlite3* db, base::Time now, Health* health, WalLog* wal, int busy_millis)
      : db_(db), opened_at_(now), health_(health), wal_(wal), busy_millis_(busy_millis) {}
  base::Result<Stmt> PrepareAny(std::string_view sql);
  void EvictIdleStatements();
  // SQLite's hook after each commit, with the frames the log now holds.
  static int AfterCommit(void* conn, sqlite3* db, const char* schema, int frames);
  // SQLite's busy handler during a writer's turn: sleeps a little and asks
  // again while the turn's deadline is ahead and nothing ended it.
  static int WhileBusyInTurn(void* conn, int tries);
  // Why a statement of the turn that met a lock gave up.
  base::Error TurnBusyError() const;

  sqlite3* db_;
  base::Time opened_at_;
  Health* health_;
  WalLog* wal_;
  const int busy_millis_;
  int64_t page_size_ = 4096;
  bool writing_ = false;
  // The writer's turn (BeginTurn): its caller's context, its deadline, how
  // long another program's lock may still hold it up, the pool's stop and
  // the pool's count of time held up.
  base::Context turn_ctx_;
  std::chrono::steady_clock::time_point turn_until_{};
  base::Duration turn_held_up_left_{0};
  const std::atomic<bool>* turn_stopped_ = nullptr;
  std::atomic<int64_t>* turn_held_up_ = nullptr;
  bool copy_due_ = false;
  base::StringMap<CachedStmt> cache_;
};

// The handle's operations on one connection.
base::Result<ExecResult> ExecOn(Conn& conn, std::string_view sql, std::span<const Arg> args);
base::Result<Row> QueryRowOn(Conn& conn, std::string_view sql, std::span<const Arg> args);
base::Status ExecScriptOn(Conn& conn, std::string_view sql);
// Whether `sql` (one statement) writes; false when it does not prepare (its
// error is then the caller's to meet).
bool Writes(Conn& conn, std::string_view sql);
// Takes SQLite's write lock without waiting and lets it go at once: false
// when another connection holds it now; the error of anything else.
base::Result<bool> TryWriteLock(Conn& conn);
// A checkpoint of `sqlite_mode` (SQLITE_CHECKPOINT_...), waiting up to
// `busy_millis` for the locks it needs.
base::Result<CheckpointResult> CheckpointOn(Conn& conn, int sqlite_mode, int busy_millis);

// The connection pool: at most `max_open` connections, at most `max_idle`
// of them kept while unused, each closed once it is `max_lifetime` old.
// Callers beyond the limit wait in line, first come first served.
//
// Writers: Acquire(kWrite) is for work that writes. Writers go one at a
// time, in the order they came: a writer waits in line before it takes a
// connection and holds its turn until it gives the connection back. SQLite
// hands its write lock to whichever connection asks at the moment it is
// free, and one that waits asks again only every 100 ms or so, so on a slow
// machine two writers that take turns at it can keep a third one out past
// the busy timeout ("database is locked"); in line, a writer meets SQLite's
// lock held only by another program. A checkpoint that starts the log over
// takes its turn the same way (HoldWriters), so later writers wait for it
// on the pool, never on SQLite's locks; readers go on meanwhile. A writer
// whose commit left the log long copies it into the file as it gives the
// connection back, once the next writer has the turn (AwaitLogCopies).
//
// The busy timeout bounds a writer's whole wait, from when it came: slowed
// for a long log (WalLog::WaitToWrite), in line, for a connection, and at
// SQLite's lock once it has its turn (Conn::BeginTurn), however many wait
// ahead of it; its caller's deadline, when sooner, bounds it too. So while
// another program holds the write lock, the writer at the head meets it
// and fails "database is locked" (ErrLocked()) at its deadline, and each
// writer behind it fails the same way at its own, not one busy timeout
// after the one before. Work that waits several times (the parts of a
// batch) gives each wait its own deadline, and besides how long another
// program's lock may still hold it up: the pool counts the time the writer
// with the turn waits at such a lock (HeldUp), which holds up every writer
// in line behind it as well, and a writer whose share of it reaches that
// fails as at its deadline. A writer whose context is done leaves the
// line, and one whose context is done by the moment its turn comes gives
// the turn on without writing.
//
// Long work in parts (a batch of events; kWriteInParts) gives way between
// its parts (Tx::GiveWay) and joins the line again; a writer that does not
// write in parts goes before the parts waiting ahead of it unless one of
// them has waited kPartPatience. So a short write waits for one part of
// long work, not for all of it nor for a part of each.
// StopWriters ends the line: the writers in it, and every later one, fail
// with ErrStopped(); the one that has the turn finishes, or fails at
// another program's lock as soon as it asks again.
class Pool {
 public:
  explicit Pool(Handle::Options options);
  ~Pool();

  const std::string& path() const { return path_; }
  Health& health() { return health_; }
  WalLog& wal() { return wal_; }

  // kWriteInParts: a writer that gives way to the others now and then
  // (Tx::GiveWay); it waits in line as any writer does.
  enum class Access { kRead, kWrite, kWriteInParts };
  // A connection; for a writer, with the writers' turn (see above). A
  // writer waits until `until` at most (one busy timeout from now when not
  // given), and while another program's lock has held it up less than
  // `held_up_left`; it fails with the context's error, ErrLocked() once
  // either has passed, ErrStopped() or ErrClosed().
  using TimePoint = std::chrono::steady_clock::time_point;
  base::Result<Lease> Acquire(const base::Context& ctx, Access access = Access::kRead,
                              std::optional<TimePoint> until = std::nullopt,
                              base::Duration held_up_left = base::Duration::max());
  const base::Duration& busy_timeout() const { return busy_timeout_; }
  // How long, in all, the writers that had the turn have waited at another
  // program's lock; it grows only while one waits there.
  base::Duration HeldUp() const { return base::Duration(held_up_.load(std::memory_order_relaxed)); }
  // Takes the writers' turn for work that needs SQLite's write lock
  // without writing through a connection of its own (a checkpoint): waits
  // in line until the writers before it are done, then holds the later ones
  // back until ReleaseWriters. Fails as a writer does when its context,
  // the busy timeout, a stop or the close comes first. A thread that has
  // the turn and asks for it again (a write through the handle inside its
  // own transaction) is refused at once rather than wait for itself.
  base::Status HoldWriters(const base::Context& ctx);
  void ReleaseWriters();
  // The writers waiting in line for the turn: those that give way now and
  // then themselves (kWriteInParts), and the others (a checkpoint's hold
  // among them).
  struct Waiting {
    int in_parts = 0;
    int others = 0;
  };
  Waiting WritersWaiting() const;
  // Ends the writers' line for good (see above); reads go on. Safe to call
  // more than once.
  void StopWriters();
  // With the writers' turn held: waits up to `wait` for the copies of the
  // log that the writers before began after their commits (SQLite runs one
  // checkpoint at a time); false when one still runs.
  bool AwaitLogCopies(const base::Context& ctx, base::Duration wait);
  void Release(std::unique_ptr<Conn> conn);
  base::Status Close();
  PoolStats Stats() const;

 private:
  struct Waiter {
    bool granted = false;        // a connection, or the right to open one, was handed over
    std::unique_ptr<Conn> conn;  // null when the right to open one was handed over
  };
  struct WriterWaiter {
    bool granted = false;                         // the writers' turn was handed over
    bool in_parts = false;                        // it gives way now and then itself
    std::chrono::steady_clock::time_point since;  // when it joined the line
  };
  // How long a writer in parts waits in line, at most, while writers that
  // came after it but do not write in parts go first.
  static constexpr base::Duration kPartPatience = std::chrono::seconds(1);
  // A writer whose share of the time another program's lock may hold it
  // up (held_up_left) is below kHeldUpSpent has spent it: it fails at once
  // rather than wait in line. One that waits in line looks at its share
  // again when it could have been spent, but no more often than
  // kHeldUpRecheck, and never spins (its wait is a sleep, not the pool's
  // lock held).
  static constexpr base::Duration kHeldUpSpent = std::chrono::microseconds(100);
  static constexpr base::Duration kHeldUpRecheck = std::chrono::milliseconds(10);

  base::Result<Lease> OpenGranted();
  bool Expired(const Conn& c, base::Time now) const;
  // With the lock held: lets the first waiter open a connection when a slot
  // is free.
  void GrantSlotLocked();
  // A connection, first come first served; a wait that reaches `until`
  // fails with ErrLocked(). `until` is a writer's, given with its turn: a
  // stop ends its wait (ErrStopped()).
  base::Result<Lease> AcquireConn(const base::Context& ctx, std::optional<TimePoint> until = std::nullopt);
  // The deadline of a writer that joins the line now: the busy timeout
  // from now.
  TimePoint WriterDeadline() const;
  // Waits in line for the writers' turn until `until` at most, and while
  // the writer with the turn has been held up at another program's lock
  // less than `held_up_left` meanwhile.
  base::Status EnterWriters(const base::Context& ctx, TimePoint until, bool in_parts = false,
                            base::Duration held_up_left = base::Duration::max());
  // With the lock held: hands the writers' turn to the next in line, if any.
  void LeaveWritersLocked();

  const std::string path_;
  const int max_open_;
  const int max_idle_;
  const base::Duration max_lifetime_;
  const base::Duration busy_timeout_;
  const base::Clock* const clock_;
  Health health_;
  WalLog wal_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::atomic<bool> writers_stopped_{false};  // set under mu_; read by the busy handler of a turn
  std::atomic<int64_t> held_up_{0};           // HeldUp in nanoseconds; added to by the busy handler of a turn
  bool writer_in_ = false;                    // a writer (or a checkpoint) has the writers' turn
  std::thread::id writer_thread_;             // the thread that took it
  std::deque<WriterWaiter*> writer_line_;     // the writers waiting for it, first come first
  int copying_ = 0;                           // connections copying the log after a commit
  int open_ = 0;                              // counts connections being opened too
  int in_use_ = 0;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently returned last
  std::deque<Waiter*> waiters_;
  int64_t wait_count_ = 0;
  base::Duration wait_duration_{0};
  int64_t max_idle_closed_ = 0;
  int64_t max_lifetime_closed_ = 0;
};

}  // namespace orvel::sqlite::internal
