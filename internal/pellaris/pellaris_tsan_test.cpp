// The core's rescan task and readers of its inventory at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/config/agent.h"
#include "internal/pellaris/pellaris.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::pellaris {
namespace {

using namespace std::chrono_literals;

TEST(PellarisTest, RunDiscoversRescansAndStopsOnCancel) {
  sqlite::testing::TempDir home;
  const std::string file = home.path() + "/mcp.json";
  std::ofstream(file) << R"({"mcpServers":{"s0":{"command":"c"}}})";

  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.discovery.config_paths = {"~/mcp.json"};
  // A short interval so many rescans run while the file changes below.
  cfg.discovery.scan_interval = 5ms;
  auto sink = std::make_shared<base::CapturingSink>();
  Pellaris core(cfg, base::Logger(sink, base::LogLevel::kDebug), base::MapEnv({{"HOME", home.path()}}));

  const base::Context ctx = base::Context::WithCancel(base::Context());
  base::Status result = base::Error::New("not returned");
  std::thread runner([&] { result = core.Run(ctx); });
  const auto started_by = std::chrono::steady_clock::now() + 10s;
  // Polls for at most 10 s rather than sleeping a fixed time.
  while (!sink->Find("pellaris: initial discovery complete") && std::chrono::steady_clock::now() < started_by)
    std::this_thread::sleep_for(1ms);
  if (!sink->Find("pellaris: initial discovery complete")) {
    // Cancel and join before failing so the runner thread does not outlive core and ctx.
    ctx.Cancel();
    runner.join();
    FAIL() << "no initial discovery within 10s";
  }

  // Readers while the rescans replace entries and new servers appear.
  std::atomic<bool> stop{false};
  // Calls List and Count while the rescans call Add, so concurrent access shows up under a race
  // checker.
  std::thread reader([&] {
    while (!stop) {
      for (const auto& a : core.inventory().List()) EXPECT_EQ(a->protocol, "mcp");
      (void)core.inventory().Count();
    }
  });
  for (int i = 1; i <= 20; ++i) {
    std::string servers;
    // Pass i declares s0 to si, for i=2 "s0", "s1" and "s2", all by URL, so s0 is replaced and new
    // servers appear.
    for (int j = 0; j <= i; ++j) servers += (j ? "," : "") + ("\"s" + std::to_string(j) + "\":{\"url\":\"u\"}");
    const std::string tmp = file + ".tmp";
    std::ofstream(tmp) << "{\"mcpServers\":{" + servers + "}}";
    // Renamed into place so a rescan never reads a half-written file.
    std::filesystem::rename(tmp, file);
    std::this_thread::sleep_for(2ms);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (core.inventory().Count() < 21 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core.inventory().Count(), 21u);

  ctx.Cancel();
  runner.join();
  // The reader stops only after Run has returned, so it overlaps every rescan.
  stop = true;
  reader.join();
  EXPECT_TRUE(result.ok());
  // The first pass saw only s0.
  EXPECT_EQ(sink->Find("pellaris: initial discovery complete")->Find("agents")->Text(), "1");
  EXPECT_GE(sink->Count("pellaris: periodic scan complete"), 1u);
  // The last record comes after both tasks have been joined.
  EXPECT_EQ(sink->records().back().message, "pellaris: shutting down");
}

TEST(PellarisTest, DiscoveryErrorsAreLoggedNotReturned) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  // An empty path list makes every Discover fail, the first pass and each rescan.
  cfg.discovery.config_paths.clear();  // a configuration that skipped validation
  cfg.discovery.scan_interval = 1ms;
  auto sink = std::make_shared<base::CapturingSink>();
  Pellaris core(cfg, base::Logger(sink, base::LogLevel::kDebug));
  // Cancelled once a rescan has logged its error, however slow the machine.
  const base::Context ctx = base::Context::WithCancel(base::Context());
  base::Status result = base::Error::New("not returned");
  std::thread runner([&] { result = core.Run(ctx); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits for a rescan's error instead of a fixed delay, so a slow machine still logs one before
  // the cancel.
  while (!sink->Find("pellaris: periodic discovery error") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  runner.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(sink->Find("pellaris: initial discovery error")->Find("error")->Text(),
            "inventory: no config paths provided");
  EXPECT_GE(sink->Count("pellaris: periodic discovery error"), 1u);
}

}  // namespace
}  // namespace orvel::pellaris
