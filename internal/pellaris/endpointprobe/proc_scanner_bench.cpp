// A scan of the real /proc with 1,000 extra processes running (copies of
// sleep), the same beside a process named as an AI tool that holds eight
// arguments of 128 KiB (the kernel's limit for one), ordinary words or a
// Slack webhook's host glued to itself (a scan reads 1 MiB of its command
// line and masks only the start it keeps), and the cost of classifying one
// process.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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

// A shell copied under an AI tool's name, waiting, with eight arguments of
// `unit` repeated to 128 KiB each.
class LongArguments {
 public:
  explicit LongArguments(std::string_view unit) {
    char dir[] = "/tmp/orvel-probe-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string tool = dir_ + "/claude";
    std::filesystem::copy_file("/bin/dash", tool);
    std::vector<std::string> args = {"claude", "-c", "while sleep 1; do :; done", "claude"};
    std::string arg;
    while (arg.size() + unit.size() < 128 * 1024) arg += unit;
    for (int i = 0; i < 8; ++i) args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~LongArguments() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return pid_ > 0; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

void BM_ScanProcBesideLongArguments(benchmark::State& state) {
  const std::string_view unit = state.range(0) == 0 ? "claude --model opus --file r.txt " : "hooks.slack.com/services/";
  LongArguments holder(unit);
  if (!holder.ok()) {
    state.SkipWithError("cannot start the process holding long arguments");
    return;
  }
  auto scanner = NewProcScanner();
  size_t listed = 0;
  for (auto _ : state) {
    auto got = scanner->Scan(base::Context());
    listed = got.ok() ? got->size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["matches"] = static_cast<double>(listed);
  state.SetLabel(std::string(unit));
}
BENCHMARK(BM_ScanProcBesideLongArguments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Classify(benchmark::State& state) {
  const std::string cmd = "/usr/lib/firefox/firefox -contentproc -childID 12 -isForBrowser -prefsLen 31337";
  for (auto _ : state) benchmark::DoNotOptimize(IsInterestingProcess("firefox", cmd, "firefox"));
}
BENCHMARK(BM_Classify);

}  // namespace
}  // namespace orvel::endpointprobe

BENCHMARK_MAIN();
