/*
 * Watches the host for AI-tool processes and reports them to the daemon. ScanOnce asks the
 * OSScanner for processes and keeps those with a command-line or endpoint signal in active_, under
 * mu_, with masked command lines. ReportOnce copies that set under the same mutex and packs it
 * into one or more AgentProcessReport calls, each bounded in bytes and in process count. It then
 * sends the calls through a Reporter, usually GRPCReporter, which adapts the stub and words two
 * gRPC failures plainly. Run settles the config, scans once, reports once, then drives both steps
 * from two schedules on one task.
 */
#include "internal/pellaris/endpointprobe/probe.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "internal/base/home.h"
#include "internal/base/text.h"
#include "internal/base/ticker.h"
#include "internal/pellaris/endpointprobe/proc_scanner.h"
#include "internal/pellaris/endpointprobe/signatures.h"
#include "internal/redact/cut.h"
#include "internal/redact/mask.h"
#include "pkg/proto/call.h"

namespace orvel::endpointprobe {

using namespace std::chrono_literals;

namespace {

// Used by the constructor when the configured interval is zero or negative.
constexpr base::Duration kDefaultScanInterval = 15s;
constexpr base::Duration kDefaultReportInterval = 30s;
// The daemon ages out a process it has not heard of for this long.
constexpr base::Duration kDaemonAgeOut = 60s;
// Given to every new active entry as its classification_hint; an entry keeps it for life.
constexpr std::string_view kClassification = "shadow_agent";

class GRPCReporter final : public Reporter {
 public:
  explicit GRPCReporter(std::unique_ptr<tarnix::v1::EndpointInventoryService::StubInterface> client)
      : client_(std::move(client)) {}

  base::Result<tarnix::v1::AgentProcessReportAck> Report(const base::Context& ctx,
                                                         const tarnix::v1::AgentProcessReport& report) override {
    // A reporter built from a null stub fails each report with this error instead of calling
    // through it.
    if (!client_) return base::Error::New("endpointprobe: gRPC client not configured");
    proto::ClientCall call(ctx);
    tarnix::v1::AgentProcessReportAck ack;
    const grpc::Status st = client_->ReportAgentProcesses(call.get(), report, &ack);
    // A failed status is reworded only in the two cases ReportError names; any other status passes
    // through unchanged.
    if (!st.ok()) return ReportError(st, report);
    return ack;
  }

 private:
  // The status alone says "code = Internal desc = " when the daemon cannot
  // decode a message, and a size limit in gRPC's words: what was refused is
  // named first.
  static base::Error ReportError(const grpc::Status& st, const tarnix::v1::AgentProcessReport& report) {
    base::Error status = proto::StatusError(st);
    const int n = report.processes_size();
    // Example: 3 processes of 2048 serialized bytes give "a report of 3 processes (2048 bytes)"; 1
    // process takes the singular.
    const std::string what = "a report of " + std::to_string(n) + (n == 1 ? " process (" : " processes (") +
                             std::to_string(report.ByteSizeLong()) + " bytes)";
    std::string words;
    if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
      words = what + " is over the daemon's message size limit";
    } else if (st.error_code() == grpc::StatusCode::INTERNAL && st.error_message().empty()) {
      words = "the daemon could not decode " + what;
    } else {
      return status;
    }
    // The reworded error keeps the original status as its cause, after the words.
    return base::Error::WithCause("endpointprobe: " + words + ": " + status.message(), status);
  }

  // May be null; Report checks it on each call.
  const std::unique_ptr<tarnix::v1::EndpointInventoryService::StubInterface> client_;
};

// A command line as the active set keeps it: each argument masked apart
// when the scanner has them so, else the line masked as one; cut as the
// daemon cuts what it is sent. Only the start that can reach the part kept
// is masked (redact::MaskArgumentsPrefix).
std::string KeptCommandLine(ProcessSnapshot& snap) {
  // Without separate arguments, the whole line is masked and cut as one text.
  if (snap.args.empty()) return redact::KeptCommandLine(snap.cmdline);
  // Consumes snap.args, so it must run at most once per snapshot; ScanOnce calls it once on either
  // branch.
  const std::vector<std::string> args = redact::MaskArgumentsPrefix(std::move(snap.args), kMaxReportedCmdlineBytes);
  std::string masked;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) masked += ' ';
    masked += args[i];
  }
  // Arguments are joined by single blanks, then cut as any kept text.
  return redact::KeptText(masked);
}

// "map[12:reason 40:reason]", pids ascending.
std::string DroppedText(const std::map<int32_t, std::string>& dropped) {
  // std::map iterates pids in ascending order: {40:"a", 12:"b"} gives "map[12:b 40:a]", and an
  // empty map gives "map[]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [pid, reason] : dropped) {
    if (!first) out += ' ';
    first = false;
    out += std::to_string(pid) + ":" + reason;
  }
  return out + "]";
}

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  // With no slash the whole text is the name: "claude" stays "claude", "/usr/bin/" gives "bin".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string StripExe(std::string_view name) {
  if (name.size() > 3) {
    std::string_view tail = name.substr(name.size() - 4);
    // OR-ing 0x20 folds ASCII upper case to lower, so "x.EXE" and "x.Exe" both give "x"; ".exe"
    // alone gives "".
    if (tail.size() == 4 && tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' &&
        (tail[3] | 0x20) == 'e') {
      name.remove_suffix(4);
    }
  }
  return std::string(name);
}

std::unique_ptr<Reporter> NewGRPCReporter(const std::shared_ptr<grpc::Channel>& channel) {
  return NewGRPCReporter(tarnix::v1::EndpointInventoryService::NewStub(channel));
}

std::unique_ptr<Reporter> NewGRPCReporter(std::unique_ptr<tarnix::v1::EndpointInventoryService::StubInterface> client) {
  return std::make_unique<GRPCReporter>(std::move(client));
}

Probe::Probe(Config cfg, std::unique_ptr<Reporter> reporter, ProbeOptions opts)
    : cfg_(std::move(cfg)),
      reporter_(std::move(reporter)),
      log_(std::move(opts.logger)),
      scanner_(opts.scanner ? std::move(opts.scanner) : NewProcScanner()),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      os_host_name_(opts.os_host_name ? std::move(opts.os_host_name) : std::function<std::string()>(base::HostName)) {
  // Example: a zero or negative scan_interval becomes 15 s here, before Run's warning check sees
  // it.
  if (cfg_.scan_interval <= base::Duration::zero()) cfg_.scan_interval = kDefaultScanInterval;
  if (cfg_.report_interval <= base::Duration::zero()) cfg_.report_interval = kDefaultReportInterval;
}

std::unique_ptr<Probe> NewProbe(Config cfg, std::unique_ptr<Reporter> reporter, ProbeOptions opts) {
  return std::make_unique<Probe>(std::move(cfg), std::move(reporter), std::move(opts));
}

base::Status Probe::Run(const base::Context& ctx) {
  // A disabled probe returns before the ids are checked, so missing ids are not an error then.
  if (!cfg_.enabled) {
    log_.Info("endpointprobe: disabled (cfg.Enabled = false); returning");
    return base::OkStatus();
  }
  if (cfg_.tenant_id.empty()) return base::Error::New("endpointprobe: tenant_id required");
  if (cfg_.host_id.empty()) return base::Error::New("endpointprobe: host_id required");
  if (cfg_.host_name.empty()) cfg_.host_name = os_host_name_();
  // A host name that is still empty after the operating system is asked is reported as
  // "unknown-host".
  if (cfg_.host_name.empty()) cfg_.host_name = "unknown-host";

  log_.Info("endpointprobe: starting", {{"tenant_id", cfg_.tenant_id},
                                        {"host_id", cfg_.host_id},
                                        {"host_name", cfg_.host_name},
                                        {"host_os", scanner_->HostOS()},
                                        {"scan_interval", cfg_.scan_interval},
                                        {"report_interval", cfg_.report_interval}});
  // A process heard of less often than the daemon's age-out is deleted
  // there between two reports while it still runs.
  if (cfg_.scan_interval + cfg_.report_interval >= kDaemonAgeOut) {
    log_.Warn(
        "endpointprobe: scan and report intervals add up to 60s or more; the daemon may age out running "
        "processes between reports",
        {{"scan_interval", cfg_.scan_interval}, {"report_interval", cfg_.report_interval}});
  }

  // The first report follows the first scan, so it already carries what that scan found.
  ScanOnce(ctx);
  ReportOnce(ctx);

  // Two tickers on this one task: a run never overlaps the next, and ticks
  // missed during a long run collapse into one (base::NextTick).
  using Steady = std::chrono::steady_clock;
  const auto start = Steady::now();
  auto next_scan = start + cfg_.scan_interval;
  auto next_report = start + cfg_.report_interval;
  while (!ctx.Done()) {
    const auto due = std::min(next_scan, next_report);
    // The wait is clamped at zero for an overdue deadline; a true result from WaitFor ends the
    // loop.
    if (ctx.WaitFor(std::max<base::Duration>(due - Steady::now(), base::Duration::zero()))) break;
    // When both are due, the report goes first, so with the defaults the report at 30 s carries
    // the scan from 15 s.
    if (Steady::now() >= next_report) {
      ReportOnce(ctx);
      next_report = base::NextTick(next_report, Steady::now(), cfg_.report_interval);
    }
    // Checked again so a context that ended during a report starts no scan.
    if (ctx.Done()) break;
    if (Steady::now() >= next_scan) {
      ScanOnce(ctx);
      next_scan = base::NextTick(next_scan, Steady::now(), cfg_.scan_interval);
    }
  }
  log_.Info("endpointprobe: shutting down");
  return base::OkStatus();
}

void Probe::ScanOnce(const base::Context& ctx) {
  // Taken before the scan, so first_seen and last_seen mark when the scan began.
  const base::Time now = clock_.Now();
  auto snapshots = scanner_->Scan(ctx);
  // A failed scan leaves active_ as it was, evictions included.
  if (!snapshots.ok()) {
    log_.Warn("endpointprobe: scan cycle failed", {{"error", snapshots.error()}});
    return;
  }

  std::lock_guard lock(mu_);
  std::set<int32_t> seen;
  for (ProcessSnapshot& snap : *snapshots) {
    const std::string exe = BaseName(snap.executable);
    const std::string parent = BaseName(snap.parent_executable);
    std::vector<std::string> endpoint_signals;
    for (const ProcessConnection& c : snap.connections) {
      // A known LLM host is tried first; only if it gives no match is the host and port matched as
      // a local model server.
      if (std::string host = MatchLLMHost(c.remote_host); !host.empty()) {
        endpoint_signals.push_back("endpoint:" + host);
      } else if (std::string local = MatchLocalLLM(c.remote_host, c.remote_port); !local.empty()) {
        endpoint_signals.push_back("endpoint:local-" + local);
      }
    }
    const std::vector<std::string> process_signals = ClassifyProcess(exe, snap.cmdline, parent);
    // A process without signals is not added to seen, so an existing entry for its pid can age
    // out.
    if (process_signals.empty() && endpoint_signals.empty()) continue;

    std::vector<std::string> signals;
    signals.reserve(process_signals.size() + endpoint_signals.size());
    for (const auto& s : process_signals) signals.push_back("cmdline:" + s);
    for (auto& s : endpoint_signals) signals.push_back(std::move(s));

    auto it = active_.find(snap.pid);
    // A pid now held by another process (another start time) starts a new
    // entry: the earlier process has ended, and its name and first-seen
    // time must not pass to this one.
    if (it != active_.end() && snap.start_time != 0 && it->second.start_time != 0 &&
        it->second.start_time != snap.start_time) {
      active_.erase(it);
      it = active_.end();
    }
    if (it != active_.end()) {
      Tracked& t = it->second;
      t.ppid = snap.ppid;
      // The command line is masked again each scan, but executable, first_seen and classification
      // keep their first values.
      t.cmdline = KeptCommandLine(snap);
      t.parent_executable = std::move(snap.parent_executable);
      t.connections = std::move(snap.connections);
      t.signals = std::move(signals);
      t.last_seen = now;
      // A start time learned later is filled in, so a later reuse of the pid can still be
      // detected.
      if (t.start_time == 0) t.start_time = snap.start_time;
    } else {
      active_.emplace(snap.pid, Tracked{.pid = snap.pid,
                                        .ppid = snap.ppid,
                                        .executable = std::move(snap.executable),
                                        .cmdline = KeptCommandLine(snap),
                                        .parent_executable = std::move(snap.parent_executable),
                                        .connections = std::move(snap.connections),
                                        .signals = std::move(signals),
                                        .classification = std::string(kClassification),
                                        .first_seen = now,
                                        .last_seen = now,
                                        .start_time = snap.start_time});
    }
    seen.insert(snap.pid);
  }

  // Example: with a 30 s report interval, max_age is 120 s; an entry last seen at t is dropped by
  // the first successful scan after t + 120 s.
  const base::Duration max_age = 4 * cfg_.report_interval;
  std::erase_if(active_, [&](const auto& entry) {
    return !seen.contains(entry.first) && now.Sub(entry.second.last_seen) > max_age;
  });
}

void Probe::ReportOnce(const base::Context& ctx) {
  std::vector<Tracked> copy;
  {
    std::lock_guard lock(mu_);
    copy.reserve(active_.size());
    // Copied under the lock so the network calls below run without holding mu_ while scans update
    // active_.
    for (const auto& [pid, t] : active_) copy.push_back(t);
  }

  // The calls of this report: the host's fields in each, the processes
  // shared out so that no call passes kMaxReportCallBytes or
  // kMaxReportCallProcesses. An empty set is still one call.
  tarnix::v1::AgentProcessReport head;
  head.set_tenant_id(cfg_.tenant_id);
  head.set_host_id(cfg_.host_id);
  head.set_host_name(cfg_.host_name);
  head.set_host_os(scanner_->HostOS());
  head.set_reported_at(clock_.Now().UnixMillis());
  // Calls start with one head, so an empty set still sends one report.
  std::vector<tarnix::v1::AgentProcessReport> calls(1, head);
  size_t call_bytes = head.ByteSizeLong();
  for (Tracked& t : copy) {
    tarnix::v1::AgentProcessSeen p;
    p.set_pid(t.pid);
    p.set_ppid(t.ppid);
    // Fields are moved out of the copy; active_ keeps its own values.
    p.set_executable(std::move(t.executable));
    p.set_cmdline(std::move(t.cmdline));
    p.set_parent_executable(std::move(t.parent_executable));
    for (auto& c : t.connections) {
      auto* e = p.add_established_endpoints();
      e->set_remote_host(std::move(c.remote_host));
      e->set_remote_port(c.remote_port);
      e->set_protocol(std::move(c.protocol));
    }
    for (auto& s : t.signals) p.add_detection_signals(std::move(s));
    p.set_first_seen(t.first_seen.UnixMillis());
    p.set_last_seen(t.last_seen.UnixMillis());
    p.set_classification_hint(std::move(t.classification));
    // The entry's own bytes, its tag and its length prefix.
    const size_t bytes = p.ByteSizeLong() + 1 + 5;
    // A new call opens only when the current one already holds a process, so one entry over the
    // byte limit still goes alone. For example, 1,100 small entries split into calls of 1,000 and
    // 100.
    if (calls.back().processes_size() > 0 &&
        (call_bytes + bytes > kMaxReportCallBytes || calls.back().processes_size() >= kMaxReportCallProcesses)) {
      calls.push_back(head);
      call_bytes = head.ByteSizeLong();
    }
    *calls.back().add_processes() = std::move(p);
    call_bytes += bytes;
  }

  // Bounded, all calls together, so one stuck call cannot stop the scans
  // for good. A failed call does not stop the others: each stores its own
  // processes.
  const base::Context call_ctx = base::Context::WithTimeout(ctx, cfg_.report_interval);
  int64_t sent = 0;
  bool answered = false;
  std::map<int32_t, std::string> dropped;
  int64_t active_set_size = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const tarnix::v1::AgentProcessReport& call = calls[i];
    auto ack = reporter_->Report(call_ctx, call);
    if (!ack.ok()) {
      // The call's position is logged only when the report was split.
      if (calls.size() == 1) {
        log_.Warn("endpointprobe: report failed", {{"error", ack.error()}, {"process_count", call.processes_size()}});
      } else {
        log_.Warn("endpointprobe: report failed", {{"error", ack.error()},
                                                   {"process_count", call.processes_size()},
                                                   {"call", i + 1},
                                                   {"calls", calls.size()}});
      }
      continue;
    }
    answered = true;
    sent += call.processes_size();
    // Drop reasons from all answered calls are merged; a later answer for the same pid replaces an
    // earlier one.
    for (const auto& [pid, reason] : ack->dropped()) dropped.insert_or_assign(pid, reason);
    // Taken from the last call that was answered, so it reflects the daemon's count after that
    // call.
    active_set_size = ack->active_set_size();
  }
  // With no call answered there is no summary; each failure was already logged.
  if (!answered) return;
  if (!dropped.empty()) {
    log_.Warn("endpointprobe: server dropped some processes",
              {{"dropped_count", static_cast<int64_t>(dropped.size())}, {"dropped", DroppedText(dropped)}});
  }
  // sent counts the processes of answered calls, including any the daemon dropped.
  log_.Info("endpointprobe: report sent", {{"ai_tools_detected", sent}, {"server_active_set_size", active_set_size}});
}

}  // namespace orvel::endpointprobe
