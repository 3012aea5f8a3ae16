#include "internal/storage/sqlite/checkpointer.h"

#include <algorithm>

namespace orvel::sqlite {

Checkpointer::Checkpointer(Handle& db, Options options)
    : db_(db),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      started_(clock_.Now()),
      thread_([this] { Run(); }) {
  db_.SlowWritersPast(options_.slow_writers_bytes, options_.longest_writer_wait);
}

void Checkpointer::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  // Nothing starts the log over any more: writers must not wait for it.
  db_.SlowWritersPast(0, base::Duration(0));
}

void Checkpointer::Run() {
  while (!ctx_.Done()) {
    if (pause_.count() > 0 && ctx_.WaitFor(pause_)) return;
    if (!db_.Damage().ok()) {
      if (ctx_.WaitFor(options_.interval)) return;
      continue;
    }
    const bool long_log = db_.WaitForLog(ctx_, options_.restart_bytes, options_.interval);
    if (ctx_.Done()) return;
    const bool done = long_log ? Restart() : EmptyWhenQuiet();
    pause_ = done ? base::Duration(0) : std::clamp<base::Duration>(pause_ * 2, options_.retry, options_.longest_retry);
  }
}

bool Checkpointer::Restart() {
  auto done = db_.Checkpoint(ctx_, CheckpointMode::kRestart, options_.wait);
  return done.ok() && done->complete;
}

bool Checkpointer::EmptyWhenQuiet() {
  // Before any commit of ours, quiet since the start (a log left by a
  // program that ended without emptying it is emptied too).
  const base::Time last = db_.LastCommit().IsZero() ? started_ : db_.LastCommit();
  if (last == emptied_after_ || clock_.Now().Sub(last) < options_.quiet) return true;
  if (db_.WalBytes() > 0) {
    auto done = db_.Checkpoint(ctx_, CheckpointMode::kTruncate, options_.wait);
    if (!done.ok() || !done->complete) return false;
  }
  emptied_after_ = last;
  return true;
}

}  // namespace orvel::sqlite
