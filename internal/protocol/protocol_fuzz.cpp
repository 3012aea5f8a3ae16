// Every adapter's parsers over any body: no crash, no hang, and a rebuilt
// body reads back to the same value when rebuilt again (the same text but
// for -0, which reads back as an integer and so loses its sign).
#include <cstddef>
#include <cstdint>

#include "internal/base/json.h"
#include "internal/fuzz/fuzz.h"
#include "internal/protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvel::fuzz::Check;
  const std::string_view body = orvel::fuzz::Text(data, size);
  const std::vector<orvel::protocol::Modification> rewrite = {{"redact", "result.content.0.text", {}},
                                                              {"remove", "items.1", {}}};
  for (const auto& adapter : orvel::protocol::DefaultRegistry().adapters()) {
    auto call = adapter->ParseRequest(body);
    if (call.ok() && call->has_value()) {
      Check((*call)->raw_body.data() == body.data(), "a call shares the body");
      Check(orvel::base::ParseJson(adapter->RenderDeny(&**call, "").body).ok(), "a refusal is JSON");
    }
    (void)adapter->ParseResponse(body);
    (void)adapter->ParseToolList(body);
    for (const auto& mods : {std::vector<orvel::protocol::Modification>{{"noop", "", {}}}, rewrite}) {
      auto rebuilt = adapter->RebuildResponse(body, mods);
      if (!rebuilt.ok()) continue;
      auto again = adapter->RebuildResponse(*rebuilt, {{"noop", "", {}}});
      Check(again.ok(), "a rebuilt body can be rebuilt");
      auto first = orvel::base::ParseFreeFormJson(*rebuilt);
      auto second = orvel::base::ParseFreeFormJson(*again);
      Check(first.ok() && second.ok() && *first == *second, "a rebuilt body reads back to the same value");
    }
  }
  return 0;
}
