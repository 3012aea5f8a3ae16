#include "internal/events/recorder.h"

namespace orvel::events {

Recorder::~Recorder() = default;

base::Status Recorder::RecordBatch(const base::Context&, const std::function<void(Recorder&)>& fn) {
  fn(*this);
  return {};
}

base::Result<std::string> Recorder::RecordCallWith(const base::Context&, const CallRecord&, const DerivedRows&) {
  return base::Error::New("events: this recorder stores no derived rows");
}

base::Status Recorder::RecordBatchRows(const DerivedRows&) {
  return base::Error::New("events: this recorder stores no derived rows");
}

}  // namespace orvel::events
