/*
 * Wraps a SQLite store so that calls and resource accesses are appended to a bounded deque, and
 * one writer thread drains that deque into the inner store in batches. Reads call Flush first,
 * which waits until written_total_ catches up with queued_total_ as it stood when the read began.
 * mu_ guards the queue, the counters and the flags. work_ wakes the writer, and written_ wakes
 * waiting flushers. While running_ is false (the thread never started, or Close has finished),
 * each write runs synchronously on the caller's thread.
 */
#include "internal/graph/queued_store.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace orvel::graph {
namespace {

// After the first drop, further drops are only counted until this much time has passed since the
// last warning.
constexpr auto kDropWarningGap = std::chrono::seconds(1);

}  // namespace

// A capacity or max_batch of 0 becomes 1, and a negative linger becomes zero.
QueuedStore::QueuedStore(std::unique_ptr<SQLiteStore> inner, QueuedStoreOptions options)
    : inner_(std::move(inner)),
      capacity_(std::max<size_t>(options.capacity, 1)),
      max_batch_(std::max<size_t>(options.max_batch, 1)),
      linger_(std::max(options.linger, std::chrono::milliseconds::zero())),
      log_(std::move(options.logger)) {
  try {
    writer_ = std::thread([this] { Run(); });
    // Set only after the thread object is built, so a failed start leaves Enqueue on the
    // synchronous path.
    running_ = true;
  } catch (const std::system_error& e) {
    log_.Warn("graph: writer thread did not start; writing on the caller's thread", {{"error", e.what()}});
  }
}

QueuedStore::~QueuedStore() { Close(); }

void QueuedStore::Close() {
  // close_mu_ lets only one caller join; a later Close finds writer_ not joinable and returns.
  std::lock_guard close(close_mu_);
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the writer's wait predicate cannot miss it between its check and its
    // sleep.
    closing_ = true;
  }
  work_.notify_all();
  writer_.join();
}

int64_t QueuedStore::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

base::Status QueuedStore::RecordCall(const base::Context&, const CallRecord& call, std::string_view previous_tool) {
  Enqueue(StoreWrite{StoreWrite::Call{call, std::string(previous_tool)}});
  return base::OkStatus();
}

base::Status QueuedStore::RecordResourceAccess(const base::Context&, const ResourceAccessRecord& access) {
  Enqueue(StoreWrite{access});
  return base::OkStatus();
}

// Goes directly to the inner store, so these writes are never queued and Flush does not cover
// them.
std::unique_ptr<TxCallWriter> QueuedStore::NewTxCallWriter() { return inner_->NewTxCallWriter(); }

void QueuedStore::Enqueue(StoreWrite write) {
  std::unique_lock lock(mu_);
  if (!running_) {
    lock.unlock();
    WriteNow(write);
    return;
  }
  // A write that finds the queue full is neither queued nor written.
  if (queue_.size() < capacity_) {
    queue_.push_back(std::move(write));
    ++queued_total_;
    // The writer waits for the first write, then for a full batch.
    const bool wake = queue_.size() == 1 || queue_.size() >= max_batch_;
    lock.unlock();
    if (wake) work_.notify_one();
    return;
  }
  const int64_t dropped = ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  // Example: drops at 0 ms, 300 ms and 1.2 s warn at 0 ms and 1.2 s, while all three are counted.
  if (dropped != 1 && now - last_drop_warning_ < kDropWarningGap) return;
  last_drop_warning_ = now;
  lock.unlock();
  log_.Warn("graph: write queue full, dropping writes", {{"dropped", dropped}, {"capacity", capacity_}});
}

void QueuedStore::WriteNow(const StoreWrite& write) {
  // The span holds this one write, so the outcome holds exactly one status.
  const std::vector<base::Status> outcome = inner_->WriteBatch(base::Context(), {&write, 1});
  if (!outcome.front().ok()) Warn(write, outcome.front().error());
}

void QueuedStore::Warn(const StoreWrite& write, const base::Error& err) const {
  if (const auto* c = std::get_if<StoreWrite::Call>(&write.op)) {
    log_.Warn(
        "graph: persist call failed",
        {{"tenant", c->call.tenant_id}, {"session", c->call.session_id}, {"tool", c->call.tool_name}, {"error", err}});
    return;
  }
  const auto& a = std::get<ResourceAccessRecord>(write.op);
  log_.Warn("graph: persist resource access failed",
            {{"tenant", a.tenant_id}, {"session", a.session_id}, {"resource", a.resource_uri}, {"error", err}});
}

void QueuedStore::Run() {
  // The writes outlive every caller's context: they run on their own.
  const base::Context background;
  std::vector<StoreWrite> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [this] { return !queue_.empty() || closing_; });
      // The writer leaves only when closing_ is set and the queue is empty, so Close joins after
      // everything queued is written.
      if (queue_.empty()) {
        running_ = false;  // closing, and everything is written
        return;
      }
      if (linger_.count() > 0) {
        // Ends early on a full batch, on Close, or when a Flush is waiting; otherwise the writer
        // takes whatever has accumulated after linger_.
        work_.wait_for(lock, linger_, [this] { return queue_.size() >= max_batch_ || closing_ || flushing_ > 0; });
      }
      // Example: with max_batch 7 and 10 queued, 7 are taken now and the other 3 on the next pass.
      const size_t n = std::min(max_batch_, queue_.size());
      std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Runs outside mu_, so Enqueue and Flush are not blocked while the database works.
    const std::vector<base::Status> outcome = inner_->WriteBatch(background, batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!outcome[i].ok()) Warn(batch[i], outcome[i].error());
    }
    {
      std::lock_guard lock(mu_);
      // Failed writes count as written too, so a Flush never waits on a write that failed.
      written_total_ += batch.size();
    }
    written_.notify_all();
  }
}

base::Status QueuedStore::Flush(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Later writes are not waited for. The queue is FIFO and written_total_ counts in order, so
  // reaching target means every earlier write is done.
  const uint64_t target = queued_total_;
  if (written_total_ >= target) return base::OkStatus();
  ++flushing_;
  work_.notify_one();  // cut a lingering batch short
  const bool ready =
      base::WaitOn(lock, written_, ctx, [&] { return written_total_ >= target; }) == base::WaitResult::kReady;
  --flushing_;
  // When the context ends before the target is reached, the context's error is returned and
  // flushing_ has already been restored.
  if (!ready) return ctx.Err();
  return base::OkStatus();
}

base::Result<Signal> QueuedStore::Analyze(const base::Context& ctx, std::string_view tenant, std::string_view session) {
  // If the wait fails, the inner store is not queried at all.
  if (auto st = Flush(ctx); !st.ok()) return base::Error::Wrap(st.error(), "graph: wait for queued writes");
  return inner_->Analyze(ctx, tenant, session);
}

base::Result<Graph> QueuedStore::GetAgentGraph(const base::Context& ctx, std::string_view agent, base::Time since) {
  if (auto st = Flush(ctx); !st.ok()) return base::Error::Wrap(st.error(), "graph: wait for queued writes");
  return inner_->GetAgentGraph(ctx, agent, since);
}

base::Result<Graph> QueuedStore::GetSessionGraph(const base::Context& ctx, std::string_view session) {
  if (auto st = Flush(ctx); !st.ok()) return base::Error::Wrap(st.error(), "graph: wait for queued writes");
  return inner_->GetSessionGraph(ctx, session);
}

base::Result<std::string> QueuedStore::SessionGraphAnswer(const base::Context& ctx, std::string_view session,
                                                          std::string_view tenant) {
  if (auto st = Flush(ctx); !st.ok()) return base::Error::Wrap(st.error(), "graph: wait for queued writes");
  return inner_->SessionGraphAnswer(ctx, session, tenant);
}

base::Result<std::set<std::string>> QueuedStore::SessionServers(const base::Context& ctx, std::string_view tenant,
                                                                std::string_view session) {
  if (auto st = Flush(ctx); !st.ok()) return base::Error::Wrap(st.error(), "graph: wait for queued writes");
  return inner_->SessionServers(ctx, tenant, session);
}

std::unique_ptr<QueuedStore> NewQueuedSQLiteStore(sqlite::Handle* db, QueuedStoreOptions options,
                                                  const base::Clock* clock) {
  return std::make_unique<QueuedStore>(NewSQLiteStore(db, clock), std::move(options));
}

}  // namespace orvel::graph
