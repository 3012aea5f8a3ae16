// The JSON reader and writer: any input reads or fails cleanly, a value
// read is written, read back and written again to the same text, and the
// text read in pieces gives what it gives whole.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvel::fuzz::Check;
  const std::string_view text = orvel::fuzz::Text(data, size);
  if (auto value = orvel::base::ParseJson(text); value.ok()) {
    auto written = orvel::base::ToJson(*value);
    Check(written.ok(), "a value read can be written");
    auto again = orvel::base::ParseJson(*written);
    Check(again.ok(), "written JSON reads back");
    auto rewritten = orvel::base::ToJson(*again);
    Check(rewritten.ok() && *rewritten == *written, "writing what was read back gives the same text");
  }
  const auto whole = orvel::base::ParseJson(text);
  const size_t piece = size % 7 + 1;
  const auto streamed = orvel::base::ParseJsonStream(
      [text, piece, at = size_t{0}](std::span<char> buf) mutable -> orvel::base::Result<size_t> {
        const size_t n = std::min({piece, buf.size(), text.size() - at});
        std::copy_n(text.data() + at, n, buf.data());
        at += n;
        return n;
      });
  Check(streamed.ok() == whole.ok(), "a text read in pieces is read as it is whole");
  if (whole.ok() && streamed.ok()) Check(*streamed == *whole, "a text read in pieces gives the same value");
  // Text both malformed and too deep may be refused for either fault.
  if (!whole.ok() && !streamed.ok() && whole.error().message() != "json: exceeded max depth" &&
      streamed.error().message() != "json: exceeded max depth") {
    Check(streamed.error().message() == whole.error().message(), "a text read in pieces fails as it does whole");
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
