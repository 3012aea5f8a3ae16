// Peak resident memory and time while discovery reads a large
// ~/.claude.json: a long history of small entries before the servers, one
// long string in the history, one long command of a server (left out with
// a warning); and, for the history, against reading the whole text first as
// the reader once did. Figures: the file's size, the growth of the peak
// resident set during one read and the peak resident set of the process,
// in MiB; the time of one read is the benchmark's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "internal/agent/discovery.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir.h"

namespace orvel::agent {
namespace {

// The peak resident set in MiB since the last reset (VmHWM).
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Lowers the peak to the current resident set.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double CurrentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What a file of about `mib` MiB holds before its servers.
enum class Filler { kHistory, kLongString, kLongCommand };

// A file of about `mib` MiB: `filler`, then the servers.
std::string WriteClaudeJson(const base::testing::TempDir& dir, int64_t mib, Filler filler) {
  const std::string path = dir.File(".claude.json");
  std::ofstream out(path);
  const std::string projects = R"("projects":{"/w":{"mcpServers":{"fs":{"command":"fs"}}}})";
  const std::string servers = R"("mcpServers":{"gh":{"url":"u"}})";
  const int64_t bytes = mib << 20;
  const std::string block(1 << 20, 'h');
  switch (filler) {
    case Filler::kHistory: {
      out << R"({"numStartups":300,"history":[)";
      const std::string entry = R"({"display":")" + std::string(2000, 'h') + R"(","pastedContents":{"1":{"id":1}}},)";
      for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(entry.size())) out << entry;
      out << "{}]," << projects << "," << servers << "}";
      break;
    }
    case Filler::kLongString:
      out << R"({"numStartups":300,"history":[{"display":")";
      for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(block.size())) out << block;
      out << R"("}],)" << projects << "," << servers << "}";
      break;
    case Filler::kLongCommand:
      out << "{" << projects << R"(,"mcpServers":{"gh":{"url":"u"},"big":{"command":")";
      for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(block.size())) out << block;
      out << R"("}}})";
      break;
  }
  return path;
}

// One read of a file of `range(0)` MiB per iteration by `read`, which
// answers the servers found.
template <typename Read>
void MeasureRead(benchmark::State& state, Filler filler, Read read) {
  base::testing::TempDir dir;
  const std::string path = WriteClaudeJson(dir, state.range(0), filler);
  double before = 0;
  double peak = 0;
  size_t servers = 0;
  for (auto _ : state) {
    ResetPeak();
    before = CurrentMiB();
    servers = read(path);
    peak = PeakMiB();
  }
  state.counters["file_MiB"] = static_cast<double>(state.range(0));
  state.counters["peak_growth_MiB"] = peak - before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["servers"] = static_cast<double>(servers);
}

size_t Discover(const std::string& path) { return Discoverer({path}, base::Logger()).Discover(base::Context()).size(); }

void BM_DiscoverLargeFile(benchmark::State& state) { MeasureRead(state, Filler::kHistory, Discover); }
BENCHMARK(BM_DiscoverLargeFile)->Arg(16)->Arg(128)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiscoverOneLongString(benchmark::State& state) { MeasureRead(state, Filler::kLongString, Discover); }
BENCHMARK(BM_DiscoverOneLongString)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiscoverOneLongCommand(benchmark::State& state) { MeasureRead(state, Filler::kLongCommand, Discover); }
BENCHMARK(BM_DiscoverOneLongCommand)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole text read first, then parsed keeping the same members.
void BM_WholeTextLargeFile(benchmark::State& state) {
  MeasureRead(state, Filler::kHistory, [](const std::string& path) -> size_t {
    auto text = base::ReadRegularFile(path, size_t{1} << 30);
    return text.ok() ? ParseConfigFile(".claude.json", *text, path).value().size() : 0;
  });
}
BENCHMARK(BM_WholeTextLargeFile)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvel::agent

BENCHMARK_MAIN();
