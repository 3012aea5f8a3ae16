// Peak resident memory while discovery reads a large ~/.claude.json (a long
// history before the servers), against reading the whole text first as the
// reader once did. Figures: the file's size and the growth of the peak
// resident set during one read, in MiB.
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

// A file of about `mib` MiB: history entries, then one server.
std::string WriteClaudeJson(const base::testing::TempDir& dir, int64_t mib) {
  const std::string path = dir.File(".claude.json");
  std::ofstream out(path);
  out << R"({"numStartups":300,"history":[)";
  const std::string entry = R"({"display":")" + std::string(2000, 'h') + R"(","pastedContents":{"1":{"id":1}}},)";
  for (int64_t written = 0; written < (mib << 20); written += static_cast<int64_t>(entry.size())) out << entry;
  out << R"({}],"projects":{"/w":{"mcpServers":{"fs":{"command":"fs"}}}},"mcpServers":{"gh":{"url":"u"}}})";
  return path;
}

// One read of a file of `range(0)` MiB per iteration by `read`, which
// answers the servers found.
template <typename Read>
void MeasureRead(benchmark::State& state, Read read) {
  base::testing::TempDir dir;
  const std::string path = WriteClaudeJson(dir, state.range(0));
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
  state.counters["servers"] = static_cast<double>(servers);
}

void BM_DiscoverLargeFile(benchmark::State& state) {
  MeasureRead(state, [](const std::string& path) { return Discoverer({path}, base::Logger()).Discover().size(); });
}
BENCHMARK(BM_DiscoverLargeFile)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole text read first, then parsed keeping the same members.
void BM_WholeTextLargeFile(benchmark::State& state) {
  MeasureRead(state, [](const std::string& path) -> size_t {
    auto text = base::ReadRegularFile(path, size_t{1} << 30);
    return text.ok() ? ParseConfigFile(".claude.json", *text, path).value().size() : 0;
  });
}
BENCHMARK(BM_WholeTextLargeFile)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvel::agent

BENCHMARK_MAIN();
