// Keeps the write-ahead log bounded while the program writes, and empties
// it once the writes stop. SQLite starts the log over only at a moment when
// no reader uses it, which steady overlapping readers may never give, and
// never makes the file smaller.
//
// While the program writes: when the commits have left `restart_bytes` of
// log, the checkpointer restarts it (Checkpoint(kRestart)): it copies what
// it can beside the writers, and once little is left to copy it takes the
// writers' turn (new writes wait on the pool meanwhile, reads go on),
// copies the rest and starts the log over, giving the readers in the log
// `wait` (1 s at most) to end; the next commit starts the log over and cuts
// the file back to the journal size limit. Should a restart be held up
// while the writes go on, the writers wait once the log reaches
// `slow_writers_bytes`, until it is started over but at most
// `longest_writer_wait`, within their busy timeout and never more than
// half of it (see Handle::SlowWritersPast). Once the writes
// stop: when the last commit (or, before any, the checkpointer's start) is
// `quiet` old and the log file is not empty, a truncating checkpoint
// empties the file; after that it waits for the next commit. Looks every
// `interval` besides.
//
// A restart or emptying held up (readers that still need much of the log,
// a reader in it past `wait`, or another program's open transaction on the
// file, which keeps the log until it ends) is tried again after a pause
// that doubles from `retry` up to `longest_retry`; meanwhile the log grows,
// the writers waiting no longer than said above. A damaged file is left as
// it is.
//
//   sqlite::Checkpointer checkpointer(db->Pool());   // starts looking
//   ...
//   checkpointer.Stop();                              // before db->Close()
#pragma once

#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::sqlite {

class Checkpointer {
 public:
  struct Options {
    int64_t restart_bytes = int64_t{16} << 20;
    int64_t slow_writers_bytes = int64_t{32} << 20;  // 0: writers never wait
    base::Duration longest_writer_wait = std::chrono::seconds(2);
    base::Duration wait = std::chrono::seconds(1);
    base::Duration interval = std::chrono::seconds(1);
    base::Duration quiet = std::chrono::seconds(2);
    base::Duration retry = std::chrono::milliseconds(250);
    base::Duration longest_retry = std::chrono::seconds(4);
    const base::Clock* clock = nullptr;  // the handle's clock; the real clock when null
  };

  // Starts looking at `db`'s log; `db` outlives the checkpointer.
  explicit Checkpointer(Handle& db) : Checkpointer(db, Options{}) {}
  Checkpointer(Handle& db, Options options);
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Stops looking and joins the thread (a checkpoint running ends first).
  // Safe to call more than once.
  void Stop();

 private:
  // The thread's loop.
  void Run();
  // Restarts a log past its bound; false when held up.
  bool Restart();
  // Empties the log of a quiet program; false when held up.
  bool EmptyWhenQuiet();

  Handle& db_;
  const Options options_;
  const base::Clock& clock_;
  const base::Time started_;
  const base::Context ctx_ = base::Context::WithCancel(base::Context());
  base::Time emptied_after_;  // the last commit before the log was last emptied
  base::Duration pause_{0};   // before the next try after one held up; 0: none held up
  std::jthread thread_;       // last: started once the rest is set
};

}  // namespace orvel::sqlite
