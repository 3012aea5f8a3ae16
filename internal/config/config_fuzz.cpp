// The agent configuration readers, one format per first byte: any input
// reads or fails cleanly, and a tree read is a mapping that JSON holds.
#include "internal/base/json.h"
#include "internal/config/source.h"
#include "internal/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = orvel::base;
  namespace config = orvel::config;
  using orvel::fuzz::Check;
  if (size == 0) return 0;
  const std::string_view text = orvel::fuzz::Text(data + 1, size - 1);
  base::Result<base::Json> tree = base::Error::New("unread");
  switch (data[0] % 4) {
    case 0: tree = config::ParseYAMLConfig(text); break;
    case 1: tree = config::ParseJSONConfig(text); break;
    case 2: tree = config::ParseTOMLConfig(text); break;
    default: tree = config::ParseDotenvConfig(text); break;
  }
  if (!tree.ok()) return 0;
  Check(tree->is_object(), "the top level is a mapping");
  if (auto written = base::ToJson(*tree); written.ok()) {
    auto back = config::ParseJSONConfig(*written);
    Check(back.ok(), "the tree reads back as JSON");
    auto rewritten = base::ToJson(*back);
    Check(rewritten.ok(), "the tree read back writes as JSON");
    if (written->find("\\ufffd") == std::string::npos) {
      Check(*rewritten == *written, "the tree reads back unchanged");
    } else {
      // A value read from the dotenv form may hold bytes that are not UTF-8:
      // each is written as \ufffd and reads back as U+FFFD, which is then
      // written as itself, so the text is stable from the second writing on.
      auto again = config::ParseJSONConfig(*rewritten);
      Check(again.ok() && base::ToJson(*again).value() == *rewritten, "the repaired tree reads back unchanged");
    }
  }
  return 0;
}
