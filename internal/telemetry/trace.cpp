/*
 * Handles span identifiers, the thread's current span and span recording. Tracer::StartSpan always
 * makes identifiers and reuses the parent's trace id, but it fills SpanData only when a processor
 * exists. Span::End stamps the end time, moves the data to that processor and drops both pointers.
 * Scope saves and restores a thread_local context, which CurrentSpanContext reads.
 */
#include "internal/telemetry/trace.h"

#include <algorithm>

#include "internal/base/uuid.h"
#include "internal/telemetry/batch.h"

namespace orvel::telemetry {
namespace {

// Per thread, so a Scope on one thread never changes another thread's current span.
// Default-constructed, it is all zero and therefore invalid.
thread_local SpanContext current_span;

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// A random identifier that is not all zero.
template <size_t N>
std::array<uint8_t, N> NewId() {
  std::array<uint8_t, N> id{};
  // Redrawn when all zero, since a zero trace or span id makes the context invalid.
  do {
    base::RandomBytes(id.data(), id.size());
  } while (AllZero(id));
  return id;
}

}  // namespace

bool SpanContext::valid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIdHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id); }

SpanContext CurrentSpanContext() { return current_span; }

// previous_ is captured before the overwrite so the destructor can put it back, which is why
// scopes must end in reverse order.
Scope::Scope(const SpanContext& context) : previous_(current_span) { current_span = context; }
Scope::~Scope() { current_span = previous_; }

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // First ends and hands on the span this one held, then takes over other's data; the move
    // leaves other non-recording.
    End();
    context_ = other.context_;
    data_ = std::move(other.data_);
    processor_ = std::move(other.processor_);
    clock_ = other.clock_;
  }
  return *this;
}

Span::~Span() { End(); }

void Span::SetAttribute(Attribute attribute) {
  if (!data_) return;
  auto& attrs = data_->attributes;
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](const Attribute& a) { return a.key == attribute.key; });
  if (it != attrs.end()) {
    it->value = std::move(attribute.value);
  } else {
    attrs.push_back(std::move(attribute));
  }
}

void Span::SetStatus(StatusCode code, std::string message) {
  if (!data_) return;
  data_->status = code;
  // A message is kept only with kError; other codes clear any earlier message.
  data_->status_message = code == StatusCode::kError ? std::move(message) : std::string();
}

void Span::End() {
  if (!data_) return;
  data_->end = clock_->Now();
  // The data is moved into the processor, and the resets leave the span non-recording, so later
  // End calls return at once.
  processor_->OnEnd(std::move(*data_));
  data_.reset();
  processor_.reset();
}

Span Tracer::StartSpan(std::string name, SpanKind kind, std::optional<SpanContext> parent) const {
  // An invalid explicit parent falls back to the thread's current span; if that is invalid too,
  // the span becomes a new root.
  SpanContext parent_context = parent && parent->valid() ? *parent : CurrentSpanContext();
  Span span;
  span.context_.trace_id = parent_context.valid() ? parent_context.trace_id : NewId<16>();
  span.context_.span_id = NewId<8>();
  // sampled only reflects whether a processor exists. Without one the span returns here with
  // identifiers but no data.
  span.context_.sampled = processor_ != nullptr;
  if (!processor_) return span;
  span.clock_ = clock_;
  span.processor_ = processor_;
  span.data_ = std::make_unique<SpanData>();
  SpanData& d = *span.data_;
  d.context = span.context_;
  if (parent_context.valid()) d.parent_span_id = parent_context.span_id;
  d.name = std::move(name);
  d.kind = kind;
  d.start = clock_->Now();
  d.scope_name = name_;
  d.scope_version = version_;
  return span;
}

TracerProvider::TracerProvider(Resource resource, std::shared_ptr<BatchSpanProcessor> processor,
                               const base::Clock* clock)
    : resource_(std::move(resource)),
      processor_(std::move(processor)),
      clock_(clock != nullptr ? clock : &base::RealClock()) {}

Tracer TracerProvider::GetTracer(std::string name, std::string version) const {
  return Tracer(processor_, clock_, std::move(name), std::move(version));
}

void TracerProvider::Shutdown(const base::Context& ctx) {
  if (processor_) processor_->Shutdown(ctx);
}

}  // namespace orvel::telemetry
