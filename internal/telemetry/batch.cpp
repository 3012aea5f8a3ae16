/*
 * Runs one worker thread that drains the span queue in batches. OnEnd, Shutdown and Run share the
 * queue and its flags under mu_, and Run releases the lock while the exporter works. OnEnd wakes
 * the worker only when a full batch is waiting; otherwise the schedule delay wakes it. Shutdown
 * sets stopping_ and waits on finished_ for done_. If the deadline is missed, it cancels abort_,
 * which ends the export in flight and makes the worker drop whatever is still queued.
 */
#include "internal/telemetry/batch.h"

#include <system_error>
#include <vector>

#include "internal/base/default_logger.h"

namespace orvel::telemetry {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // Without a worker nothing is exported: every span is dropped.
    stopping_ = done_ = true;
    base::DefaultLogger().Warn("telemetry: span export disabled", {{"error", e.what()}});
  }
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(base::Context()); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    // Below a full batch the worker is not woken; the schedule delay picks the span up later.
    if (queue_.size() < options_.max_export_batch_size) return;
  }
  wake_.notify_one();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_one();
    if (base::WaitOn(lock, finished_, ctx, [&] { return done_; }) != base::WaitResult::kReady) {
      lock.unlock();
      // Each export's timeout context derives from abort_, so this ends the export in flight; the
      // worker then finds abort_ done, drops the queue and sets done_.
      abort_.Cancel();
    }
  }
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
  for (;;) {
    wake_.wait_until(lock, next_export, [&] { return stopping_ || queue_.size() >= options_.max_export_batch_size; });
    if (abort_.Done()) {
      // Spans still queued after a missed shutdown deadline are counted as dropped rather than
      // exported.
      dropped_ += queue_.size();
      queue_.clear();
    }
    if (queue_.empty()) {
      if (stopping_) break;
      next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
      continue;
    }
    std::vector<SpanData> batch;
    const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // The lock is released for the export so that OnEnd keeps queueing (or dropping) without
    // waiting on the exporter.
    lock.unlock();
    const base::Status st = exporter_->Export(base::Context::WithTimeout(abort_, options_.export_timeout), batch);
    if (!st.ok()) {
      base::DefaultLogger().Warn("telemetry: span export failed", {{"spans", batch.size()}, {"error", st.error()}});
    }
    lock.lock();
    next_export = std::chrono::steady_clock::now() + options_.schedule_delay;
  }
  done_ = true;
  finished_.notify_all();
}

}  // namespace orvel::telemetry
