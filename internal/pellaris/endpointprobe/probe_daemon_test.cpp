// The probe against the daemon's real gRPC service and REST list, over a
// real SQLite database: a process found by a scan appears in
// GET /api/v1/agents/endpoints with its command line masked, and goes once
// it has ended and aged out on both sides.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/controlplane/grpc_test_util.h"
#include "internal/pellaris/endpointprobe/probe.h"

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

}  // namespace
}  // namespace orvel::endpointprobe
