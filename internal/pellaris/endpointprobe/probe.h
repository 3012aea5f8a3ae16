// The endpoint process probe: finds the AI-tool processes running on the
// workstation and reports them to the daemon.
//
//   auto probe = endpointprobe::NewProbe(cfg, endpointprobe::NewGRPCReporter(channel), {.logger = log});
//   base::Status st = probe->Run(ctx);  // until ctx ends; an error only for a missing tenant or host id
//
// Every scan interval (15 s) the scanner lists the processes that the
// signature table recognises; the probe keeps them in an active set keyed by
// pid and first-seen time. At start and every report interval (30 s) the
// whole set goes to the daemon as an AgentProcessReport, even when empty;
// a set too large for one message goes in several calls (the daemon stores
// each process under its own key, so a later call keeps the rows of an
// earlier one). An entry that has not matched for more than 4 report
// intervals is evicted by the next successful scan. Command lines are masked
// (redact/mask.h; argument by argument where the scanner has them apart)
// and cut to kMaxReportedCmdlineBytes before they are kept.
// Scan and report run one after the other on Run's task; each report, all
// its calls together, is bounded by the report interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/redact/cut.h"
#include "tarnix/v1/inventory.grpc.pb.h"

namespace orvel::endpointprobe {

// A kept command line is cut there, after masking and between two
// characters (redact/cut.h); the daemon keeps no more of it either.
inline constexpr size_t kMaxReportedCmdlineBytes = redact::kMaxKeptTextBytes;

// One call carries at most this much: a quarter of gRPC's default 4 MiB
// message limit, and far fewer processes than the daemon takes at once.
inline constexpr size_t kMaxReportCallBytes = 1024 * 1024;
inline constexpr int kMaxReportCallProcesses = 1000;

struct Config {
  std::string tenant_id;              // required
  std::string host_id;                // required
  std::string host_name;              // empty: the operating system's host name
  base::Duration scan_interval{0};    // <= 0: 15 s
  base::Duration report_interval{0};  // <= 0: 30 s; eviction after 4 of them
  bool enabled = false;
};

struct ProcessConnection {
  std::string remote_host;
  int32_t remote_port = 0;
  std::string protocol;
};

// One matching process as a scanner lists it.
struct ProcessSnapshot {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string executable;         // a path or a base name; classified by its base name
  std::string cmdline;            // as read, arguments joined by blanks
  std::string parent_executable;  // likewise; "." when unknown
  // The arguments of cmdline apart, as the system keeps them, so that each
  // is masked as one unit; empty when the scanner cannot tell them apart
  // (cmdline is then masked as one line).
  std::vector<std::string> args;
  std::vector<ProcessConnection> connections;
  // The process's start time in the scanner's own unit; with the pid it
  // tells a process from a later one that reuses its pid. 0: unknown.
  uint64_t start_time = 0;
};

// Lists the processes of the operating system. Scan is called from the
// probe's task while other tasks run.
class OSScanner {
 public:
  virtual ~OSScanner() = default;
  virtual std::string HostOS() const = 0;  // the report's host_os
  virtual base::Result<std::vector<ProcessSnapshot>> Scan(const base::Context& ctx) = 0;
};

// Delivers one report.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Result<tarnix::v1::AgentProcessReportAck> Report(const base::Context& ctx,
                                                                 const tarnix::v1::AgentProcessReport& report) = 0;
};

// A Reporter over the daemon's EndpointInventoryService on `channel`;
// ReportAgentProcesses's answer and error ("rpc error: code = …") as they
// come, except that a report over the daemon's message size limit, or one
// the daemon could not decode (a status without a message), is said so in
// words, with the report's processes and bytes, before the status. Without
// a client: "endpointprobe: gRPC client not configured".
std::unique_ptr<Reporter> NewGRPCReporter(const std::shared_ptr<grpc::Channel>& channel);
std::unique_ptr<Reporter> NewGRPCReporter(std::unique_ptr<tarnix::v1::EndpointInventoryService::StubInterface> client);

struct ProbeOptions {
  base::Logger logger;
  // The platform's scanner (the /proc scanner) when null.
  std::unique_ptr<OSScanner> scanner;
  // Wall-clock time of first and last seen, eviction and reported_at.
  const base::Clock* clock = &base::RealClock();
  // The operating system's host name; empty when unreadable.
  std::function<std::string()> os_host_name;
};

class Probe {
 public:
  Probe(Config cfg, std::unique_ptr<Reporter> reporter, ProbeOptions opts);

  // Scans once and reports once, then on the two tickers until ctx ends;
  // returns no error then. Errors at once: "endpointprobe: tenant_id
  // required", "endpointprobe: host_id required". Disabled: logs and
  // returns at once.
  base::Status Run(const base::Context& ctx);

  // Run's two steps, public so tests can drive them with a manual clock.
  // The host name must have been settled (Run does it; tests set it).
  void ScanOnce(const base::Context& ctx);
  void ReportOnce(const base::Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  struct Tracked {
    int32_t pid = 0;
    int32_t ppid = 0;
    std::string executable;
    std::string cmdline;
    std::string parent_executable;
    std::vector<ProcessConnection> connections;
    std::vector<std::string> signals;
    std::string classification;
    base::Time first_seen;
    base::Time last_seen;
    uint64_t start_time = 0;
  };

  Config cfg_;
  const std::unique_ptr<Reporter> reporter_;
  base::Logger log_;
  std::unique_ptr<OSScanner> scanner_;
  const base::Clock& clock_;
  std::function<std::string()> os_host_name_;

  std::mutex mu_;
  // The active set by pid: a pid has at most one entry, whose first-seen
  // time completes its key.
  std::map<int32_t, Tracked> active_;
};

// Fills the default intervals and the platform's scanner.
std::unique_ptr<Probe> NewProbe(Config cfg, std::unique_ptr<Reporter> reporter, ProbeOptions opts = {});

// A path's last element; "." for an empty path.
std::string BaseName(std::string_view path);

// The text without a final ".exe" in any case.
std::string StripExe(std::string_view name);

}  // namespace orvel::endpointprobe
