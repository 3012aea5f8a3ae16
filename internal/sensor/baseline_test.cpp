#include "internal/sensor/baseline.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvel::sensor {
namespace {

using std::chrono::seconds;

class BaselineTest : public ::testing::Test {
 protected:
  void Make(BaselineConfig config) {
    baseline_ = std::make_unique<Baseline>(config, clock_, base::Logger(sink_, base::LogLevel::kDebug));
  }

  Event Connect(std::string_view addr, uint16_t port, base::Time t = {}) {
    return Event{.kind = "tcp_connect",
                 .timestamp = t,
                 .pid = 42,
                 .comm = "node",
                 .dst_addr = *IPAddr::Parse(addr),
                 .dst_port = port};
  }
  Event Exec(std::string comm, std::string exe = "", base::Time t = {}) {
    return Event{.kind = "process_exec", .timestamp = t, .pid = 43, .ppid = 42, .comm = comm, .exe_path = exe};
  }
  Event TLS(size_t bytes) { return Event{.kind = "tls_read", .pid = 42, .payload = std::string(bytes, 'x')}; }

  static std::vector<std::string> Kinds(const std::vector<Anomaly>& found) {
    std::vector<std::string> kinds;
    for (const auto& a : found) kinds.push_back(a.kind);
    return kinds;
  }

  base::ManualClock clock_;
  std::shared_ptr<base::CapturingSink> sink_ = std::make_shared<base::CapturingSink>();
  std::unique_ptr<Baseline> baseline_;
};

TEST_F(BaselineTest, LearnsFirstThenFlagsWhatItHasNotSeen) {
  Make({});  // the agent's settings: 600 s of learning
  for (auto [addr, port] : {std::pair{"10.0.0.7", 443}, {"10.0.0.8", 443}}) {
    EXPECT_TRUE(baseline_->Evaluate("files", Connect(addr, port)).empty());
  }
  EXPECT_TRUE(baseline_->Evaluate("files", Exec("node", "/usr/bin/node")).empty());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(baseline_->Evaluate("files", TLS(10 + 1000 * (i % 2))).empty());
  EXPECT_TRUE(baseline_->IsLearning("files"));

  clock_.Advance(seconds(600));
  EXPECT_FALSE(baseline_->IsLearning("files"));
  const base::Time t = clock_.Now();
  // What was learnt passes.
  EXPECT_TRUE(baseline_->Evaluate("files", Connect("10.0.0.7", 443)).empty());
  EXPECT_TRUE(baseline_->Evaluate("files", Exec("node", "/usr/bin/node")).empty());

  // A new destination on a known port is not flagged alone; a new port is.
  EXPECT_TRUE(baseline_->Evaluate("files", Connect("10.0.0.9", 443)).empty());
  auto found = baseline_->Evaluate("files", Connect("10.0.0.9", 8443));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "unusual_port");
  EXPECT_EQ(found[0].severity, "low");
  EXPECT_EQ(found[0].risk_delta, 0.05);
  EXPECT_EQ(found[0].message, "connection to previously unseen port 8443 at 10.0.0.9:8443");
  EXPECT_EQ(found[0].agent_id, "files");
  EXPECT_EQ(found[0].pid, 42u);
  EXPECT_EQ(found[0].detected_at, t);                                            // no timestamp: the clock's time
  EXPECT_TRUE(baseline_->Evaluate("files", Connect("10.0.0.9", 8443)).empty());  // now known

  // A new executable (the path is the key, the command name the fallback).
  found = baseline_->Evaluate("files", Exec("python3", "/usr/bin/python3"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "new_process");
  EXPECT_EQ(found[0].severity, "low");
  EXPECT_EQ(found[0].risk_delta, 0.1);
  EXPECT_EQ(found[0].message, "previously unseen process: /usr/bin/python3 (comm: python3)");
  EXPECT_EQ(baseline_->Evaluate("files", Exec("helper"))[0].message,
            "previously unseen process: helper (comm: helper)");

  // Payload sizes learnt: alternating 10 and 1010; a 100000-byte read is far off.
  found = baseline_->Evaluate("files", TLS(100000));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "unusual_tls_payload");
  EXPECT_EQ(found[0].severity, "medium");
  EXPECT_EQ(found[0].message, "TLS payload size 100000 bytes is 4.4 std devs from mean (5248 +/- 21716)");

  // Another agent has a learning period of its own.
  EXPECT_TRUE(baseline_->Evaluate("other", Connect("10.9.9.9", 9999)).empty());
  EXPECT_TRUE(baseline_->IsLearning("other"));
}

TEST_F(BaselineTest, WithoutLearningTheFirstEventIsJudged) {
  Make({.learning_window = seconds(0)});
  auto found = baseline_->Evaluate("", Connect("10.0.0.7", 443));
  EXPECT_EQ(Kinds(found), std::vector<std::string>{"unusual_port"});
  EXPECT_EQ(found[0].agent_id, "");  // the shared state, reported without an agent
  EXPECT_FALSE(baseline_->IsLearning(""));
  EXPECT_EQ(baseline_->Stats().agents, 1u);
  // A kind outside the list yields nothing and still makes the agent's state.
  EXPECT_TRUE(baseline_->Evaluate("files", Event{.kind = "process_exit", .pid = 3}).empty());
  EXPECT_EQ(baseline_->Stats().agents, 2u);
  // A negative window is the default.
  Make({.learning_window = seconds(-1)});
  EXPECT_EQ(baseline_->config().learning_window, seconds(600));
}

TEST_F(BaselineTest, NewDestinationsCountTheLastMinuteOfLearning) {
  Make({.learning_window = seconds(120)});
  const base::Time start = clock_.Now();
  baseline_->Evaluate("files", Connect("10.0.1.0", 80, start));  // starts the learning period
  // Ten destinations in the minute before learning ends; one exactly 60 s
  // before the judged connection, which does not count.
  baseline_->Evaluate("files", Connect("10.0.1.99", 80, start.Add(seconds(61))));
  for (int i = 1; i <= 10; ++i) {
    baseline_->Evaluate("files", Connect("10.0.1." + std::to_string(i), 80, start.Add(seconds(100 + i))));
  }
  clock_.Advance(seconds(120));
  auto found = baseline_->Evaluate("files", Connect("10.0.2.1", 80, start.Add(seconds(121))));
  ASSERT_EQ(Kinds(found), std::vector<std::string>{"new_destination"});
  EXPECT_EQ(found[0].severity, "medium");
  EXPECT_EQ(found[0].risk_delta, 0.15);
  EXPECT_EQ(found[0].message,
            "agent connecting to 10 new destinations in last minute (threshold: 10), latest: 10.0.2.1:80");
  // The next one counts the last as well.
  found = baseline_->Evaluate("files", Connect("10.0.2.2", 80, start.Add(seconds(122))));
  EXPECT_EQ(found[0].message,
            "agent connecting to 11 new destinations in last minute (threshold: 10), latest: 10.0.2.2:80");
  // With 9 recent destinations nothing is raised.
  Make({.learning_window = seconds(0)});
  for (int i = 1; i <= 9; ++i) baseline_->Evaluate("files", Connect("10.0.3." + std::to_string(i), 80, start));
  EXPECT_TRUE(baseline_->Evaluate("files", Connect("10.0.3.10", 80, start)).empty());
}

TEST_F(BaselineTest, RatesAboveTheirThresholdsWithinOneMinute) {
  struct Case {
    const char* name;
    bool exec;
    int events;  // spread over 60 s, the first exactly 60 s before the last
    std::vector<std::string> last;
    std::string message;
  } cases[] = {
      {"60 connections", false, 60, {}, ""},
      {"61 connections", false, 61, {"high_connection_rate"}, "connection rate 61/min exceeds threshold 60/min"},
      {"30 starts", true, 30, {}, ""},
      {"31 starts", true, 31, {"high_exec_rate"}, "process exec rate 31/min exceeds threshold 30/min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({.learning_window = seconds(0)});
    const base::Time start = clock_.Now();
    std::vector<Anomaly> found;
    for (int i = 0; i < c.events; ++i) {
      const base::Time t = start.Add(seconds(60) * i / (c.events - 1));
      // The same destination and executable every time: only the rate can fire.
      found = c.exec ? baseline_->Evaluate("a", Exec("node", "/usr/bin/node", t))
                     : baseline_->Evaluate("a", Connect("10.0.0.7", 443, t));
    }
    EXPECT_EQ(Kinds(found), c.last);
    if (!c.message.empty()) {
      EXPECT_EQ(found[0].message, c.message);
    }
  }
  // One more second and the oldest falls out of the window.
  Make({.learning_window = seconds(0)});
  const base::Time start = clock_.Now();
  for (int i = 0; i < 60; ++i) baseline_->Evaluate("a", Connect("10.0.0.7", 443, start));
  EXPECT_EQ(Kinds(baseline_->Evaluate("a", Connect("10.0.0.7", 443, start.Add(seconds(60))))),
            std::vector<std::string>{"high_connection_rate"});
  EXPECT_TRUE(baseline_->Evaluate("a", Connect("10.0.0.7", 443, start.Add(seconds(61)))).empty());
}

TEST_F(BaselineTest, ShellsStartedByAnAgentAreHighRisk) {
  Make({.learning_window = seconds(0)});
  struct Case {
    const char* agent;
    const char* comm;
    const char* severity;
    double risk;
    bool warned;
  } cases[] = {
      {"files", "bash", "high", 0.3, true},    {"files", "zsh", "high", 0.3, true},
      {"", "bash", "low", 0.1, false},         {"files", "bash.exe", "low", 0.1, false},
      {"files", "bashful", "low", 0.1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + "/" + c.comm);
    sink_->Clear();
    auto found = baseline_->Evaluate(c.agent, Exec(c.comm));
    ASSERT_EQ(Kinds(found), std::vector<std::string>{"new_process"});
    EXPECT_EQ(found[0].severity, c.severity);
    EXPECT_EQ(found[0].risk_delta, c.risk);
    auto line = sink_->Find("baseline: agent spawning shell process");
    ASSERT_EQ(line.has_value(), c.warned);
    if (line) {
      EXPECT_EQ(line->level, base::LogLevel::kWarn);
      EXPECT_EQ(line->Find("agent_id")->Text(), c.agent);
      EXPECT_EQ(line->Find("pid")->Text(), "43");
      EXPECT_EQ(line->Find("comm")->Text(), c.comm);
    }
  }
}

TEST_F(BaselineTest, PayloadSizesNeedElevenSamplesAndSomeSpread) {
  Make({.learning_window = seconds(0)});
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(baseline_->Evaluate("a", TLS(10 + i % 2)).empty());
  // The tenth size is far off but too early.
  EXPECT_TRUE(baseline_->Evaluate("a", TLS(1000000)).empty());
  // Identical sizes never fire (no spread).
  Make({.learning_window = seconds(0)});
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(baseline_->Evaluate("a", TLS(64)).empty());
  EXPECT_TRUE(baseline_->Evaluate("b", TLS(0)).empty());
  // Over 1000 sizes only the last 500 are kept.
  for (int i = 0; i < 1001; ++i) baseline_->Evaluate("c", TLS(i % 7));
  EXPECT_EQ(baseline_->Stats().payload_sizes, 30u + 1u + 500u);
}

TEST_F(BaselineTest, InboundConnectionsToAnAgentsProcess) {
  Make({.learning_window = seconds(0)});
  Event accept{
      .kind = "tcp_accept", .pid = 42, .comm = "node", .src_addr = *IPAddr::Parse("10.0.0.9"), .src_port = 5555};
  EXPECT_TRUE(baseline_->Evaluate("", accept).empty());
  for (int i = 0; i < 2; ++i) {  // every accepted connection, no list of known peers
    auto found = baseline_->Evaluate("files", accept);
    ASSERT_EQ(Kinds(found), std::vector<std::string>{"lateral_movement"});
    EXPECT_EQ(found[0].severity, "high");
    EXPECT_EQ(found[0].risk_delta, 0.3);
    EXPECT_EQ(found[0].message, "agent process accepting inbound connection from 10.0.0.9:5555");
  }
  Make({});  // while learning: nothing
  EXPECT_TRUE(baseline_->Evaluate("files", accept).empty());
}

TEST_F(BaselineTest, TablesStayBoundedUnderAFlood) {
  Make({.learning_window = seconds(0), .max_agents = 8, .max_remembered = 16, .max_window = 100});
  // A flood of distinct agents: the least recently evaluated go first.
  baseline_->Evaluate("kept", Connect("10.0.0.1", 1));
  for (int i = 0; i < 10000; ++i) {
    baseline_->Evaluate("agent-" + std::to_string(i), Event{.kind = "process_exit"});
    if (i % 4 == 0) baseline_->Evaluate("kept", Connect("10.0.0.1", 1));
  }
  BaselineStats stats = baseline_->Stats();
  EXPECT_EQ(stats.agents, 8u);
  EXPECT_EQ(baseline_->Evaluate("kept", Connect("10.0.0.1", 1)).size(), 1u);  // only the rate: still known
  EXPECT_FALSE(baseline_->IsLearning("agent-0"));                             // gone

  // A flood of distinct destinations, ports and executables for one agent.
  Make({.learning_window = seconds(0), .max_agents = 8, .max_remembered = 16, .max_window = 100});
  const base::Time start = clock_.Now();
  for (int i = 0; i < 10000; ++i) {
    const std::string addr =
        "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    baseline_->Evaluate("a", Connect(addr, static_cast<uint16_t>(i + 1), start));
    baseline_->Evaluate("a", Exec("tool" + std::to_string(i), "", start));
  }
  stats = baseline_->Stats();
  EXPECT_EQ(stats.destinations, 16u);
  EXPECT_EQ(stats.ports, 16u);
  EXPECT_EQ(stats.executables, 16u);
  EXPECT_EQ(stats.window_entries, 200u);
  // The first seen left first: the first port is unusual again, the last is not.
  EXPECT_EQ(Kinds(baseline_->Evaluate("a", Connect("10.0.0.0", 1, start)))[0], "new_destination");
  auto found = baseline_->Evaluate("a", Connect("10.0.39.15", 10000, start));
  for (const auto& a : found) EXPECT_NE(a.kind, "unusual_port");
  // The window keeps above the rate threshold: the rate is still reported.
  EXPECT_EQ(Kinds(found).back(), "high_connection_rate");
  EXPECT_EQ(found.back().message, "connection rate 100/min exceeds threshold 60/min");
}

TEST(AnomalyTest, JSONForm) {
  Anomaly a{.kind = "unusual_port",
            .severity = "low",
            .message = "m",
            .risk_delta = 0.05,
            .detected_at = base::Time::FromUnix(1767322800)};
  EXPECT_EQ(*base::ToJson(a), R"({"kind":"unusual_port","severity":"low","message":"m","risk_delta":0.05,)"
                              R"("detected_at":"2026-01-02T03:00:00Z"})");
  a.agent_id = "files";
  a.pid = 9;
  EXPECT_EQ(*base::ToJson(a),
            R"({"kind":"unusual_port","severity":"low","message":"m","agent_id":"files","pid":9,"risk_delta":0.05,)"
            R"("detected_at":"2026-01-02T03:00:00Z"})");
}

}  // namespace
}  // namespace orvel::sensor
