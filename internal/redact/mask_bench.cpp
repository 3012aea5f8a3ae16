// Masking time against the length of the text, for ordinary command lines
// and for inputs built to make a rule read the same text again per name or
// per quote, or per position inside a word (a Slack webhook's host glued to
// itself). Each input is masked at 64 KiB, 256 KiB and 1 MiB (the most the
// agent reads of a command line): the bytes masked per second stay of one
// size as the text grows four and sixteen times, where a rule that reads
// the text again per name would fall as fast.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/redact/mask.h"

namespace orvel::redact {
namespace {

// `unit` repeated to `size` bytes.
std::string Repeat(std::string_view unit, size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

const std::vector<std::string_view> kUnits = {
    "claude --resume --model opus --api-key sk-abc123def --file r.txt ",  // an ordinary line
    "--token ",                                                           // names waiting for a value
    "TOKEN= ",
    "'\"",                          // quotes that never close
    "{\"auth\":[{\"a\":\"]\",",     // an object that never closes
    "mysql a ",                     // a client whose -p never comes
    "a://b:c",                      // URLs without a host
    "-----BEGIN PRIVATE KEY-----",  // key blocks that never end
    "x?token=a&",                   // query parameters
    "Authorization: Bearer ",       // schemes without credentials
    // Everyday tools' spellings and ordinary text.
    "curl -H Authorization: Splunk k1 -H Cookie: a=1; b=2 -u me:pw https://u:p#w@h/x?api%5Fkey=a&s=1 ",
    "docker login -p pw; sshpass -ppw ssh -p 22 h; cargo login tok; aws configure set aws_secret_access_key k; ",
    "Use bearer tokens: fix the token: field so basic auth works ",  // running text
    "ghs_0123456789abcdefghijABCDEFGHIJ0123 xoxb-12345-abcdef ",     // token shapes
    "token:\n  v\n",                                                 // YAML's values below their names
    "x://h:a/",                                                      // URLs whose "@" is looked for ahead
    "sqlplus ",                                                      // a program's name without its options
    "hooks.slack.com/services/",                                     // a webhook's host glued to itself
    ";password=",                                                    // a connection string's pairs
    "eyJ",                                                           // a web token's start
    "x://:a",                                                        // a password whose "@" never comes
};

void BM_MaskCommandLine(benchmark::State& state) {
  const std::string text = Repeat(kUnits[static_cast<size_t>(state.range(0))], static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(MaskCommandLine(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetLabel(std::string(kUnits[static_cast<size_t>(state.range(0))]));
}

void BM_MaskArguments(benchmark::State& state) {
  // Arguments of a few bytes each: "--api-key" waiting for its value.
  const std::vector<std::string> args(static_cast<size_t>(state.range(0)) / 10, "--api-key");
  for (auto _ : state) benchmark::DoNotOptimize(MaskArguments(args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Eight arguments of 128 KiB of a unit each, as a process may hold them
// (the kernel's limit for one argument), masked apart.
void BM_MaskEightLongArguments(benchmark::State& state) {
  const std::vector<std::string> args(8, Repeat(kUnits[static_cast<size_t>(state.range(0))], (128 << 10) - 32));
  for (auto _ : state) benchmark::DoNotOptimize(MaskArguments(args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(8 * args[0].size()));
  state.SetLabel(std::string(kUnits[static_cast<size_t>(state.range(0))]));
}

void UnitsAndSizes(benchmark::internal::Benchmark* b) {
  for (int64_t unit = 0; unit < static_cast<int64_t>(kUnits.size()); ++unit) {
    for (int64_t size : {64 << 10, 256 << 10, 1 << 20}) b->Args({unit, size});
  }
}

BENCHMARK(BM_MaskCommandLine)->Apply(UnitsAndSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskArguments)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskEightLongArguments)
    ->DenseRange(0, static_cast<int64_t>(kUnits.size()) - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel::redact

BENCHMARK_MAIN();
