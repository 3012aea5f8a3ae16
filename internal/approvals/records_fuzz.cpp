// Approval records read from the bus or a store: what reads is written and
// read back to the same record.
#include "internal/approvals/approvals.h"
#include "internal/base/json.h"
#include "internal/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = orvel::base;
  namespace approvals = orvel::approvals;
  using orvel::fuzz::Check;
  // Input that is not JSON is ignored; only parseable values exercise the record readers.
  auto value = base::ParseJson(orvel::fuzz::Text(data, size));
  if (!value.ok()) return 0;
  if (auto request = approvals::Request::FromJson(*value); request.ok()) {
    auto written = base::ToJson(*request);
    Check(written.ok(), "a request is written");
    auto back = approvals::Request::FromJson(*base::ParseJson(*written));
    // Requests are compared by their written JSON, so writing the re-read request must reproduce
    // the first output byte for byte.
    Check(back.ok() && base::ToJson(*back).value() == *written, "a request reads back");
  }
  if (auto decision = approvals::Decision::FromJson(*value); decision.ok()) {
    auto written = base::ToJson(*decision);
    Check(written.ok(), "a decision is written");
    auto back = approvals::Decision::FromJson(*base::ParseJson(*written));
    // Decisions are compared as values with ==, after one write and one read.
    Check(back.ok() && *back == *decision, "a decision reads back");
  }
  return 0;
}
