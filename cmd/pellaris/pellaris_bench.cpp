// The real orvel-pellaris with the probe on (default intervals), reporting to
// a stand-in daemon on loopback: its CPU over one idle minute after start-up
// and its resident memory at the end (all of it, and its own pages apart
// from shared libraries).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tarnix/v1/inventory.grpc.pb.h"

// The inherited environment is copied from here into the child's, minus HOME.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Stands in for the control plane: it accepts every process report and only counts them.
class Daemon final : public tarnix::v1::EndpointInventoryService::Service {
 public:
  grpc::Status ReportAgentProcesses(grpc::ServerContext*, const tarnix::v1::AgentProcessReport*,
                                    tarnix::v1::AgentProcessReportAck*) override {
    // Atomic because gRPC's handler threads write it while the benchmark thread polls it.
    ++reports;
    return grpc::Status::OK;
  }
  std::atomic<int> reports{0};
};

// utime + stime of a process, in seconds.
double CPUSeconds(pid_t pid) {
  // The command name in field 2 can hold spaces or parentheses, so parsing starts after the last
  // ')' plus the space. Counting from field 3, fields 14 and 15 are utime and stime in clock
  // ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm…:" or "Rss…:" line of /proc/<pid>/status, in MiB.
double StatusMiB(pid_t pid, std::string_view key) {
  // Sizes in this file are in kB, so dividing by 1024 gives MiB.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return 0;
}

void BM_AgentIdleMinute(benchmark::State& state) {
  Daemon daemon;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart writes into port for the config
  // below.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&daemon);
  auto server = builder.BuildAndStart();

  char dir_tmpl[] = "/tmp/orvel-pellaris-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl);
  const std::string cfg = dir + "/agent.yaml";
  std::ofstream(cfg) << "tenant_id: bench\ncontrol_plane:\n  address: 127.0.0.1:" << port
                     << "\nredis:\n  url: \"\"\nendpoint_probe:\n  enabled: true\n  host_id: bench-host\n"
                        "telemetry:\n  log_level: warn\n";
  // The child sees every other variable unchanged but HOME pointing at the temp folder, so nothing
  // it writes under HOME lands in the real one.
  std::string home = "HOME=" + dir;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("HOME=", 0) != 0) envp.push_back(*e);
  envp.push_back(home.data());
  envp.push_back(nullptr);
  std::string bin = ORVEL_PELLARIS_BIN, flag = "-config", path = cfg;
  char* argv[] = {bin.data(), flag.data(), path.data(), nullptr};

  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    while (daemon.reports == 0) std::this_thread::sleep_for(10ms);
    // Measured only from the first report on, so start-up work is left out of the idle minute.
    const double cpu0 = CPUSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const double cpu = CPUSeconds(pid) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
    state.counters["rss_MiB"] = StatusMiB(pid, "VmRSS:");
    // Its own memory, apart from the pages of shared libraries.
    state.counters["rss_anon_MiB"] = StatusMiB(pid, "RssAnon:");
    // Threads: is a count, not kB, so the division in StatusMiB is undone here.
    state.counters["threads"] = StatusMiB(pid, "Threads:") * 1024.0;
    state.counters["reports"] = daemon.reports.load();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  server->Shutdown();
  std::remove(cfg.c_str());
  std::system(("rm -rf '" + dir + "'").c_str());
}
// One iteration: each one spawns the agent and sleeps a full minute.
BENCHMARK(BM_AgentIdleMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
