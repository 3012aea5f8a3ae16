// What is kept of a long command line (KeptCommandLine, as the daemon keeps
// what it is sent, and MaskArgumentsPrefix, as the agent keeps what it
// read): the time stays of one size however long the line, since only its
// start is read, for an ordinary line and for a Slack webhook's host glued
// to itself.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/redact/cut.h"
#include "internal/redact/mask.h"

namespace orvel::redact {
namespace {

std::string Repeat(std::string_view unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

const std::vector<std::string_view> kUnits = {
    "claude --resume --model opus --api-key sk-abc123def --file r.txt ",
    "hooks.slack.com/services/",
};

void BM_KeptCommandLine(benchmark::State& state) {
  const std::string text = Repeat(kUnits[static_cast<size_t>(state.range(0))], static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(KeptCommandLine(text));
  state.SetLabel(std::string(kUnits[static_cast<size_t>(state.range(0))]));
}

void BM_MaskArgumentsPrefix(benchmark::State& state) {
  const std::vector<std::string> args(
      8, Repeat(kUnits[static_cast<size_t>(state.range(0))], static_cast<size_t>(state.range(1)) / 8));
  for (auto _ : state) benchmark::DoNotOptimize(MaskArgumentsPrefix(args, kMaxKeptTextBytes));
  state.SetLabel(std::string(kUnits[static_cast<size_t>(state.range(0))]));
}

void UnitsAndSizes(benchmark::internal::Benchmark* b) {
  for (int64_t unit = 0; unit < static_cast<int64_t>(kUnits.size()); ++unit) {
    for (int64_t size : {64 << 10, 1 << 20}) b->Args({unit, size});
  }
}

BENCHMARK(BM_KeptCommandLine)->Apply(UnitsAndSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskArgumentsPrefix)->Apply(UnitsAndSizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvel::redact

BENCHMARK_MAIN();
