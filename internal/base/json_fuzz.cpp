// The JSON reader and writer: any input reads or fails cleanly, a value
// read is written, read back and written again to the same text, and no
// text holding a NUL byte reads (JSON has none outside escapes).
#include "internal/base/json.h"
#include "internal/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvel::fuzz::Check;
  const std::string_view text = orvel::fuzz::Text(data, size);
  if (auto value = orvel::base::ParseJson(text); value.ok()) {
    Check(text.find('\0') == std::string_view::npos, "a text holding a NUL byte is refused");
    auto written = orvel::base::ToJson(*value);
    Check(written.ok(), "a value read can be written");
    auto again = orvel::base::ParseJson(*written);
    Check(again.ok(), "written JSON reads back");
    auto rewritten = orvel::base::ToJson(*again);
    Check(rewritten.ok() && *rewritten == *written, "writing what was read back gives the same text");
  }
  if (auto object = orvel::base::ParseObject(text); object.ok()) {
    for (const auto& member : object->members) {
      orvel::base::JsonWriter w;
      w.Raw(member.value);
      Check(std::move(w).Finish().ok(), "a raw member can be written back");
    }
  }
  return 0;
}
