// The batching span processor: ended spans wait in a bounded queue and one
// worker thread exports them in batches, when a batch is full or when the
// schedule delay has passed since the last export.
//
// Ending a span never blocks: when the queue is full the span is dropped
// and counted. Shutdown exports what is queued, bounded by its context, and
// joins the worker before it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/telemetry/trace.h"

namespace orvel::telemetry {

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  base::Duration schedule_delay = std::chrono::seconds(5);
  base::Duration export_timeout = std::chrono::seconds(30);
};

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options = {});
  // Shuts down with no deadline when Shutdown was not called.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues an ended span; drops it when the queue is full or after Shutdown.
  void OnEnd(SpanData span);

  // Exports every queued span, then ends the worker. When `ctx` ends first,
  // the export in flight is cancelled and the rest is dropped. Later calls
  // do nothing.
  void Shutdown(const base::Context& ctx);

  // Spans dropped so far because the queue was full or shut.
  uint64_t dropped() const;

 private:
  void Run();

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  // Cancelled when a shutdown runs out of time: ends the export in flight.
  const base::Context abort_ = base::Context::WithCancel(base::Context());

  mutable std::mutex mu_;
  std::condition_variable wake_;      // the worker: spans, or stopping
  std::condition_variable finished_;  // Shutdown: the worker has drained
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  bool done_ = false;
  uint64_t dropped_ = 0;

  std::thread worker_;  // last: started once everything above exists
};

}  // namespace orvel::telemetry
