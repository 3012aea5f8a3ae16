// The soak of the real orvel-desktop binary: ten minutes of mixed load
// (tool-call batches over gRPC, approvals submitted over gRPC and decided
// over REST, REST reads, console page loads; see mixed_load.h), then a
// quiet spell, printing over time the size of the write-ahead log and of the
// database file, the daemon's resident memory and what the clients did.
// Built with the benchmarks, run by hand (it takes its time, so the
// benchmark command leaves it out):
//
//   build-bench/cmd/orvel-desktop/desktop_soak [--minutes=10] [--quiet_seconds=90] [--every_seconds=10]
//                                              [--shell_reader=1] [--publishers=2] [--batch=100]
//                                              [--payload_bytes=0] [--approvers=1] [--readers=4]
//                                              [--daemon=<orvel-desktop>]
//
// --shell_reader=1: the stock sqlite3 shell holds a read transaction on the
// file from the load's start to its end (as a user looking at the file
// would), which keeps the log from being started over meanwhile.
// --publishers, --batch, --payload_bytes, --approvers, --readers: the
// publishers of tool-call batches, the calls in each batch, the size of
// each call's payload, the approvers and the REST readers
// (MixedLoadOptions); the heaviest load the gRPC port takes is six
// publishers of 1,000 calls of 1 KB.
// --daemon: another build's orvel-desktop, to compare (the load's clients
// are this build's).
//
// The figures that matter: failed requests (none), the median, 99th
// percentile and longest answer of each kind of write ("publish",
// "submit", "decide"), the log's largest size under the load, its size
// once the load stopped, and whether the resident memory levels off. Run it
// pinned to cores (taskset -c 0,1 desktop_soak ...) to give the daemon and
// its clients a machine of that size.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/orvel-desktop/mixed_load.h"
#include "internal/base/temp_dir.h"
#include "internal/storage/sqlite/test_support.h"
#include "internal/testservers/desktop.h"

namespace orvel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

double FileMiB(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<double>(size) / kMiB;
}

// VmRSS of a process, in MiB.
double RssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct SoakOptions {
  int minutes = 10;
  int quiet_seconds = 90;
  int every_seconds = 10;
  bool shell_reader = false;
  std::string daemon;  // empty: this build's
  MixedLoadOptions load;
};

int Run(const SoakOptions& soak) {
  const int minutes = soak.minutes, quiet_seconds = soak.quiet_seconds, every_seconds = soak.every_seconds;
  const bool shell_reader = soak.shell_reader;
  base::testing::TempDir dir;
  const std::string path = dir.File("orvel.db");
  const MixedLoadOptions& options = soak.load;
  if (auto st = PrepareLoadDatabase(path, options); !st.ok()) {
    std::fprintf(stderr, "prepare: %s\n", st.error().message().c_str());
    return 1;
  }
  auto daemon = testservers::DesktopServer::Start(
      {.db_path = path, .env = {std::string(kLoadTrustedProxies)}, .binary = soak.daemon});
  if (!daemon.ok()) {
    std::fprintf(stderr, "start: %s\n", daemon.error().message().c_str());
    return 1;
  }
  const int pid = (*daemon)->process_id();
  std::printf(
      "soak: %d min of load (%d publishers of %d calls of %d bytes)%s, then %d s quiet; daemon %s; load average %s\n",
      minutes, options.publishers, options.batch, options.payload_bytes,
      shell_reader ? " with the sqlite3 shell reading all along" : "", quiet_seconds,
      soak.daemon.empty() ? "of this build" : soak.daemon.c_str(), LoadAverage().c_str());
  std::printf("%7s %6s %9s %9s %9s %10s %9s %8s %7s %8s\n", "t_s", "phase", "wal_MiB", "db_MiB", "rss_MiB", "events",
              "approvals", "reads", "pages", "failures");
  const auto t0 = Clock::now();
  double largest_wal = 0, largest_rss = 0;
  auto line = [&](const char* phase, const MixedLoad::Counts& c) {
    const double wal = FileMiB(path + "-wal");
    const double rss = RssMiB(pid);
    largest_wal = std::max(largest_wal, wal);
    largest_rss = std::max(largest_rss, rss);
    std::printf("%7.0f %6s %9.1f %9.1f %9.1f %10lld %9lld %8lld %7lld %8lld\n",
                std::chrono::duration<double>(Clock::now() - t0).count(), phase, wal, FileMiB(path), rss,
                static_cast<long long>(c.events), static_cast<long long>(c.approvals), static_cast<long long>(c.reads),
                static_cast<long long>(c.pages), static_cast<long long>(c.failures));
    std::fflush(stdout);
  };

  MixedLoad::Counts counts;
  double wal_under_load = 0;
  {
    // The stock sqlite3 shell in a read transaction on the file, held
    // until the load's end.
    std::unique_ptr<sqlite::testing::SQLiteShell> shell;
    if (shell_reader) {
      shell = std::make_unique<sqlite::testing::SQLiteShell>(path, dir.File("shell.out"));
      shell->Send("BEGIN; SELECT 'reading', count(*) > 0 FROM tenants;");
      if (!shell->Prints("reading|1\n", std::chrono::seconds(30))) {
        std::fprintf(stderr, "the sqlite3 shell did not read the file: %s\n", shell->Printed().c_str());
        return 1;
      }
    }
    MixedLoad load(**daemon, options);
    const auto until = t0 + std::chrono::minutes(minutes);
    auto next_line = t0 + std::chrono::seconds(every_seconds);
    while (Clock::now() < until) {
      // The log is sampled more often than the lines are printed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      wal_under_load = std::max(wal_under_load, FileMiB(path + "-wal"));
      if (Clock::now() >= next_line) {
        line("load", load.Now());
        next_line += std::chrono::seconds(every_seconds);
      }
    }
    counts = load.Stop();
    if (shell) {
      shell->Send("COMMIT;");
      shell->End();
    }
  }
  const double rss_at_stop = RssMiB(pid);
  line("stop", counts);
  const auto stopped = Clock::now();
  double emptied_after = -1;
  for (int s = 1; s <= quiet_seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (emptied_after < 0 && FileMiB(path + "-wal") == 0) {
      emptied_after = std::chrono::duration<double>(Clock::now() - stopped).count();
    }
    if (s % 5 == 0) line("quiet", counts);
  }
  std::printf(
      "soak: largest log under load %.1f MiB; log emptied %s after the load; log at the end %.1f MiB; "
      "RSS %.1f MiB at the load's end, %.1f MiB largest, %.1f MiB after the quiet spell; "
      "%lld events, %lld approvals, %lld reads, %lld console files, %lld failures; load average %s\n",
      wal_under_load,
      emptied_after < 0 ? "never" : (std::to_string(static_cast<int>(emptied_after + 0.5)) + " s").c_str(),
      FileMiB(path + "-wal"), rss_at_stop, largest_rss, RssMiB(pid), static_cast<long long>(counts.events),
      static_cast<long long>(counts.approvals), static_cast<long long>(counts.reads),
      static_cast<long long>(counts.pages), static_cast<long long>(counts.failures), LoadAverage().c_str());
  std::printf("soak: the longest answers:");
  for (const auto& [kind, seconds] : counts.slowest) std::printf(" %s %.2f s;", kind.c_str(), seconds);
  std::printf("\n");
  std::printf("soak: answers (count, median, 99th percentile, longest):\n");
  for (const auto& [kind, a] : counts.answers) {
    std::printf("  %-28s %8lld %9.1f ms %9.1f ms %9.1f ms\n", kind.c_str(), static_cast<long long>(a.count),
                a.median * 1000, a.p99 * 1000, counts.slowest[kind] * 1000);
  }
  if (!counts.first_failure.empty()) std::printf("soak: the first failure: %s\n", counts.first_failure.c_str());
  // The daemon's first warnings and errors, which tell why.
  std::istringstream out((*daemon)->Output());
  int shown = 0;
  for (std::string l; shown < 5 && std::getline(out, l);) {
    if (l.find("WARN") != std::string::npos || l.find("ERROR") != std::string::npos) {
      std::printf("daemon: %s\n", l.c_str());
      ++shown;
    }
  }
  return (*daemon)->Terminate() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvel::desktop

int main(int argc, char** argv) {
  orvel::desktop::SoakOptions soak;
  int shell_reader = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& name, int& out) {
      if (arg.rfind(name + "=", 0) != 0) return false;
      out = std::stoi(arg.substr(name.size() + 1));
      return true;
    };
    if (arg.rfind("--daemon=", 0) == 0) {
      soak.daemon = arg.substr(9);
    } else if (!value("--minutes", soak.minutes) && !value("--quiet_seconds", soak.quiet_seconds) &&
               !value("--every_seconds", soak.every_seconds) && !value("--shell_reader", shell_reader) &&
               !value("--publishers", soak.load.publishers) && !value("--batch", soak.load.batch) &&
               !value("--payload_bytes", soak.load.payload_bytes) && !value("--approvers", soak.load.approvers) &&
               !value("--readers", soak.load.readers)) {
      std::fprintf(stderr,
                   "usage: %s [--minutes=10] [--quiet_seconds=90] [--every_seconds=10] [--shell_reader=0|1] "
                   "[--publishers=2] [--batch=100] [--payload_bytes=0] [--approvers=1] [--readers=4] "
                   "[--daemon=<orvel-desktop>]\n",
                   argv[0]);
      return 2;
    }
  }
  soak.shell_reader = shell_reader != 0;
  return orvel::desktop::Run(soak);
}
