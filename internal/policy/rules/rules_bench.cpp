// Evaluate over the seven built-in rules on a 2 KB tools/call request and a
// 64 KB tools/call result, beside the floor: one RE2::Set scan of the same
// bytes with the 21 secret patterns. Counters: us_per_call and MB_per_s of
// Evaluate, floor_us and floor_MB_per_s of the scan, and ratio (Evaluate
// time over floor time; the target is 3 or less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/policy/rules/bench_util.h"
#include "internal/policy/rules/engine.h"
#include "internal/policy/rules/scan.h"

namespace orvel::rules {
namespace {

using Clock = std::chrono::steady_clock;

EvalRequest Request() {
  return EvalRequest{
      .method = "tools/call", .direction = "inbound", .fields = {{"tool.arguments", testing::ToolArguments(2048)}}};
}

EvalRequest Result() {
  return EvalRequest{
      .method = "tools/call", .direction = "outbound", .fields = {{"result.text", testing::Filler(64 * 1024)}}};
}

template <typename F>
double MicrosPerCall(F fn) {
  size_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 16; ++i) fn();
    calls += 16;
    now = Clock::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / static_cast<double>(calls);
}

void Run(benchmark::State& state, const EvalRequest& req, std::string_view field) {
  auto engine = NewEngineWithStore(base::Context(), {}, nullptr);
  if (!engine.ok()) {
    state.SkipWithError(engine.error().message().c_str());
    return;
  }
  const std::string& text = req.fields.find(field)->second;
  const auto& set = SecretScanner::Get().set();
  const base::Context ctx;

  const double floor_us = MicrosPerCall([&] {
    std::vector<int> hits;
    benchmark::DoNotOptimize(set.Match(re2::StringPiece(text.data(), text.size()), &hits));
  });

  size_t calls = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto matches = (*engine)->Evaluate(ctx, req);
    benchmark::DoNotOptimize(matches);
    ++calls;
  }
  const double eval_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);

  const double mb = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(calls * text.size()));
  state.counters["us_per_call"] = eval_us;
  state.counters["MB_per_s"] = mb / (eval_us / 1e6);
  state.counters["floor_us"] = floor_us;
  state.counters["floor_MB_per_s"] = mb / (floor_us / 1e6);
  state.counters["ratio"] = eval_us / floor_us;
}

void BM_EvaluateRequest2KB(benchmark::State& state) { Run(state, Request(), "tool.arguments"); }
void BM_EvaluateResult64KB(benchmark::State& state) { Run(state, Result(), "result.text"); }

BENCHMARK(BM_EvaluateRequest2KB);
BENCHMARK(BM_EvaluateResult64KB);

}  // namespace
}  // namespace orvel::rules

BENCHMARK_MAIN();
