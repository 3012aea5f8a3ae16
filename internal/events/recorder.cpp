#include "internal/events/recorder.h"

#include <algorithm>
#include <array>

#include "internal/base/uuid.h"

namespace orvel::events {

std::string KeyedID(std::string_view key) {
  std::array<uint8_t, 16> bytes{};
  std::copy_n(key.begin(), std::min(key.size(), bytes.size()), bytes.begin());
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);  // version 8: made by its own rule
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10
  return base::Uuid(bytes).String();
}

Recorder::~Recorder() = default;

base::Status Recorder::RecordBatch(const base::Context&, const std::function<void(Recorder&)>& fn,
                                   const BatchCommits& commits) {
  fn(*this);
  if (commits.after) commits.after();
  return {};
}

base::Result<bool> Recorder::Stored(const base::Context&, RowKind, const std::string&, const std::string&) {
  return false;
}

base::Result<std::string> Recorder::RecordCallWith(const base::Context&, const CallRecord&, const DerivedRows&) {
  return base::Error::New("events: this recorder stores no derived rows");
}

}  // namespace orvel::events
