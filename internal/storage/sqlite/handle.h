// The shared handle to the daemon's SQLite database: a pool of connections
// over which every store runs plain SQL.
//
// Every connection the pool opens carries journal mode WAL, synchronous
// NORMAL, foreign keys ON, a busy timeout of 5000 ms, temporary storage
// (savepoint sub-journals, sorts) in memory, a journal size limit of 4 MiB
// (see below) and the SQL function time_key
// (see timekey.h; used in queries, never in the schema, so that any SQLite
// tool can work on the file). A connection serves one caller at a time; the
// pool keeps at most `max_open` of them and callers beyond that wait in line
// (their wait ends when their context is cancelled or its deadline passes).
//
// Every value reaches SQL as a bound parameter ("?" in the statement). The
// handle prepares each statement text once per connection and reuses it.
//
//   sqlite::Handle& h = db->Pool();
//
//   auto res = h.Exec(ctx, "INSERT INTO notes (id, body, weight) VALUES (?, ?, ?)",
//                     id, body, std::optional<double>());   // weight NULL
//
//   auto row = h.QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", key);
//   if (!row.ok()) return row.error().Is(sqlite::ErrNoRows()) ? NotFound() : row.error();
//   std::string value = row->Text(0);
//
//   auto rows = h.Query(ctx, "SELECT id, pid FROM agent_processes WHERE tenant_id = ?", tenant);
//   if (!rows.ok()) return rows.error();
//   while (rows->Next()) Use(rows->Text(0), rows->Int64(1));
//   if (rows->Err()) return rows->Err();
//
//   base::Status st = h.WithTx(ctx, [&](sqlite::Tx& tx) -> base::Status {
//     if (auto r = tx.Exec("UPDATE t SET n = n + 1 WHERE id = ?", id); !r.ok()) return r.error();
//     return base::OkStatus();
//   });
//
// Inside a transaction every statement goes through the Tx: a write through
// the handle would wait for the transaction's own end, and on the thread
// that holds the transaction it fails at once instead ("sqlite: this
// thread's own write is under way ...").
//
// Errors from SQLite carry SQLite's own message ("FOREIGN KEY constraint
// failed", "database is locked"); callers add their prefix.
//
// Writers go one at a time, in the order they came: Exec, ExecScript,
// Begin (to the transaction's end), and a QueryRow or Query whose statement
// writes (INSERT ... RETURNING) wait their turn on the pool. So a write of
// this handle never waits on SQLite's write lock for another one (SQLite's
// busy handler would give it to whichever asks at the moment it is free,
// and on a slow machine a writer could wait out the busy timeout while
// others take turns); only another program's writer is met there.
//
// The busy timeout bounds each writer's whole wait from when it came (the
// slow-down for a long log below, the line, a connection and another
// program's lock together), or its context's deadline when that is sooner:
// while another program holds the write lock (the sqlite3 shell after
// BEGIN IMMEDIATE), every writer in line fails "database is locked"
// (ErrLocked()) by one busy timeout after it came, however many were
// ahead. Work that waits for its turn several times (a batch written in
// parts) is held up by another program's lock one busy timeout in all
// (WriterWaits), however often that lock comes and goes. A writer whose
// context is cancelled or past its deadline leaves the line without
// writing, also when that happens the moment its turn comes; a transaction
// whose context is done by its Commit is rolled back instead. StopWriters
// ends the line when the program stops: the writers in it and every later
// one fail with ErrStopped() at once, while reads go on.
//
// The write-ahead log. SQLite copies the log into the file after commits
// (a passive checkpoint once it holds 1000 pages, as SQLite does by
// itself; here once 1000 pages of it are not copied yet, so that many
// small commits do not each sync the file, and by the writer that
// committed once the next writer has its turn, so that a long log holds up
// no other write), but starts it
// over only when a writer finds no reader using it, which a steady stream
// of overlapping readers may never allow; and the file never shrinks by
// itself. Checkpoint(kRestart or kTruncate) makes that moment: it copies
// what no reader needs beside the writers, and once little is left to copy
// it takes the writers' turn (later writes wait on the pool; reads go on),
// lets the copies after the last commits end, copies the rest, waits a
// short while for the readers in the log to end (but not for another
// program's writer, which would hold up the writers in line beyond their
// own wait at its lock) and starts it over;
// readers that start after the copy read the file, not the log. The first
// commit after it cuts the file back to the journal size limit. The
// daemon's Checkpointer does so when the log grows past its bound and once
// the writes stop, and makes the writers wait (SlowWritersPast, within
// their busy timeout) while a log far past its bound is not started over
// yet (checkpointer.h). So readers
// keep it short: a cursor holds its snapshot, and a restart waits for it,
// until it is closed; read what is needed, close, then work on it. Another
// program's open transaction on the file keeps the log from being started
// over until it ends.
//
// A damaged file: once SQLite answers any statement that the file is not a
// database or is malformed (SQLITE_NOTADB, SQLITE_CORRUPT), or QuickCheck
// finds a fault, the handle writes nothing more to it: every statement that
// would write, every Begin, Commit and ExecScript fails with ErrDamaged(),
// and the write-ahead log stays beside the file instead of being copied into
// it at close. Reads go on as far as the file allows. Damage() says why.
//
// A full file system: a write that fails for lack of space (SQLite's
// "database or disk is full") fails with an error that Is(ErrNoSpace()).
// From then until a write reaches the file again NoSpace() holds the last
// such failure, and the handle tells Options::on_no_space: at the first
// failure, at most once a minute while they go on (with their count), and
// once when a write succeeds again.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

struct sqlite3_stmt;

namespace orvel::sqlite {

// The error of QueryRow when the query returns no row
// ("sqlite: no rows in result set"); compare with Is().
const base::Error& ErrNoRows();
// The error of every operation on a closed handle ("sqlite: database is closed").
const base::Error& ErrClosed();
// The error of every write once the file was found damaged
// ("sqlite: the database file is damaged; nothing more is written to it").
const base::Error& ErrDamaged();
// The cause that a failure for lack of space carries ("database or disk is
// full"; the failure itself keeps SQLite's message); compare with Is().
const base::Error& ErrNoSpace();
// The error of a write that did not get SQLite's write lock within the
// busy timeout since it came ("database is locked", SQLite's own words):
// the writer that met another program's lock, and those in line behind it,
// alike; compare with Is().
const base::Error& ErrLocked();
// The error of every write once StopWriters was called ("sqlite: writes
// are stopped; the database is closing").
const base::Error& ErrStopped();

// What Handle::Options::on_no_space hears.
struct NoSpaceReport {
  bool failing = false;  // true: writes fail for lack of space; false: one succeeded again
  int64_t failed = 0;    // writes that failed for lack of space since the previous report
  base::Error cause;     // the last such failure
};

// Bytes bound as a BLOB (a std::string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

// One bound parameter. Built implicitly from the supported types:
//   text      std::string, std::string_view, const char* (a null pointer binds NULL)
//   integers  signed integers, unsigned ones narrower than 64 bits, bool (0 or 1)
//   reals     float, double
//   BLOB      Blob
//   NULL      nullptr, std::nullopt, an empty std::optional<T> (else its value)
// Text and BLOB parameters refer to the caller's bytes, which must stay alive
// for the duration of the call.
class Arg {
 public:
  enum class Kind : uint8_t { kNull, kInt, kReal, kText, kBlob };

  Arg() = default;
  Arg(std::nullptr_t) {}                               // NOLINT: implicit by design
  Arg(std::nullopt_t) {}                               // NOLINT
  Arg(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t> &&
           (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t))) Arg(T v)
      : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kReal), real_(static_cast<double>(v)) {}                      // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), data_(v.data()), size_(v.size()) {}    // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), data_(v.data()), size_(v.size()) {}  // NOLINT
  Arg(const char* v)
      : kind_(v ? Kind::kText : Kind::kNull), data_(v), size_(v ? std::char_traits<char>::length(v) : 0) {}  // NOLINT
  Arg(Blob v) : kind_(Kind::kBlob), data_(v.bytes.data()), size_(v.bytes.size()) {}                          // NOLINT
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// NULL for the empty text, else the text (for columns where "not set" is NULL).
inline Arg NullIfEmpty(std::string_view s) { return s.empty() ? Arg() : Arg(s); }

// What an Exec changed.
struct ExecResult {
  int64_t rows_affected = 0;   // rows changed by the statement
  int64_t last_insert_id = 0;  // rowid of the connection's last insert
};

// How far a checkpoint goes (SQLite's modes of the same names).
enum class CheckpointMode {
  kPassive,   // copies what no reader needs any more; waits for nothing
  kRestart,   // copies everything with no reader in the log; the next writer starts it over
  kTruncate,  // as kRestart, and the log file is emptied
};

// What a checkpoint did.
struct CheckpointResult {
  bool complete = false;            // false: a reader or writer held it up
  int64_t log_frames = 0;           // frames in the log
  int64_t checkpointed_frames = 0;  // of them, copied into the file
};

// Pool figures at one moment.
struct PoolStats {
  int max_open_connections = 0;
  int open_connections = 0;  // in use and idle
  int in_use = 0;
  int idle = 0;
  int writers_waiting = 0;          // writers (or a checkpoint) in line for their turn
  int64_t wait_count = 0;           // callers that had to wait for a connection
  base::Duration wait_duration{0};  // their total wait
  int64_t max_idle_closed = 0;      // closed because the idle set was full
  int64_t max_lifetime_closed = 0;  // closed because they reached their lifetime
};

// One row read by QueryRow, held in memory. Reading a column as another
// type converts it the way SQLite does (a NULL reads as 0 or empty text).
class Row {
 public:
  int ColumnCount() const { return static_cast<int>(cells_.size()); }
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  bool Bool(int col) const { return Int64(col) != 0; }
  const std::string& Text(int col) const;
  std::string Blob(int col) const { return Text(col); }
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt64(int col) const;

 private:
  friend class RowReader;
  struct Cell {
    int type = 0;  // SQLite's fundamental type code
    int64_t int_value = 0;
    double real_value = 0;
    std::string bytes;
  };
  std::vector<Cell> cells_;
};

namespace internal {
class Conn;
class Pool;
struct CachedStmt;

// A connection taken from the pool; given back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  Conn* get() const { return conn_.get(); }
  Pool* pool() const { return pool_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Reset();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};
}  // namespace internal

// A cursor over the rows of a query. It holds its connection (and, outside a
// transaction, SQLite's read snapshot) until it is closed or destroyed, so
// keep it short-lived. Getters read the current row; TextView stays valid
// until the next call of Next.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // The error that ended the iteration; empty when it ran to the end.
  const base::Error& Err() const { return err_; }
  // Ends the iteration early and gives the connection back.
  void Close();

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  bool Bool(int col) const { return Int64(col) != 0; }
  std::string_view TextView(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::string Blob(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt64(int col) const;

 private:
  friend class Handle;
  friend class Tx;
  Rows(internal::Lease lease, internal::Conn* conn, sqlite3_stmt* stmt, internal::CachedStmt* cached);

  internal::Lease lease_;  // empty when the rows belong to a transaction
  internal::Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  internal::CachedStmt* cached_ = nullptr;
  base::Error err_;
  bool done_ = false;
};

// A write transaction on one connection, begun with BEGIN IMMEDIATE so that it
// holds SQLite's write lock from the start: a second writer waits (up to the
// busy timeout) instead of failing later at its first write. Destroying an
// open transaction rolls it back. Rows read in a transaction must be closed
// before Commit or Rollback.
class Tx {
 public:
  Tx(Tx&& other) noexcept = default;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx();

  template <typename... Args>
  base::Result<ExecResult> Exec(std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> bound{Arg(args)...};
    return ExecArgs(sql, bound);
  }
  template <typename... Args>
  base::Result<Rows> Query(std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> bound{Arg(args)...};
    return QueryArgs(sql, bound);
  }
  template <typename... Args>
  base::Result<Row> QueryRow(std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> bound{Arg(args)...};
    return QueryRowArgs(sql, bound);
  }
  // Runs a text of several statements, without parameters.
  base::Status ExecScript(std::string_view sql);

  // Commits; when the context the transaction began with is done by now
  // (its caller has gone), rolls back instead and fails with that
  // context's error.
  base::Status Commit();
  base::Status Rollback();

  // For a transaction begun in parts (Handle::Begin): whether it should
  // give way now, having held the writers' turn for `to_writers` or longer
  // while another writer (or a checkpoint) waits, or for `to_parts` or
  // longer while another transaction in parts waits. A long piece of work
  // that may be committed in parts then commits what it has and begins
  // again behind them, so that no write waits behind all of it, while
  // long pieces of work take turns in longer slices among themselves. Always
  // false for a transaction begun whole.
  bool GiveWay(base::Duration to_writers, base::Duration to_parts) const;

  base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  base::Result<Row> QueryRowArgs(std::string_view sql, std::span<const Arg> args);

 private:
  friend class Handle;
  Tx(internal::Lease lease, int64_t changes_at_begin, base::Context ctx, bool in_parts)
      : lease_(std::move(lease)),
        changes_at_begin_(changes_at_begin),
        ctx_(std::move(ctx)),
        began_(std::chrono::steady_clock::now()),
        in_parts_(in_parts) {}
  internal::Lease lease_;                        // empty once committed or rolled back
  int64_t changes_at_begin_;                     // the connection's changed rows when it began
  base::Context ctx_;                            // the caller's, as given to Begin
  std::chrono::steady_clock::time_point began_;  // when it took the writers' turn
  bool in_parts_;                                // begun as a part (Handle::TxTurn::kInParts)
};

// The waits of one piece of work for the writers' turn, bound together: work
// that begins several transactions in turn (a batch written in parts, which
// gives way between them and waits in line again) is held up by another
// program's write lock one busy timeout at most in all, however often that
// lock comes and goes, and each of its waits ends one busy timeout after it
// began (the first: after the work came) as any writer's does. Held up
// counts the time the writer with the turn (this one, or one ahead of it
// in line) waits at such a lock; the time this work holds the turn and
// writes, and the time it waits for this program's other writes, do not
// count. Each Begin given it fails ErrLocked() once what is left of it is
// used up, and adds what it was held up to it. For one piece of work on
// one thread.
//
//   sqlite::WriterWaits waits;                       // the work came now
//   auto tx = h.Begin(ctx, Handle::TxTurn::kInParts, waits);
//   ... commit the part, then the next one may be held up what is left:
//   tx = h.Begin(ctx, Handle::TxTurn::kInParts, waits);
class WriterWaits {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Work that came at `came` (now when not given): its first wait counts
  // from then.
  explicit WriterWaits(TimePoint came = std::chrono::steady_clock::now()) : came_(came) {}

  // How long another program's lock has held up its waits so far.
  base::Duration held_up() const { return held_up_; }

 private:
  friend class Handle;
  TimePoint came_;
  base::Duration held_up_{0};
  bool waited_before_ = false;  // a Begin has counted its wait
};

// The pooled database handle, shared by every store and safe for concurrent
// use. It is owned by DB (db.h), which outlives every user; users never
// close it.
class Handle {
 public:
  struct Options {
    std::string path;
    int max_open = 8;
    int max_idle = 2;
    base::Duration max_lifetime = std::chrono::minutes(30);
    // How long a statement waits for a lock another program holds, and a
    // writer at most from when it joins the writers' line.
    base::Duration busy_timeout = std::chrono::seconds(5);
    const base::Clock* clock = nullptr;  // for connection lifetimes; the real clock when null
    // Called once, on the thread that found it, when the file is first found
    // damaged, with SQLite's message (or the quick check's first finding).
    // It must not use the handle.
    std::function<void(const base::Error& cause)> on_damaged;
    // Called on the thread of the write that changed it (see the top of
    // this file; the time comes from `clock`). It must not use the handle.
    std::function<void(const NoSpaceReport& report)> on_no_space;
  };
  explicit Handle(Options options);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  template <typename... Args>
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> bound{Arg(args)...};
    return ExecArgs(ctx, sql, bound);
  }
  template <typename... Args>
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> bound{Arg(args)...};
    return QueryArgs(ctx, sql, bound);
  }
  // The first row of a query; ErrNoRows() when there is none.
  template <typename... Args>
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> bound{Arg(args)...};
    return QueryRowArgs(ctx, sql, bound);
  }
  // Runs a text of several statements, without parameters.
  base::Status ExecScript(const base::Context& ctx, std::string_view sql);

  // Begins a write transaction (BEGIN IMMEDIATE). The transaction keeps
  // `ctx` to its end: Commit rolls back once it is done. kInParts: one part
  // of a long piece of work that commits in parts and gives way to other
  // writers between them (Tx::GiveWay). It waits for its turn one busy
  // timeout from now at most; with `waits`, one busy timeout from when the
  // work came for its first wait, and while another program's lock has
  // held up the work less than one busy timeout in all (WriterWaits).
  enum class TxTurn { kWhole, kInParts };
  base::Result<Tx> Begin(const base::Context& ctx, TxTurn turn = TxTurn::kWhole);
  base::Result<Tx> Begin(const base::Context& ctx, TxTurn turn, WriterWaits& waits);

  // Runs `fn(Tx&) -> base::Status` in a write transaction: commits when it
  // succeeds, rolls back and returns its error when it fails. Begin and
  // commit failures are returned as SQLite reports them.
  template <typename Fn>
  base::Status WithTx(const base::Context& ctx, Fn&& fn) {
    auto tx = Begin(ctx);
    if (!tx.ok()) return tx.error();
    base::Status st = std::forward<Fn>(fn)(*tx);
    if (!st.ok()) {
      (void)tx->Rollback();
      return st;
    }
    return tx->Commit();
  }

  // Takes a connection (opening one if needed) and gives it back.
  base::Status Ping(const base::Context& ctx);

  // Whether the file can be written: fails with the cause when SQLite could
  // open it only for reading (the operating system's reason, "permission
  // denied" or "read-only file system", when it gives one) or when its write
  // lock cannot be taken; a lock another writer holds at the moment is no
  // refusal, and is not waited for. Writes nothing.
  base::Status CheckWritable(const base::Context& ctx);
  // Whether SQLite's write lock is free at this moment: false while another
  // program holds it. Takes the writers' turn as a writer does, then the
  // lock without waiting, and lets it go at once. Writes nothing.
  base::Result<bool> WriteLockFree(const base::Context& ctx);

  // Runs SQLite's quick check over the whole file. A fault found marks the
  // file damaged and is returned ("quick_check: <SQLite's first finding or
  // its error>"); the check stops early with the context's error when the
  // context is cancelled.
  base::Status QuickCheck(const base::Context& ctx);

  // Copies the write-ahead log into the file. kPassive copies what no
  // reader needs any more, beside the other connections, and waits for
  // nothing (`wait` is not used). kRestart and kTruncate do so too, and
  // then, when little (4 MiB) or nothing is left to copy, take the writers'
  // turn (the writes before it end, later ones wait on the pool, reads go
  // on), wait up to `wait` (1 s at most) for the writers before to finish
  // copying the log after their commits, copy what is left and start the
  // log over, waiting up to `wait` again for the readers in the log:
  // SQLite's write lock is held that long and no longer, whatever the log's
  // length. Another program's writer is not waited for with the writers'
  // turn held. Held up (more left to copy than that, a copy or a reader
  // past the wait, another program's writer): complete false, what could
  // be copied is. Fails with the
  // context's error, ErrClosed(), ErrDamaged() once the file was found
  // damaged, ErrLocked() when its turn did not come within the busy
  // timeout, ErrStopped() once the writers are stopped, and with SQLite's
  // error.
  base::Result<CheckpointResult> Checkpoint(const base::Context& ctx, CheckpointMode mode, base::Duration wait);
  // The size of the write-ahead log file in bytes; 0 when there is none.
  int64_t WalBytes() const;
  // When the last commit through the handle ended (by the handle's clock);
  // zero before any.
  base::Time LastCommit() const;
  // Waits until commits through the handle have left `bytes` or more of
  // log since it was last started over by Checkpoint (true at once when
  // they have), the context is done or `timeout` passes (false).
  bool WaitForLog(const base::Context& ctx, int64_t bytes, base::Duration timeout);
  // From now on Exec, ExecScript, Begin and WithTx wait before they write
  // while commits have left `bytes` or more of log since it was last
  // started over, until Checkpoint starts it over, but no longer than
  // `longest` after the log first reached `bytes` (then they go on until
  // the next restart). 0 bytes: they never wait (the default). The wait
  // counts within the writer's busy timeout, and `longest` is cut to half
  // of it: a writer slowed from the moment it came still has half of it
  // left for its turn, so that a long log alone fails no write.
  void SlowWritersPast(int64_t bytes, base::Duration longest);

  // What showed the file damaged; empty while nothing has.
  base::Error Damage() const;
  // The last write that failed for lack of space, while no write has
  // succeeded since; empty otherwise.
  base::Error NoSpace() const;
  PoolStats Stats() const;
  // Ends the writers' line when the program stops: the writers waiting in
  // it fail with ErrStopped() at once, as does every later write (a
  // Checkpoint that starts the log over too); the writer that has its turn
  // finishes, or fails at once when it next meets another program's lock.
  // Reads go on. Safe to call more than once.
  void StopWriters();
  // Closes idle connections now and the others as they come back; every
  // later operation fails with ErrClosed(). Safe to call more than once.
  base::Status Close();

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql, std::span<const Arg> args);
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql, std::span<const Arg> args);
  base::Result<Row> QueryRowArgs(const base::Context& ctx, std::string_view sql, std::span<const Arg> args);

 private:
  // A connection for `sql`: in turn with the other writers when the
  // statement writes.
  base::Result<internal::Lease> AcquireFor(const base::Context& ctx, std::string_view sql);

  std::shared_ptr<internal::Pool> pool_;
};

}  // namespace orvel::sqlite
