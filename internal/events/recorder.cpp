#include "internal/events/recorder.h"

namespace orvel::events {

Recorder::~Recorder() = default;

}  // namespace orvel::events
