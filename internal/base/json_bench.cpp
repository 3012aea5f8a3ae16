// Throughput of the JSON writer on a verdict-sized record.
#include <benchmark/benchmark.h>

#include "internal/base/json.h"

namespace orvel::base {
namespace {

// Measures the JSON writer's throughput. Each iteration serialises one Sample through ToJson and
// adds the text's length, so the benchmark reports bytes written per second.
struct Sample {
  std::vector<std::string> reasons{"secret detected: aws_access_key", "rule 003 matched <redact>"};
  double confidence = 0.87;
  std::map<std::string, std::string> labels{{"b", "x"}, {"a", "y"}};
  void WriteJson(JsonWriter& w) const {
    w.BeginObject();
    w.Field("decision", "redact");
    w.FieldOmitEmpty("reasons", reasons);
    w.Field("confidence", confidence);
    w.Field("labels", labels);
    w.EndObject();
  }
};

void BM_WriteRecord(benchmark::State& state) {
  Sample s;
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = ToJson(s);
    // Confidence is finite and no raw text is written, so Finish yields text and its size counts
    // the bytes written.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteRecord);

}  // namespace
}  // namespace orvel::base

BENCHMARK_MAIN();
