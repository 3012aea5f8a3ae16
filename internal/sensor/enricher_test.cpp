/*
 * Tests the enricher end to end, using a manual clock and a fixture that owns the tracker,
 * baseline and enricher. The cases cover: attribution of an inventory-discovered server and its
 * child; fallback to an event's own agent id; risk sums and classification under strict baselines;
 * the classifier alone; and the summary and JSON forms.
 */
#include "internal/sensor/enricher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/pellaris/inventory.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::sensor {
namespace {

using std::chrono::seconds;

class EnricherTest : public ::testing::Test {
 protected:
  // Defaults to a zero learning window so the baseline reports anomalies from the first event.
  // Members are initialised in declaration order, so clock_ and tracker_ exist before baseline_
  // and enricher_ take references to them.
  explicit EnricherTest(BaselineConfig config = {.learning_window = seconds(0)})
      : baseline_(config, clock_), enricher_(tracker_, baseline_, clock_) {}

  base::ManualClock clock_;
  Tracker tracker_{{.proc_root = "/nonexistent"}, clock_};
  Baseline baseline_;
  Enricher enricher_;
};

// An MCP server declared in an AI tool's configuration file, discovered and
// registered as the agent core does it, is the agent of its process and of
// the processes that process starts.
TEST_F(EnricherTest, AttributesTheProcessesOfADiscoveredServerToIt) {
  sqlite::testing::TempDir home;
  std::filesystem::create_directories(home.path() + "/.cursor");
  // Declares two servers: one started by a command and one reached only by URL. Both are
  // discovered, which is why Count is 2.
  std::ofstream(home.path() + "/.cursor/mcp.json")
      << R"({"mcpServers":{"filesystem":{"command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/home/u/projects"]},)"
      << R"("remote":{"url":"https://mcp.example/sse"}}})";
  pellaris::Inventory inventory({}, base::MapEnv({{"HOME", home.path()}}));
  ASSERT_TRUE(inventory.Discover(base::Context(), {"~/.cursor/mcp.json"}).ok());
  ASSERT_EQ(inventory.Count(), 2u);
  std::string fs_id;
  for (const auto& a : inventory.List()) {
    // The URL-only server has no command, so an empty string stands in for the command's first
    // word.
    tracker_.RegisterAgent(a->id, a->name, a->command, a->command.empty() ? "" : a->command.front());
    if (a->name == "filesystem") fs_id = a->id;
  }
  // The discovered id is the server's name, a colon, and the configuration file's path.
  EXPECT_EQ(fs_id, "filesystem:" + home.path() + "/.cursor/mcp.json");

  // npx runs under node: the command name and arguments identify it.
  EnrichedEvent server =
      enricher_.Enrich(Event{.kind = "process_exec",
                             .pid = 4100,
                             .ppid = 4000,
                             .comm = "npx",
                             .exe_path = "/usr/bin/node",
                             .args = {"npx", "-y", "@modelcontextprotocol/server-filesystem", "/home/u/projects"}});
  EXPECT_EQ(server.agent_id, fs_id);
  EXPECT_EQ(server.agent_name, "filesystem");
  EXPECT_TRUE(server.is_agent_proc);

  // Its child, matching nothing itself, belongs to it too; the parent is named.
  enricher_.Enrich(Event{.kind = "process_exec",
                         .pid = 4101,
                         .ppid = 4100,
                         .comm = "node",
                         .exe_path = "/usr/lib/node_modules/server/index.js"});
  // Moves the clock on so the enriched_at check below compares against a time other than the
  // starting one.
  clock_.Advance(seconds(1));
  // This connect carries no ppid; the parent shown below comes from the tracker's record of pid
  // 4101.
  EnrichedEvent conn = enricher_.Enrich(Event{.kind = "tcp_connect",
                                              .pid = 4101,
                                              .comm = "node",
                                              .dst_addr = *IPAddr::Parse("93.184.216.34"),
                                              .dst_port = 443});
  EXPECT_EQ(conn.agent_id, fs_id);
  EXPECT_EQ(conn.agent_name, "filesystem");
  EXPECT_TRUE(conn.is_agent_proc);
  EXPECT_EQ(conn.parent_comm, "npx");
  EXPECT_EQ(conn.parent_exe, "/usr/bin/node");
  EXPECT_EQ(conn.enriched_at, clock_.Now());
  // Judged under the server's own state: the first port is unusual.
  ASSERT_EQ(conn.anomalies.size(), 1u);
  EXPECT_EQ(conn.anomalies[0].agent_id, fs_id);
  // minor_deviation means the single anomaly is "low" or of unranked severity.
  EXPECT_EQ(conn.classification, "minor_deviation");

  // An unrelated process is nobody's.
  EnrichedEvent other = enricher_.Enrich(Event{.kind = "process_exit", .pid = 777, .comm = "vim"});
  EXPECT_EQ(other.agent_id, "");
  EXPECT_FALSE(other.is_agent_proc);
  EXPECT_EQ(other.classification, "normal");
  // The server's exit is an agent's event.
  EnrichedEvent exit = enricher_.Enrich(Event{.kind = "process_exit", .pid = 4100});
  EXPECT_EQ(exit.classification, "agent_normal");
  EXPECT_EQ(exit.parent_comm, "");  // its parent was never seen
}

// Covers the fallback: the event's agent_id is used and the baseline creates state under it, yet
// is_agent_proc stays false.
TEST_F(EnricherTest, AnEventsOwnAgentIsUsedWhenTheTableKnowsNone) {
  EnrichedEvent e = enricher_.Enrich(Event{.kind = "process_exit", .pid = 9, .agent_id = "declared"});
  EXPECT_EQ(e.agent_id, "declared");
  EXPECT_EQ(e.agent_name, "");
  EXPECT_FALSE(e.is_agent_proc);
  EXPECT_EQ(e.classification, "normal");
  EXPECT_EQ(baseline_.Stats().agents, 1u);
  EXPECT_FALSE(baseline_.IsLearning("declared"));  // its state exists (and has no learning window here)
  // Reading Stats again after IsLearning shows that the query itself adds no agent state.
  EXPECT_EQ(baseline_.Stats().agents, 1u);

  // The table's agent wins over the event's own.
  tracker_.RegisterAgent("fs", "filesystem", {"mcp-fs"}, "mcp-fs");
  e = enricher_.Enrich(Event{.kind = "process_exec", .pid = 10, .comm = "mcp-fs", .agent_id = "declared"});
  EXPECT_EQ(e.agent_id, "fs");
  EXPECT_TRUE(e.is_agent_proc);
}

// Each strict baseline is new and used only by its own enricher, so each sum starts from empty
// state. Both enrichers share tracker_.
TEST_F(EnricherTest, RiskSumsAndTheClassificationFollowsTheWorstSeverity) {
  // A connection to a new destination on a new port above the rate: 0.15 +
  // 0.05 + 0.25.
  Baseline strict({.learning_window = seconds(0), .conn_rate_threshold = 1, .max_new_destinations = 1}, clock_);
  Enricher enricher(tracker_, strict, clock_);
  tracker_.RegisterAgent("fs", "filesystem", {}, "/usr/bin/mcp-fs");
  // This first connect gives the second one a known destination and port to differ from, and puts
  // it above the connection rate of 1.
  enricher.Enrich(Event{.kind = "tcp_connect",
                        .pid = 50,
                        .exe_path = "/usr/bin/mcp-fs",
                        .dst_addr = *IPAddr::Parse("10.0.0.1"),
                        .dst_port = 80});
  EnrichedEvent e = enricher.Enrich(Event{.kind = "tcp_connect",
                                          .pid = 50,
                                          .exe_path = "/usr/bin/mcp-fs",
                                          .dst_addr = *IPAddr::Parse("10.0.0.2"),
                                          .dst_port = 8080});
  // The checks below fix the order in which the baseline reports anomalies: destination, port,
  // then rate.
  ASSERT_EQ(e.anomalies.size(), 3u);
  EXPECT_EQ(e.anomalies[0].kind, "new_destination");
  EXPECT_EQ(e.anomalies[1].kind, "unusual_port");
  EXPECT_EQ(e.anomalies[2].kind, "high_connection_rate");
  EXPECT_DOUBLE_EQ(e.risk_delta, 0.45);
  // The class comes from the worst severity, not from the 0.45 sum. suspicious means the
  // highest-ranked anomaly is "high".
  EXPECT_EQ(e.classification, "suspicious");

  // An agent's shell start above the exec rate: 0.3 + 0.15.
  Baseline execs({.learning_window = seconds(0), .exec_rate_threshold = 1}, clock_);
  Enricher exec_enricher(tracker_, execs, clock_);
  // ppid 50 ties both execs to the fs process seen above. The first exec fills the exec rate of 1,
  // so the second is above it.
  exec_enricher.Enrich(Event{.kind = "process_exec", .pid = 51, .ppid = 50, .comm = "mcp-fs"});
  e = exec_enricher.Enrich(Event{.kind = "process_exec", .pid = 52, .ppid = 50, .comm = "bash"});
  EXPECT_EQ(e.agent_id, "fs");
  ASSERT_EQ(e.anomalies.size(), 2u);
  EXPECT_DOUBLE_EQ(e.risk_delta, 0.45);
  EXPECT_EQ(e.classification, "suspicious");
}

// The cases cover both empty branches, ties, and unranked text mixed with ranked text. In
// {"weird","medium","odd"}, only "medium" ranks above 0.
TEST(ClassifyTest, ByTheHighestRankedSeverity) {
  struct Case {
    std::vector<std::string> severities;
    bool agent;
    const char* want;
  } cases[] = {
      {{}, false, "normal"},
      {{}, true, "agent_normal"},
      {{"low"}, true, "minor_deviation"},
      {{"low", "medium"}, false, "anomalous"},
      {{"medium", "high"}, false, "suspicious"},
      {{"high", "critical", "low"}, false, "malicious"},
      {{"info"}, false, "minor_deviation"},
      {{"weird", "medium", "odd"}, false, "anomalous"},
  };
  for (const auto& c : cases) {
    EnrichedEvent e;
    e.is_agent_proc = c.agent;
    for (const auto& s : c.severities) e.anomalies.push_back(Anomaly{.severity = s});
    EXPECT_EQ(ClassifyEnrichedEvent(e), c.want) << testing::PrintToString(c.severities);
  }
  EXPECT_EQ(SeverityRank("critical"), 4);
  EXPECT_EQ(SeverityRank("High"), 0);
}

TEST(EnrichedEventTest, SummaryAndJSON) {
  EnrichedEvent e;
  e.raw = Event{.kind = "tcp_connect", .pid = 42, .comm = "node"};
  EXPECT_EQ(e.FormatSummary(), "[tcp_connect] pid=42 comm=node");
  e.raw.dst_addr = *IPAddr::Parse("10.0.0.7");
  EXPECT_EQ(e.FormatSummary(), "[tcp_connect] pid=42 comm=node");  // no port: no destination
  e.raw.dst_port = 443;
  e.agent_name = "filesystem";
  e.anomalies = {Anomaly{.kind = "unusual_port", .severity = "low", .message = "m", .risk_delta = 0.05},
                 Anomaly{.kind = "high_connection_rate", .severity = "high", .message = "r", .risk_delta = 0.25}};
  // Set by hand, since only Enrich derives risk_delta and classification.
  e.risk_delta = 0.3;
  e.classification = "suspicious";
  EXPECT_EQ(e.FormatSummary(),
            "[tcp_connect] pid=42 comm=node agent=filesystem dst=10.0.0.7:443 anomalies=2 risk_delta=0.30 "
            "class=suspicious");

  EnrichedEvent plain;
  // The payload is set to show that it never reaches the JSON. The empty strings and the empty
  // anomaly list are left out, while is_agent_proc and risk_delta are always written.
  plain.raw = Event{.kind = "process_exit", .pid = 1, .payload = "secret"};
  plain.classification = "normal";
  plain.enriched_at = base::Time::FromUnix(1767322800, 120000000);
  EXPECT_EQ(
      *base::ToJson(plain),
      R"({"raw":{"kind":"process_exit","timestamp":"0001-01-01T00:00:00Z","pid":1,"ppid":0,"comm":""},)"
      R"("is_agent_proc":false,"risk_delta":0,"classification":"normal","enriched_at":"2026-01-02T03:00:00.12Z"})");
  // With every optional member filled, each one appears in the order WriteJson writes it.
  plain.agent_id = "fs";
  plain.agent_name = "filesystem";
  plain.parent_comm = "sh";
  plain.parent_exe = "/bin/sh";
  plain.is_agent_proc = true;
  plain.anomalies = {Anomaly{.kind = "new_process", .severity = "low", .message = "m", .risk_delta = 0.1}};
  plain.risk_delta = 0.1;
  EXPECT_EQ(
      *base::ToJson(plain),
      R"({"raw":{"kind":"process_exit","timestamp":"0001-01-01T00:00:00Z","pid":1,"ppid":0,"comm":""},)"
      R"("agent_id":"fs","agent_name":"filesystem","parent_comm":"sh","parent_exe":"/bin/sh","is_agent_proc":true,)"
      R"("anomalies":[{"kind":"new_process","severity":"low","message":"m","risk_delta":0.1,)"
      R"("detected_at":"0001-01-01T00:00:00Z"}],"risk_delta":0.1,"classification":"normal",)"
      R"("enriched_at":"2026-01-02T03:00:00.12Z"})");
}

}  // namespace
}  // namespace orvel::sensor
