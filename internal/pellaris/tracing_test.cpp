// The core's sensing pipeline: its start-up lines beside discovery, and the
// inventory's servers in the pipeline's process table.
#include <gtest/gtest.h>

#include <thread>

#include "internal/config/agent.h"
#include "internal/pellaris/pellaris.h"
#include "internal/sensor/pipeline_test_util.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::pellaris {
namespace {

using namespace std::chrono_literals;

// Meters whose instruments cannot be created.
class RefusingMeters final : public telemetry::MeterProvider {
 public:
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view, std::string_view) override {
    return std::make_shared<M>();
  }

 private:
  struct M final : telemetry::Meter {
    base::Result<std::shared_ptr<telemetry::Int64Counter>> CreateInt64Counter(
        std::string_view name, const telemetry::InstrumentOptions&) override {
      return base::Error::New("telemetry: instrument " + std::string(name) + ": refused");
    }
    base::Result<std::shared_ptr<telemetry::Float64Histogram>> CreateFloat64Histogram(
        std::string_view, const telemetry::InstrumentOptions&) override {
      return base::Error::New("unused");
    }
    base::Result<std::shared_ptr<telemetry::Int64ObservableGauge>> CreateInt64ObservableGauge(
        std::string_view, const telemetry::InstrumentOptions&, telemetry::Int64Callback) override {
      return base::Error::New("unused");
    }
  };
};

TEST(PellarisTracingTest, RunLogsThePipelinesStartAndJoinsItOnCancel) {
  struct Case {
    std::string name;
    bool ebpf;
    bool refusing_meters;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the default",
       false,
       false,
       {"sensor: eBPF disabled by config, using stub", "pellaris: starting active tracing pipeline",
        "tracing: eBPF not supported, pipeline inactive"}},
      {"eBPF on",
       true,
       false,
       {"sensor: eBPF not supported on this platform, using stub", "pellaris: starting active tracing pipeline",
        "tracing: eBPF not supported, pipeline inactive"}},
      {"meters that refuse",
       false,
       true,
       {"pellaris: sensor metrics registration failed", "sensor: eBPF disabled by config, using stub",
        "pellaris: starting active tracing pipeline", "tracing: eBPF not supported, pipeline inactive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite::testing::TempDir home;
    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.discovery.config_paths = {"~/none.json"};
    cfg.ebpf.enabled = c.ebpf;
    auto sink = std::make_shared<base::CapturingSink>();
    Pellaris core(cfg, base::Logger(sink), base::MapEnv({{"HOME", home.path()}}));
    if (c.refusing_meters) core.SetMeterProvider(std::make_shared<RefusingMeters>());

    const base::Context ctx = base::Context::WithCancel(base::Context());
    std::thread runner([&] { EXPECT_TRUE(core.Run(ctx).ok()); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!sink->Find("tracing: eBPF not supported, pipeline inactive") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ctx.Cancel();
    runner.join();

    std::vector<std::string> pipeline_lines;
    for (const auto& r : sink->records()) {
      if (r.message.starts_with("sensor:") || r.message.starts_with("tracing:") ||
          r.message.find("tracing pipeline") != std::string::npos ||
          r.message.find("sensor metrics") != std::string::npos) {
        pipeline_lines.push_back(r.message);
      }
    }
    EXPECT_EQ(pipeline_lines, c.lines);
    if (c.refusing_meters) {
      EXPECT_EQ(sink->Find("pellaris: sensor metrics registration failed")->Find("error")->Text(),
                "telemetry: instrument tarnix.sensor.events.total: refused");
    }
    EXPECT_EQ(sink->records().back().message, "pellaris: shutting down");
  }
}

TEST(PellarisTracingTest, TheInventorysServersAreAttributedTheirProcesses) {
  Pellaris core(config::DefaultAgentConfig(), {});
  core.inventory().Add(
      {.id = "files:/home/u/.claude.json", .name = "files", .command = {"npx", "-y", "@mcp/files"}, .url = ""});
  core.inventory().Add({.id = "web:/home/u/.claude.json", .name = "web", .url = "http://127.0.0.1:9000/mcp"});

  auto source = std::make_unique<sensor::testing::TestSource>();
  sensor::testing::TestSource& feed = *source;
  sensor::TracingPipeline pipeline({}, {.source = std::move(source)});
  core.RegisterInventoryAgents(pipeline);

  // A server declared by URL only is registered without command or path.
  std::map<std::string, sensor::AgentProcess> agents;
  for (auto& a : pipeline.tracker().Agents()) agents[a.agent_id] = a;
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents["files:/home/u/.claude.json"].exe_path, "npx");
  EXPECT_EQ(agents["files:/home/u/.claude.json"].command, (std::vector<std::string>{"npx", "-y", "@mcp/files"}));
  EXPECT_EQ(agents["web:/home/u/.claude.json"].exe_path, "");
  EXPECT_TRUE(agents["web:/home/u/.claude.json"].command.empty());

  // Registering again replaces in place.
  core.RegisterInventoryAgents(pipeline);
  EXPECT_EQ(pipeline.tracker().Agents().size(), 2u);

  sensor::Event exec = sensor::testing::Exec(300, 1, "npx", {"npx", "-y", "@mcp/files"});
  exec.exe_path = "/usr/local/bin/npx";
  feed.Feed(exec);
  feed.Close();
  ASSERT_TRUE(pipeline.Start(base::Context(), false).ok());
  auto enriched = pipeline.EnrichedEvents().TryPop();
  ASSERT_TRUE(enriched.has_value());
  EXPECT_TRUE(enriched->is_agent_proc);
  EXPECT_EQ(enriched->agent_id, "files:/home/u/.claude.json");
  EXPECT_EQ(enriched->agent_name, "files");
}

}  // namespace
}  // namespace orvel::pellaris
