/*
 * Reads the process's CPU time, threads, memory, start time and descriptor counts from the Linux
 * kernel on every Collect call, each becoming one unlabelled family; on other systems the list is
 * empty. Each metric is added only when its source could be read, so a partial read yields fewer
 * families rather than an error.
 */
#include "internal/telemetry/process_metrics.h"

#include <string>
#include <string_view>

#ifdef __linux__
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "internal/base/file.h"
#endif

namespace orvel::telemetry {
namespace {

// Builds a family with one unlabelled sample; Counter sets the counter value and any other type
// sets the gauge value.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type, double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return {std::move(name), std::move(help), type, {m}};
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
#ifdef __linux__
  // utime, stime and starttime are counted in clock ticks; dividing by ticks per second gives
  // seconds. The `ticks > 0` check skips the whole stat block if sysconf fails.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Fields after the command name, which is in parentheses and may hold
  // blanks: state is field 3, utime 14, stime 15, num_threads 20,
  // starttime 22, vsize 23, rss 24.
  if (auto stat = base::ReadFile("/proc/self/stat"); stat.ok() && ticks > 0) {
    // The last ')' is used because the command name itself may contain ')'.
    const size_t close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::vector<std::string> f;
      for (std::string word; fields >> word;) f.push_back(word);
      // f[0] is field 3, so field n sits at f[n - 3]: utime (14) is f[11]. An index past the end
      // gives 0.
      auto field = [&](size_t n) { return n - 3 < f.size() ? std::strtod(f[n - 3].c_str(), nullptr) : 0.0; };
      // 22 words reach field 24 (rss), the highest field read.
      if (f.size() >= 22) {
        out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          prometheus::MetricType::Counter, (field(14) + field(15)) / ticks));
        out.push_back(
            One("process_threads", "Number of OS threads in the process.", prometheus::MetricType::Gauge, field(20)));
        out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          prometheus::MetricType::Gauge, field(23)));
        out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                          prometheus::MetricType::Gauge, field(24) * static_cast<double>(sysconf(_SC_PAGESIZE))));
        if (auto boot = base::ReadFile("/proc/stat"); boot.ok()) {
          // btime is the boot time in seconds since the epoch; searching with the leading newline
          // matches it only at a line start, and +7 skips "\nbtime ".
          const size_t at = boot->find("\nbtime ");
          if (at != std::string::npos) {
            const double btime = std::strtod(boot->c_str() + at + 7, nullptr);
            out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                              prometheus::MetricType::Gauge, btime + field(22) / ticks));
          }
        }
      }
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    double open = 0;
    while (const dirent* e = readdir(dir)) open += e->d_name[0] != '.';
    closedir(dir);
    // One is subtracted for the descriptor opendir itself holds on this directory while it is
    // listed.
    out.push_back(One("process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge, open - 1));
  }
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit (rlim_cur) is reported.
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", prometheus::MetricType::Gauge,
                      static_cast<double>(limit.rlim_cur)));
  }
#endif
  return out;
}

}  // namespace orvel::telemetry
