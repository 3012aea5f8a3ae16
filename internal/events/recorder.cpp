#include "internal/events/recorder.h"

namespace orvel::events {

Recorder::~Recorder() = default;

base::Status Recorder::RecordBatch(const base::Context&, const std::function<void(Recorder&)>& fn) {
  fn(*this);
  return {};
}

}  // namespace orvel::events
