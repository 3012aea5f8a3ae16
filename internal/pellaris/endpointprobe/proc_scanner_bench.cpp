// A scan of the real /proc with 1,000 extra processes running (copies of
// sleep), and the cost of classifying one process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "internal/pellaris/endpointprobe/proc_scanner.h"
#include "internal/pellaris/endpointprobe/signatures.h"

extern char** environ;

namespace orvel::endpointprobe {
namespace {

class Sleepers {
 public:
  explicit Sleepers(int n) {
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

void BM_ScanProc(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  auto scanner = NewProcScanner();
  size_t listed = 0;
  for (auto _ : state) {
    auto got = scanner->Scan(base::Context());
    listed = got.ok() ? got->size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["matches"] = static_cast<double>(listed);
}
BENCHMARK(BM_ScanProc)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Classify(benchmark::State& state) {
  const std::string cmd = "/usr/lib/firefox/firefox -contentproc -childID 12 -isForBrowser -prefsLen 31337";
  for (auto _ : state) benchmark::DoNotOptimize(IsInterestingProcess("firefox", cmd, "firefox"));
}
BENCHMARK(BM_Classify);

}  // namespace
}  // namespace orvel::endpointprobe

BENCHMARK_MAIN();
