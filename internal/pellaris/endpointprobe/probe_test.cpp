#include "internal/pellaris/endpointprobe/probe.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <set>
#include <thread>

namespace orvel::endpointprobe {
namespace {

using namespace std::chrono_literals;

// A scanner that answers what the test queued, in order; the last answer
// repeats.
class FakeScanner final : public OSScanner {
 public:
  std::string HostOS() const override { return "linux"; }
  base::Result<std::vector<ProcessSnapshot>> Scan(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++scans_;
    if (!answers_.empty()) {
      last_ = std::move(answers_.front());
      answers_.pop_front();
    }
    return last_;
  }
  void Queue(base::Result<std::vector<ProcessSnapshot>> a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  int scans() {
    std::lock_guard lock(mu_);
    return scans_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<std::vector<ProcessSnapshot>>> answers_;
  base::Result<std::vector<ProcessSnapshot>> last_ = std::vector<ProcessSnapshot>{};
  int scans_ = 0;
};

class FakeReporter final : public Reporter {
 public:
  base::Result<tarnix::v1::AgentProcessReportAck> Report(const base::Context& ctx,
                                                         const tarnix::v1::AgentProcessReport& r) override {
    std::lock_guard lock(mu_);
    reports_.push_back(r);
    deadline_ = ctx.Deadline();
    if (fail_ || fail_call_ == reports_.size()) return base::Error::New("rpc error: code = Unavailable desc = down");
    return ack_;
  }
  std::vector<tarnix::v1::AgentProcessReport> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  tarnix::v1::AgentProcessReport last() {
    std::lock_guard lock(mu_);
    return reports_.back();
  }
  std::mutex mu_;
  std::vector<tarnix::v1::AgentProcessReport> reports_;
  tarnix::v1::AgentProcessReportAck ack_;
  std::optional<base::Context::TimePoint> deadline_;
  bool fail_ = false;
  size_t fail_call_ = 0;  // the 1-based call that fails; 0: none
};

ProcessSnapshot Snap(int32_t pid, std::string exe, std::string cmd, std::string parent = "", uint64_t start = 0) {
  return {.pid = pid,
          .ppid = 1,
          .executable = std::move(exe),
          .cmdline = std::move(cmd),
          .parent_executable = std::move(parent),
          .start_time = start};
}

class ProbeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Probe> Make(Config cfg = {.tenant_id = "t1", .host_id = "h1", .host_name = "ws", .enabled = true}) {
    auto reporter = std::make_unique<FakeReporter>();
    reporter_ = reporter.get();
    auto scanner = std::make_unique<FakeScanner>();
    scanner_ = scanner.get();
    return NewProbe(std::move(cfg), std::move(reporter),
                    {.logger = base::Logger(sink_, base::LogLevel::kDebug),
                     .scanner = std::move(scanner),
                     .clock = &clock_,
                     .os_host_name = [this] { return os_host_; }});
  }
  const tarnix::v1::AgentProcessSeen* Find(const tarnix::v1::AgentProcessReport& r, int32_t pid) {
    for (const auto& p : r.processes())
      if (p.pid() == pid) return &p;
    return nullptr;
  }

  base::ManualClock clock_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  FakeReporter* reporter_ = nullptr;
  FakeScanner* scanner_ = nullptr;
  std::string os_host_ = "os-host";
  const base::Context bg_;
};

TEST_F(ProbeTest, ReportCarriesEveryFieldAndMaskedCommandLines) {
  auto probe = Make();
  const base::Time t0 = clock_.Now();
  scanner_->Queue(std::vector<ProcessSnapshot>{
      Snap(10, "Cursor", "Cursor --type=renderer --api-key sk-abcdef123456", "systemd"),
      Snap(11, "bash", "bash", "Cursor"),
      Snap(12, "bash", "bash -l", "sshd"),  // not an AI tool
      {.pid = 13,
       .executable = "python3",
       .cmdline = "python3 agent.py",
       .parent_executable = "",
       .connections = {{"API.OpenAI.com.", 443, "tcp"}, {"localhost", 11434, "tcp"}, {"example.com", 443, "tcp"}}},
  });
  probe->ScanOnce(bg_);
  clock_.Advance(2s);
  probe->ReportOnce(bg_);

  const auto r = reporter_->last();
  EXPECT_EQ(r.tenant_id(), "t1");
  EXPECT_EQ(r.host_id(), "h1");
  EXPECT_EQ(r.host_name(), "ws");
  EXPECT_EQ(r.host_os(), "linux");
  EXPECT_EQ(r.reported_at(), t0.Add(2s).UnixMillis());
  ASSERT_EQ(r.processes_size(), 3);
  const auto* cursor = Find(r, 10);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->executable(), "Cursor");
  EXPECT_EQ(cursor->cmdline(), "Cursor --type=renderer --api-key [REDACTED]");
  EXPECT_EQ(cursor->ppid(), 1);
  EXPECT_EQ(std::vector<std::string>(cursor->detection_signals().begin(), cursor->detection_signals().end()),
            std::vector<std::string>{"cmdline:cursor"});
  EXPECT_EQ(cursor->first_seen(), t0.UnixMillis());
  EXPECT_EQ(cursor->last_seen(), t0.UnixMillis());
  EXPECT_EQ(cursor->classification_hint(), "shadow_agent");
  const auto* child = Find(r, 11);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parent_executable(), "Cursor");
  EXPECT_EQ(child->detection_signals(0), "cmdline:cursor-child");
  const auto* py = Find(r, 13);
  ASSERT_NE(py, nullptr);
  EXPECT_EQ(std::vector<std::string>(py->detection_signals().begin(), py->detection_signals().end()),
            (std::vector<std::string>{"endpoint:api.openai.com", "endpoint:local-ollama"}));
  ASSERT_EQ(py->established_endpoints_size(), 3);
  EXPECT_EQ(py->established_endpoints(1).remote_port(), 11434);
  EXPECT_EQ(sink_->Find("endpointprobe: report sent")->Find("ai_tools_detected")->Text(), "3");
  // Each report is bounded by the report interval.
  ASSERT_TRUE(reporter_->deadline_.has_value());
  EXPECT_LE(*reporter_->deadline_, std::chrono::steady_clock::now() + 30s);
}

// The command line a report keeps is masked whole before it is cut to
// kMaxReportedCmdlineBytes, its arguments apart or as one line: a secret
// across the cut leaves no part of itself.
TEST_F(ProbeTest, ASecretAcrossTheCutOfAReportedCommandLineLeavesNoPart) {
  auto probe = Make();
  const std::string filler(kMaxReportedCmdlineBytes - 20, 'x');
  const std::string url = "https://u:Q3MDTLxSvmQ3MDTLxSvm@db.orvel.example/x";
  ProcessSnapshot apart = Snap(20, "claude", "claude " + filler + " " + url);
  apart.args = {"claude", filler, url};
  scanner_->Queue(std::vector<ProcessSnapshot>{
      apart,
      Snap(21, "claude", "claude " + filler + " ghp_zqLXsvm0Q3MDzqLXsvm0Q3MDzqLXsvm0Q3MD"),
  });
  probe->ScanOnce(bg_);
  probe->ReportOnce(bg_);

  const auto r = reporter_->last();
  for (int32_t pid : {20, 21}) {
    SCOPED_TRACE(pid);
    const auto* p = Find(r, pid);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(p->cmdline().size(), kMaxReportedCmdlineBytes);
    EXPECT_TRUE(p->cmdline().starts_with("claude " + filler + " "));
    EXPECT_EQ(p->cmdline().find("Q3MD"), std::string::npos) << p->cmdline().substr(filler.size());
    EXPECT_EQ(p->cmdline().find("zqLX"), std::string::npos) << p->cmdline().substr(filler.size());
  }
}

// Only the start of a long command line that can reach the part kept is
// masked; a secret whose value begins in the part kept and runs on far past
// what is read leaves no byte of itself, its arguments apart or as one line.
TEST_F(ProbeTest, ASecretRunningPastWhatIsMaskedOfALongCommandLineLeavesNoPart) {
  auto probe = Make();
  const std::string filler(kMaxReportedCmdlineBytes - 30, 'x');
  const std::string secret(200'000, 'S');
  ProcessSnapshot apart = Snap(30, "claude", "claude " + filler + " --token " + secret + " --model m");
  apart.args = {"claude", filler, "--token", secret, "--model", "m"};
  ProcessSnapshot quoted = Snap(31, "claude", "claude " + filler + " --config 'token: " + secret + "' --model m");
  quoted.args = {"claude", filler, "--config", "token: " + secret, "--model", "m"};
  scanner_->Queue(std::vector<ProcessSnapshot>{
      apart,
      quoted,
      Snap(32, "claude", "claude " + filler + " https://u:" + secret + "@db.orvel.example/x --model m"),
      Snap(33, "claude", "claude " + filler + " --token '" + secret + "' --model m"),
  });
  probe->ScanOnce(bg_);
  probe->ReportOnce(bg_);

  const auto r = reporter_->last();
  for (int32_t pid : {30, 31, 32, 33}) {
    SCOPED_TRACE(pid);
    const auto* p = Find(r, pid);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(p->cmdline().size(), kMaxReportedCmdlineBytes);
    EXPECT_TRUE(p->cmdline().starts_with("claude " + filler + " ")) << p->cmdline().substr(filler.size());
    EXPECT_EQ(p->cmdline().find("SS"), std::string::npos) << p->cmdline().substr(filler.size());
  }
}

TEST_F(ProbeTest, EntriesAgeOutAfterFourReportIntervals) {
  auto probe = Make();
  const base::Time t0 = clock_.Now();
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(10, "claude", "claude"), Snap(20, "aider", "aider")});
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(20, "aider", "aider --yes")});
  probe->ScanOnce(bg_);  // t0: both
  clock_.Advance(120s);
  probe->ScanOnce(bg_);  // t0+120 s: only 20; 10 is exactly 120 s old and stays
  probe->ReportOnce(bg_);
  auto r = reporter_->last();
  ASSERT_EQ(r.processes_size(), 2);
  EXPECT_EQ(Find(r, 10)->last_seen(), t0.UnixMillis());
  EXPECT_EQ(Find(r, 20)->cmdline(), "aider --yes");
  EXPECT_EQ(Find(r, 20)->first_seen(), t0.UnixMillis());

  // A failed scan evicts nothing, however old the entries.
  scanner_->Queue(base::Error::New("boom"));
  clock_.Advance(1ms);
  probe->ScanOnce(bg_);
  EXPECT_EQ(sink_->Find("endpointprobe: scan cycle failed")->Find("error")->Text(), "boom");
  probe->ReportOnce(bg_);
  EXPECT_EQ(reporter_->last().processes_size(), 2);

  // The next successful scan does: 10 is now more than 120 s old.
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(20, "aider", "aider --yes")});
  probe->ScanOnce(bg_);
  probe->ReportOnce(bg_);
  r = reporter_->last();
  ASSERT_EQ(r.processes_size(), 1);
  EXPECT_EQ(r.processes(0).pid(), 20);
}

TEST_F(ProbeTest, ReusedPidStartsANewEntryOnlyWithAnotherStartTime) {
  auto probe = Make();
  const base::Time t0 = clock_.Now();
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(10, "claude", "claude", "", 500)});
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(10, "claude", "claude --resume", "", 500)});
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(10, "codex", "codex exec", "", 900)});
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(10, "aider", "aider", "", 0)});  // start unknown
  probe->ScanOnce(bg_);
  clock_.Advance(15s);
  probe->ScanOnce(bg_);  // the same process: first seen kept
  probe->ReportOnce(bg_);
  auto p = reporter_->last().processes(0);
  EXPECT_EQ(p.first_seen(), t0.UnixMillis());
  EXPECT_EQ(p.cmdline(), "claude --resume");

  clock_.Advance(15s);
  probe->ScanOnce(bg_);  // another process under pid 10
  probe->ReportOnce(bg_);
  ASSERT_EQ(reporter_->last().processes_size(), 1);
  p = reporter_->last().processes(0);
  EXPECT_EQ(p.executable(), "codex");
  EXPECT_EQ(p.first_seen(), t0.Add(30s).UnixMillis());

  clock_.Advance(15s);
  probe->ScanOnce(bg_);  // a scanner without start times: the pid alone decides
  probe->ReportOnce(bg_);
  p = reporter_->last().processes(0);
  EXPECT_EQ(p.executable(), "codex");
  EXPECT_EQ(p.cmdline(), "aider");
  EXPECT_EQ(p.detection_signals(0), "cmdline:aider");
  EXPECT_EQ(p.first_seen(), t0.Add(30s).UnixMillis());
}

TEST_F(ProbeTest, ReportOutcomesAreLogged) {
  auto probe = Make();
  scanner_->Queue(std::vector<ProcessSnapshot>{Snap(7, "ollama", "ollama serve")});
  probe->ScanOnce(bg_);
  reporter_->fail_ = true;
  probe->ReportOnce(bg_);
  auto failed = sink_->Find("endpointprobe: report failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("process_count")->Text(), "1");
  EXPECT_EQ(failed->Find("error")->Text(), "rpc error: code = Unavailable desc = down");

  reporter_->fail_ = false;
  (*reporter_->ack_.mutable_dropped())[40] = "empty executable";
  (*reporter_->ack_.mutable_dropped())[3] = "pid not positive";
  reporter_->ack_.set_active_set_size(5);
  probe->ReportOnce(bg_);
  auto dropped = sink_->Find("endpointprobe: server dropped some processes");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->Find("dropped_count")->Text(), "2");
  EXPECT_EQ(dropped->Find("dropped")->Text(), "map[3:pid not positive 40:empty executable]");
  EXPECT_EQ(sink_->Find("endpointprobe: report sent")->Find("server_active_set_size")->Text(), "5");
}

// Command lines are kept masked, then cut; a large active set goes in
// several calls, each within the bounds, and none of its processes is
// lost, even when one call fails.
TEST_F(ProbeTest, LargeActiveSetsGoInSeveralCallsWithinTheBounds) {
  struct Case {
    std::string name;
    int processes;
    size_t cmdline_bytes;
    size_t want_calls;
  };
  const Case cases[] = {
      {"64 KiB command lines", 300, 64 * 1024, 2},  // 300 of them were 19 MiB in one call
      {"short command lines", 1500, 20, 2},         // more than one call takes
      {"a few", 3, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    auto probe = Make();
    std::vector<ProcessSnapshot> snaps;
    // A provider key across the cut: masked before it, so no part shows.
    const std::string head = "claude " + std::string(kMaxReportedCmdlineBytes - 20, 'x') + " sk-";
    for (int i = 0; i < c.processes; ++i) {
      std::string cmd = "claude -n " + std::to_string(i);
      if (c.cmdline_bytes > kMaxReportedCmdlineBytes) {
        cmd = head + "abcdefghij0123456789klmnop ";
        cmd.resize(c.cmdline_bytes, 'y');
      }
      snaps.push_back(Snap(1000 + i, "claude", std::move(cmd)));
    }
    scanner_->Queue(std::move(snaps));
    probe->ScanOnce(bg_);
    reporter_->fail_call_ = c.want_calls > 1 ? 1 : 0;
    probe->ReportOnce(bg_);

    const auto calls = reporter_->reports();
    ASSERT_EQ(calls.size(), c.want_calls);
    std::set<int32_t> pids;
    for (const auto& call : calls) {
      EXPECT_LE(call.ByteSizeLong(), kMaxReportCallBytes);
      EXPECT_LE(call.processes_size(), kMaxReportCallProcesses);
      EXPECT_EQ(call.host_id(), "h1");
      EXPECT_EQ(call.reported_at(), calls.front().reported_at());
      for (const auto& p : call.processes()) {
        pids.insert(p.pid());
        EXPECT_LE(p.cmdline().size(), kMaxReportedCmdlineBytes);
        EXPECT_EQ(p.cmdline().find("sk-"), std::string::npos);
      }
    }
    EXPECT_EQ(pids.size(), static_cast<size_t>(c.processes));
    if (c.want_calls == 1) continue;
    // The first call failed; the second went out all the same.
    auto failed = sink_->Find("endpointprobe: report failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Find("call")->Text(), "1");
    EXPECT_EQ(failed->Find("calls")->Text(), std::to_string(c.want_calls));
    EXPECT_EQ(failed->Find("process_count")->Text(), std::to_string(calls[0].processes_size()));
    EXPECT_EQ(sink_->Find("endpointprobe: report sent")->Find("ai_tools_detected")->Text(),
              std::to_string(c.processes - calls[0].processes_size()));
  }
}

TEST_F(ProbeTest, RunChecksItsSettings) {
  auto disabled = Make({.tenant_id = "t", .host_id = "h"});
  EXPECT_TRUE(disabled->Run(bg_).ok());
  EXPECT_TRUE(sink_->Find("endpointprobe: disabled (cfg.Enabled = false); returning"));
  EXPECT_TRUE(reporter_->reports().empty());

  auto st = Make({.host_id = "h", .enabled = true})->Run(bg_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "endpointprobe: tenant_id required");
  st = Make({.tenant_id = "t", .enabled = true})->Run(bg_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "endpointprobe: host_id required");

  auto defaults = Make({.tenant_id = "t", .host_id = "h", .enabled = true});
  EXPECT_EQ(defaults->config().scan_interval, 15s);
  EXPECT_EQ(defaults->config().report_interval, 30s);
}

TEST_F(ProbeTest, RunReportsAtStartAndOnBothTickers) {
  os_host_ = "";  // unreadable: "unknown-host"
  auto probe = Make({.tenant_id = "t", .host_id = "h", .scan_interval = 2ms, .report_interval = 5ms, .enabled = true});
  const base::Context ctx = base::Context::WithCancel(base::Context());
  base::Status result = base::Error::New("not returned");
  std::thread runner([&] { result = probe->Run(ctx); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((reporter_->reports().size() < 3 || scanner_->scans() < 3) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  runner.join();
  EXPECT_TRUE(result.ok());
  const auto reports = reporter_->reports();
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0].processes_size(), 0);  // sent even when empty
  EXPECT_EQ(reports[0].host_name(), "unknown-host");
  auto started = sink_->Find("endpointprobe: starting");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Find("host_os")->Text(), "linux");
  EXPECT_EQ(started->Find("report_interval")->Text(), "5ms");
  EXPECT_EQ(sink_->records().back().message, "endpointprobe: shutting down");
  EXPECT_FALSE(
      sink_->Find("endpointprobe: scan and report intervals add up to 60s or more; the daemon may age "
                  "out running processes between reports"));
}

TEST_F(ProbeTest, LongIntervalsAreWarnedOf) {
  auto probe = Make({.tenant_id = "t", .host_id = "h", .scan_interval = 30s, .report_interval = 30s, .enabled = true});
  const base::Context ctx = base::Context::WithCancel(base::Context());
  ctx.Cancel();
  EXPECT_TRUE(probe->Run(ctx).ok());
  EXPECT_TRUE(
      sink_->Find("endpointprobe: scan and report intervals add up to 60s or more; the daemon may age out "
                  "running processes between reports"));
}

// The daemon's side on loopback: what it is sent and what it answers.
class FakeInventory final : public tarnix::v1::EndpointInventoryService::Service {
 public:
  grpc::Status ReportAgentProcesses(grpc::ServerContext*, const tarnix::v1::AgentProcessReport* r,
                                    tarnix::v1::AgentProcessReportAck* ack) override {
    if (r->host_id().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "host_id required"};
    host_id = r->host_id();
    ack->set_active_set_size(r->processes_size());
    return grpc::Status::OK;
  }
  std::string host_id;
};

TEST(GRPCReporterTest, CallsTheDaemonAndPassesItsAnswer) {
  FakeInventory service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto reporter =
      NewGRPCReporter(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  tarnix::v1::AgentProcessReport report;
  report.set_host_id("h1");
  report.add_processes()->set_pid(4);
  auto ack = reporter->Report(base::Context(), report);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->active_set_size(), 1);
  EXPECT_EQ(service.host_id, "h1");

  report.clear_host_id();
  ack = reporter->Report(base::Context(), report);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error().message(), "rpc error: code = InvalidArgument desc = host_id required");
  server->Shutdown();

  auto none = NewGRPCReporter(std::unique_ptr<tarnix::v1::EndpointInventoryService::StubInterface>());
  ack = none->Report(base::Context(), report);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error().message(), "endpointprobe: gRPC client not configured");
}

// A refused report is said so in words a user can act on: what was sent
// and which limit it passed, or that the daemon could not decode it, not
// only a status without a message.
TEST(GRPCReporterTest, RefusalsNameTheirCause) {
  FakeInventory service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(4096);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto reporter =
      NewGRPCReporter(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 10s);

  tarnix::v1::AgentProcessReport big;
  big.set_host_id("h1");
  for (int pid = 1; pid <= 3; ++pid) {
    auto* p = big.add_processes();
    p->set_pid(pid);
    p->set_cmdline(std::string(2000, 'x'));
  }
  auto ack = reporter->Report(ctx, big);
  ASSERT_FALSE(ack.ok());
  EXPECT_TRUE(ack.error().message().starts_with(
      "endpointprobe: a report of 3 processes (" + std::to_string(big.ByteSizeLong()) +
      " bytes) is over the daemon's message size limit: rpc error: code = ResourceExhausted desc = "))
      << ack.error().message();

  // What an agent without repair sent for a Latin-1 file name: the daemon
  // cannot decode the whole report.
  tarnix::v1::AgentProcessReport odd;
  odd.set_host_id("h1");
  auto* p = odd.add_processes();
  p->set_pid(7);
  p->set_cmdline("aider --file r\xe9sum\xe9.txt");
  ack = reporter->Report(ctx, odd);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error().message(), "endpointprobe: the daemon could not decode a report of 1 process (" +
                                       std::to_string(odd.ByteSizeLong()) +
                                       " bytes): rpc error: code = Internal desc = ");
  server->Shutdown();
}

}  // namespace
}  // namespace orvel::endpointprobe
