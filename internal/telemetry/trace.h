// Tracing: spans with their identifiers, the span current on a thread, and
// the tracer provider that records spans and hands ended ones to a batching
// processor for export.
//
// Identifiers are made for every span, recorded or not, so log records
// written while a span is current carry its trace and span identifiers even
// when nothing is exported. A provider without a processor records no span.
//
//   telemetry::Tracer tracer = provider.tracer_provider().GetTracer("pellaris");
//   telemetry::Span span = tracer.StartSpan("discovery.rescan");
//   telemetry::Scope current(span.context());  // log lines now carry its ids
//   ...
//   span.End();  // or at the end of its life
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/telemetry/attributes.h"
#include "internal/telemetry/resource.h"

namespace orvel::telemetry {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool sampled = false;

  // Both identifiers are non-zero.
  bool valid() const;
  // 32 and 16 lower-case hexadecimal digits.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

// The span context current on the calling thread; invalid when none is.
SpanContext CurrentSpanContext();

// Makes a span context current on the calling thread for the scope's life,
// then restores the one before it. Scopes nest and end in reverse order.
class Scope {
 public:
  explicit Scope(const SpanContext& context);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  SpanContext previous_;
};

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

// An ended span as exporters see it.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  base::Time start;
  base::Time end;
  Attributes attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
  std::string scope_name;  // the tracer's name and version
  std::string scope_version;
};

// Sends batches of ended spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; returns by the context's deadline or cancellation.
  virtual base::Status Export(const base::Context& ctx, const std::vector<SpanData>& spans) = 0;
};

class BatchSpanProcessor;

class Span {
 public:
  // A span that records nothing and has no identifiers.
  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept;
  ~Span();

  const SpanContext& context() const { return context_; }
  bool recording() const { return data_ != nullptr; }

  void SetAttribute(Attribute attribute);
  void SetStatus(StatusCode code, std::string message = "");
  // Ends the span and hands it on for export; later calls do nothing.
  void End();

 private:
  friend class Tracer;
  SpanContext context_;
  std::unique_ptr<SpanData> data_;  // null when not recording or ended
  std::shared_ptr<BatchSpanProcessor> processor_;
  const base::Clock* clock_ = nullptr;
};

class Tracer {
 public:
  // A new span: a child of `parent` when given and valid, else of the span
  // current on this thread, else the root of a new trace.
  Span StartSpan(std::string name, SpanKind kind = SpanKind::kInternal,
                 std::optional<SpanContext> parent = std::nullopt) const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<BatchSpanProcessor> processor, const base::Clock* clock, std::string name, std::string version)
      : processor_(std::move(processor)), clock_(clock), name_(std::move(name)), version_(std::move(version)) {}

  std::shared_ptr<BatchSpanProcessor> processor_;  // null: spans are not recorded
  const base::Clock* clock_;
  std::string name_;
  std::string version_;
};

class TracerProvider {
 public:
  // `processor` receives every span (all are sampled); null: none is
  // recorded. `clock` (null: the real clock) times the spans.
  TracerProvider(Resource resource, std::shared_ptr<BatchSpanProcessor> processor, const base::Clock* clock = nullptr);

  // A tracer whose spans name it as their instrumentation scope.
  Tracer GetTracer(std::string name, std::string version = "") const;
  const Resource& resource() const { return resource_; }

  // Exports what is queued until `ctx` ends and stops the exporter; spans
  // that end afterwards are dropped. Later calls do nothing.
  void Shutdown(const base::Context& ctx);

 private:
  Resource resource_;
  std::shared_ptr<BatchSpanProcessor> processor_;
  const base::Clock* clock_;
};

}  // namespace orvel::telemetry
