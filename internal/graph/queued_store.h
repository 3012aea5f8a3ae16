// The call-graph store with its writes off the caller's path: RecordCall and
// RecordResourceAccess only queue the write, and one background thread
// drains the queue into the SQLite store, many writes per transaction (each
// in a savepoint of its own, so one that fails leaves the others).
//
// The graph's writes are best effort and the engine's memory stays
// authoritative, so a full queue drops the new write instead of making its
// caller wait: the drop is counted (Dropped) and warned about at most once a
// second ("graph: write queue full, dropping writes"). A write that fails in
// the database is one warning, as the engine's own would be.
//
// Reads keep read-your-writes: a read first waits until every write queued
// before it has been committed. When its context ends first it fails with
// the context's error (the engine then answers from memory).
//
//   auto store = graph::NewQueuedSQLiteStore(&db->Pool(), {.logger = log});
//   auto engine = graph::NewEngineWithStore(std::move(store), {.logger = log});
//   ...
//   engine.reset();  // the writer commits what is queued and is joined
//   db->Close();     // the database closes last
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/graph/graph.h"
#include "internal/graph/sqlite_store.h"

namespace orvel::graph {

struct QueuedStoreOptions {
  size_t capacity = 10'000;  // writes waiting at most; 0: 1
  size_t max_batch = 256;    // writes per transaction at most; 0: 1
  // How long the writer gathers writes before a transaction that is not
  // full yet (a read or Flush waiting cuts it short); fewer, larger
  // transactions take the database's write lock less often from the
  // writers on the request path. 0: write at once.
  std::chrono::milliseconds linger{20};
  base::Logger logger;
};

class QueuedStore final : public Store {
 public:
  // Starts the writer. When no thread can be started, every write goes
  // straight to `inner` on the caller's thread (with a warning).
  QueuedStore(std::unique_ptr<SQLiteStore> inner, QueuedStoreOptions options = {});
  // Close().
  ~QueuedStore() override;
  QueuedStore(const QueuedStore&) = delete;
  QueuedStore& operator=(const QueuedStore&) = delete;

  base::Result<Signal> Analyze(const base::Context& ctx, std::string_view tenant, std::string_view session) override;
  base::Result<Graph> GetAgentGraph(const base::Context& ctx, std::string_view agent, base::Time since) override;
  base::Result<Graph> GetSessionGraph(const base::Context& ctx, std::string_view session) override;
  base::Result<std::string> SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                               std::string_view tenant) override;
  // Queues the call; never fails (a dropped write is counted).
  base::Status RecordCall(const base::Context& ctx, const CallRecord& call, std::string_view previous_tool) override;
  // Queues the access; never fails (a dropped write is counted).
  base::Status RecordResourceAccess(const base::Context& ctx, const ResourceAccessRecord& access) override;
  // The SQLite store's: its writes are not queued but go at once through
  // the caller's transaction.
  std::unique_ptr<TxCallWriter> NewTxCallWriter() override;
  base::Result<std::set<std::string>> SessionServers(const base::Context& ctx, std::string_view tenant,
                                                     std::string_view session) override;

  // Waits until every write queued so far has been written (committed, or
  // failed and warned about); the context's error when it ends first.
  base::Status Flush(const base::Context& ctx);
  // Writes what is queued, then stops and joins the writer; later writes go
  // straight to the SQLite store. Safe to call more than once.
  void Close();
  // The writes dropped because the queue was full.
  int64_t Dropped() const;

 private:
  void Enqueue(StoreWrite write);
  void WriteNow(const StoreWrite& write);
  void Run();
  void Warn(const StoreWrite& write, const base::Error& err) const;

  const std::unique_ptr<SQLiteStore> inner_;
  const size_t capacity_;
  const size_t max_batch_;
  const std::chrono::milliseconds linger_;
  const base::Logger log_;

  mutable std::mutex mu_;
  std::condition_variable work_;     // writes queued, or closing
  std::condition_variable written_;  // a batch was written
  std::deque<StoreWrite> queue_;     // guarded by mu_, as are the fields below
  uint64_t queued_total_ = 0;        // writes ever queued
  uint64_t written_total_ = 0;       // writes ever taken out and written
  bool running_ = false;             // the writer takes writes
  bool closing_ = false;
  int64_t dropped_ = 0;
  int flushing_ = 0;  // Flush calls waiting: the writer does not linger
  std::chrono::steady_clock::time_point last_drop_warning_{};

  std::mutex close_mu_;  // one Close joins
  std::thread writer_;
};

// A queued store over a SQLite store on `db` (see sqlite_store.h).
std::unique_ptr<QueuedStore> NewQueuedSQLiteStore(sqlite::Handle* db, QueuedStoreOptions options = {},
                                                  const base::Clock* clock = nullptr);

}  // namespace orvel::graph
