// The real orvel-desktop binary against what a careless or hostile local
// client sends: a flood of oversized names is refused and leaves later
// calls answered and memory where it was; a flood of approval requests
// keeps every accepted one, in the file and not in memory; a full file
// system makes the daemon not ready, logged once, until a write succeeds
// again. Resident memory (from /proc) and call times are printed as
// figures, never asserted as times. About a minute in all: the sanitized
// daemon takes a second or two to read each 3 MiB message, and a thousand
// approval requests are what fills a tenant.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmd/orvel-desktop/flood_util.h"
#include "internal/httpclient/client.h"
#include "internal/storage/sqlite/db.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/approvals.grpc.pb.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using flood::Call;
using flood::kTenant;
using testservers::DesktopServer;

// The one limit every identifier and name has (controlplane/limits.h).
constexpr size_t kMaxNameBytes = 1024;
// Concurrent calls before and after a flood.
constexpr int kRound = 200;

class DaemonLimitsTest : public ::testing::Test {
 protected:
  // A file holding the rows tool calls refer to, and `tenants` more
  // tenants ("t-0", "t-1", ...).
  std::string SeededFile(int tenants = 0) {
    auto path = flood::SeedFile(dir_, tenants);
    EXPECT_TRUE(path.ok()) << path.error().message();
    return path.ok() ? *path : "";
  }

  void StartDaemon(testservers::DesktopOptions options) {
    // A small quarantine, so that the memory figures under the address
    // sanitizer show what the daemon keeps rather than what it freed.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":quarantine_size_mb=16");
    auto started = DesktopServer::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    daemon_ = std::move(*started);
    channel_ = grpc::CreateChannel(daemon_->grpc_addr(), grpc::InsecureChannelCredentials());
  }

  // The first column of `sql`'s rows in the file the daemon left.
  std::vector<std::string> Column(const std::string& sql) {
    sqlite::Config cfg = sqlite::DefaultConfig();
    cfg.path = daemon_->db_path();
    auto db = sqlite::NewDB(base::Context(), cfg);
    EXPECT_TRUE(db.ok()) << db.error().message();
    std::vector<std::string> out;
    if (!db.ok()) return out;
    auto rows = (*db)->Pool().Query(base::Context(), sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      while (rows->Next()) out.push_back(rows->Text(0));
    }
    return out;
  }

  sqlite::testing::TempDir dir_;
  std::unique_ptr<DesktopServer> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Tool names of 3 MiB (one call each; one such call once made the daemon
// keep 460 MiB and time later calls out) and identifiers of 300 KB (in
// batches) are refused before anything is stored; the later calls are all
// answered, the graph has no node for them, and memory stays near where it
// was. (The release build's figures, with rounds of 2000 calls beside a
// control daemon, come from desktop_limits_bench.)
TEST_F(DaemonLimitsTest, AFloodOfOversizedNamesLeavesLaterCallsAnsweredAndMemoryBounded) {
  StartDaemon({.db_path = SeededFile()});
  auto rss = [&] { return daemon_->ResidentMemory().resident; };
  auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const double rss_start = rss();
  auto t0 = std::chrono::steady_clock::now();
  const int ok_before = flood::Round(channel_, kRound, 8);
  const double round_before = seconds_since(t0);
  const flood::Sequential seq_before = flood::SequentialCalls(channel_);
  const double rss_before = rss();
  t0 = std::chrono::steady_clock::now();
  const flood::Outcome flooded = flood::OversizedNames(channel_, 2, 3);
  const double flood_took = seconds_since(t0);
  const double rss_flooded = rss();
  t0 = std::chrono::steady_clock::now();
  const int ok_after = flood::Round(channel_, kRound, 8);
  const double round_after = seconds_since(t0);
  const flood::Sequential seq_after = flood::SequentialCalls(channel_);
  const double rss_after = rss();

  std::printf(
      "oversized-name flood (6 calls with a 3 MiB tool name, 6 batches of 10 events with 300 KB agent ids):\n"
      "  resident memory: %.1f MiB at start, %.1f before the flood, %.1f after it, %.1f after %d more calls\n"
      "  %d concurrent calls answered OK: %d before (in %.1f s), %d after (in %.1f s); the flood took %.1f s\n"
      "  median of 30 sequential calls: %.2f ms before, %.2f ms after (load %s)\n",
      rss_start, rss_before, rss_flooded, rss_after, kRound, kRound, ok_before, round_before, ok_after, round_after,
      flood_took, seq_before.median_millis, seq_after.median_millis, flood::LoadAverage().c_str());
  EXPECT_EQ(flooded.refused, 12) << flooded.first_other;
  EXPECT_EQ(flooded.other, 0) << flooded.first_other;
  EXPECT_EQ(ok_before, kRound);
  EXPECT_EQ(ok_after, kRound);
  EXPECT_EQ(seq_before.ok + seq_after.ok, 60);
  // Generous: the flood passed 36 MiB through the daemon; it keeps none.
  EXPECT_LT(rss_after - rss_before, 100.0);

  EXPECT_EQ(daemon_->Terminate(), 0);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM calls"), std::vector<std::string>{std::to_string(2 * kRound + 60)});
  EXPECT_EQ(Column("SELECT MAX(length(label)) <= " + std::to_string(kMaxNameBytes) + " FROM graph_nodes"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM graph_nodes WHERE kind = 'tool'"), std::vector<std::string>{"6"});
}

// Approval requests of 64 KiB from 8 clients, past the tenant's bound: it
// keeps its 1000 pending requests and the rest are refused
// ResourceExhausted; every accepted request is in the file after the
// daemon stops, the time-out asked for is cut to 24 hours, and memory
// does not grow with what waits. (The release build's figures, over 8
// tenants, come from desktop_limits_bench.)
TEST_F(DaemonLimitsTest, AFloodOfApprovalsKeepsEveryAcceptedOneInTheFileNotInMemory) {
  constexpr int kTenants = 1, kPerTenant = 1000, kExtra = 100, kClients = 8;
  StartDaemon({.db_path = SeededFile(kTenants)});
  const double rss_start = daemon_->ResidentMemory().resident;

  flood::Approvals got;
  // The first 200 warm the daemon's threads and caches up; what memory
  // does after them is what waiting requests cost.
  const int total = kTenants * (kPerTenant + kExtra);
  flood::SubmitApprovals(channel_, 0, 200, kTenants, kClients, got);
  const double rss_warm = daemon_->ResidentMemory().resident;
  flood::SubmitApprovals(channel_, 200, total, kTenants, kClients, got);
  const double rss_after = daemon_->ResidentMemory().resident;
  std::printf(
      "approval flood (%d requests of 64 KiB from %d clients over %d tenants, %d pending at most each):\n"
      "  accepted %zu, refused ResourceExhausted %d\n"
      "  resident memory %.1f MiB at start, %.1f after 200 requests, %.1f after all (load %s)\n",
      total, kClients, kTenants, kPerTenant, got.accepted.size(), got.exhausted, rss_start, rss_warm, rss_after,
      flood::LoadAverage().c_str());
  EXPECT_EQ(got.other, 0) << got.first_other;
  EXPECT_EQ(got.accepted.size(), static_cast<size_t>(kTenants * kPerTenant));
  EXPECT_EQ(got.exhausted, kTenants * kExtra);
  EXPECT_EQ(got.wrong_expiry, 0);
  // Generous: 900 more requests, 56 MiB of payloads, pass through and 800
  // of them wait; a copy of each in memory would be 70 MiB more.
  EXPECT_LT(rss_after - rss_warm, 24.0);

  EXPECT_EQ(daemon_->Terminate(), 0);
  const std::vector<std::string> stored = Column("SELECT id FROM approvals WHERE status = 'pending'");
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), got.accepted);
}

// A file system with no room left: the writes fail, /readyz answers not
// ready with the reason while they do, the log says so once (not once per
// batch), and once there is room a write succeeds and the daemon is ready
// again, without a restart. Needs to mount a small tmpfs (tests run as
// root); skipped where that is not permitted.
TEST_F(DaemonLimitsTest, AFullFileSystemMakesTheDaemonNotReadyUntilAWriteSucceeds) {
  const std::string mnt = dir_.path() + "/mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0) << std::strerror(errno);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs of 8 MiB on " << mnt << ": " << std::strerror(errno)
                 << " (the test needs root with the right to mount)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  {
    StartDaemon({.db_path = mnt + "/orvel.db"});
    auto stub = tarnix::v1::EventService::NewStub(channel_);
    httpclient::Client http({.timeout = 10s});
    auto readyz = [&] {
      auto res = http.Get(daemon_->url("/readyz"));
      EXPECT_TRUE(res.ok());
      return res.ok() ? std::to_string(res->status) + " " + res->body : std::string("none");
    };
    // Audit events of the default tenant, each with 2 KiB of payload and
    // a number of its own (events alike in every field are one event, whose
    // second sending stores nothing).
    int sent = 0;
    auto batch = [&] {
      tarnix::v1::EventBatch b;
      for (int i = 0; i < 50; ++i) {
        tarnix::v1::Event& ev = *b.add_events();
        ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
        ev.set_tenant_id(kTenant);
        ev.set_payload_json(R"({"action":"probe","n":)" + std::to_string(sent++) + R"(,"note":")" +
                            std::string(2048, 'n') + R"("})");
      }
      tarnix::v1::BatchAck ack;
      grpc::Status st = stub->PublishBatch(Call(60s).get(), b, &ack);
      EXPECT_TRUE(st.ok()) << st.error_message();
      return ack.accepted();
    };
    ASSERT_EQ(batch(), 50);
    EXPECT_EQ(readyz(), "200 {\"status\":\"ready\"}\n");

    // Fill what is left.
    const std::string filler = mnt + "/filler";
    {
      std::FILE* f = std::fopen(filler.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::string block(64 * 1024, 'f');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
      }
      std::fclose(f);
    }
    int refused = 0;
    for (int i = 0; i < 100 && refused < 20; ++i) {
      if (batch() == 0) ++refused;
    }
    EXPECT_EQ(refused, 20) << "batches kept being stored on a full file system";
    EXPECT_EQ(readyz(), "503 {\"reason\":\"database disk full\",\"status\":\"not ready\"}\n");
    const std::string out = daemon_->Output();
    auto count = [&out](std::string_view text) {
      size_t n = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("database writes fail for lack of space"), 1u) << out;
    EXPECT_EQ(count("event batch not stored"), 0u) << out;

    // Room again: the next write succeeds, and the daemon is ready.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_EQ(batch(), 50);
    EXPECT_EQ(readyz(), "200 {\"status\":\"ready\"}\n");
    EXPECT_NE(daemon_->Output().find("database writes succeed again"), std::string::npos);
    EXPECT_EQ(daemon_->Terminate(), 0);
  }
  daemon_.reset();
}

}  // namespace
}  // namespace orvel::desktop
