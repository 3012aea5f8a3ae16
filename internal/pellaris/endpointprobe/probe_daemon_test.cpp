// The probe against the daemon's real gRPC service and REST list, over a
// real SQLite database: a process found by a scan appears in
// GET /api/v1/agents/endpoints with its command line masked, and goes once
// it has ended and aged out on both sides; a process whose command line is
// not UTF-8 is listed beside the others; an active set larger than one
// message takes reaches the daemon whole.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/controlplane/grpc_test_util.h"
#include "internal/pellaris/endpointprobe/probe.h"
#include "internal/pellaris/endpointprobe/proc_scanner.h"
#include "internal/pellaris/endpointprobe/test_util.h"

namespace orvel::endpointprobe {
namespace {

using namespace std::chrono_literals;

class ListedScanner final : public OSScanner {
 public:
  std::string HostOS() const override { return "linux"; }
  base::Result<std::vector<ProcessSnapshot>> Scan(const base::Context&) override { return procs; }
  std::vector<ProcessSnapshot> procs;
};

class ProbeDaemonTest : public controlplane::testing::GRPCTest {
 protected:
  base::Json Listed() {
    httpserver::Response res =
        Rest("GET", std::string("/api/v1/agents/endpoints?tenant_id=") + controlplane::testing::kTenant);
    EXPECT_EQ(res.status, 200) << res.body;
    auto parsed = base::ParseJson(res.body);
    EXPECT_TRUE(parsed.ok()) << res.body;
    return parsed.ok() ? *parsed : base::Json();
  }
};

TEST_F(ProbeDaemonTest, AProcessIsListedMaskedThenAgedOut) {
  Start();
  auto scanner = std::make_unique<ListedScanner>();
  ListedScanner* procs = scanner.get();
  procs->procs = {{.pid = 4242,
                   .ppid = 1,
                   .executable = "claude",
                   .cmdline = "claude --api-key sk-live-0123456789abcdef",
                   .parent_executable = "bash",
                   .start_time = 77}};
  auto probe =
      NewProbe({.tenant_id = controlplane::testing::kTenant, .host_id = "host-1", .host_name = "ws", .enabled = true},
               NewGRPCReporter(grpc::CreateChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials())),
               {.scanner = std::move(scanner), .clock = &clock_});
  const base::Context ctx;
  probe->ScanOnce(ctx);
  probe->ReportOnce(ctx);

  base::Json list = Listed();
  ASSERT_EQ(list["total"], 1) << list.dump();
  const base::Json& row = list["processes"][0];
  EXPECT_EQ(row["pid"], 4242);
  EXPECT_EQ(row["host_id"], "host-1");
  EXPECT_EQ(row["host_os"], "linux");
  EXPECT_EQ(row["executable"], "claude");
  EXPECT_EQ(row["cmdline"], "claude --api-key [REDACTED]");
  EXPECT_EQ(row["detection_signals"], base::Json::array({"cmdline:claude-desktop", "cmdline:claude-cli"}));
  EXPECT_EQ(row["classification"], "shadow_agent");

  // The process ends. The probe reports it until it is evicted (more than
  // 4 report intervals), then the daemon's age-out removes the row.
  procs->procs.clear();
  clock_.Advance(121s);
  probe->ScanOnce(ctx);
  probe->ReportOnce(ctx);
  auto aged = endpoints_->AgeOut(ctx, 60s);
  ASSERT_TRUE(aged.ok()) << aged.error().message();
  EXPECT_EQ(*aged, 1);
  EXPECT_EQ(Listed()["total"], 0);
}

// The /proc scanner over a folder holding a process with a Latin-1 file
// name in its arguments, one with a name that is not UTF-8, and plain
// ones: all are listed (one such process used to make the daemon refuse
// every report), their arguments masked one by one.
TEST_F(ProbeDaemonTest, ProcessesWhoseTextIsNotUTF8AreListedBesideTheOthers) {
  using namespace std::string_literals;
  Start();
  testing::ProcFixture proc;
  proc.Add(300, "aider", 1, 5, "/usr/bin/aider", "aider\0--file\0r\xe9sum\xe9.txt\0"s);
  proc.Add(301, "LM Studio", 1, 6, "/opt/LM Studio\xff", "lms\0--api-key\0caf\xe9-secret\0"s);
  proc.Add(302, "claude", 1, 7, "/usr/bin/claude", "claude\0--resume\0"s);
  // A value with a blank in one argument is hidden whole.
  proc.Add(303, "claude", 1, 8, "/usr/bin/claude", "claude\0--api-key\0a b\0--model\0m\0"s);
  auto probe =
      NewProbe({.tenant_id = controlplane::testing::kTenant, .host_id = "host-1", .host_name = "ws", .enabled = true},
               NewGRPCReporter(grpc::CreateChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials())),
               {.scanner = NewProcScanner(proc.root()), .clock = &clock_});
  const base::Context ctx;
  probe->ScanOnce(ctx);
  probe->ReportOnce(ctx);

  const base::Json list = Listed();
  std::map<int, base::Json> rows;
  for (const auto& row : list["processes"]) rows[row["pid"].get<int>()] = row;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[300]["cmdline"], "aider --file r\uFFFDsum\uFFFD.txt");
  EXPECT_EQ(rows[301]["executable"], "LM Studio\uFFFD");
  EXPECT_EQ(rows[301]["cmdline"], "lms --api-key [REDACTED]");
  EXPECT_EQ(rows[302]["cmdline"], "claude --resume");
  EXPECT_EQ(rows[303]["cmdline"], "claude --api-key [REDACTED] --model m");
}

// More processes at the command-line cap than gRPC's 4 MiB message takes:
// sent in several calls, every one is stored.
TEST_F(ProbeDaemonTest, AnActiveSetOverOneMessageIsStoredWhole) {
  Start();
  auto scanner = std::make_unique<ListedScanner>();
  constexpr int kProcesses = 1100;
  for (int i = 0; i < kProcesses; ++i) {
    std::string cmdline = "claude --session " + std::to_string(i) + " ";
    cmdline.resize(kMaxReportedCmdlineBytes, 'x');
    scanner->procs.push_back({.pid = 10'000 + i, .ppid = 1, .executable = "claude", .cmdline = std::move(cmdline)});
  }
  ASSERT_GT(kProcesses * kMaxReportedCmdlineBytes, size_t{4} << 20);
  auto sink = std::make_shared<base::CapturingSink>();
  auto probe =
      NewProbe({.tenant_id = controlplane::testing::kTenant, .host_id = "host-1", .host_name = "ws", .enabled = true},
               NewGRPCReporter(grpc::CreateChannel(cp_->GRPCAddr(), grpc::InsecureChannelCredentials())),
               {.logger = base::Logger(sink), .scanner = std::move(scanner), .clock = &clock_});
  const base::Context ctx;
  probe->ScanOnce(ctx);
  probe->ReportOnce(ctx);

  EXPECT_FALSE(sink->Find("endpointprobe: report failed").has_value());
  auto sent = sink->Find("endpointprobe: report sent");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Find("ai_tools_detected")->Text(), std::to_string(kProcesses));
  EXPECT_EQ(sent->Find("server_active_set_size")->Text(), std::to_string(kProcesses));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM agent_processes WHERE host_id = 'host-1'"), std::to_string(kProcesses));
}

}  // namespace
}  // namespace orvel::endpointprobe
