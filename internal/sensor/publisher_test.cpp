// The publisher: audit records and detections through a recorder, the
// verdict of anomalies, and the messages on a real redis-server.
#include "internal/sensor/publisher.h"

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/sensor/pipeline_test_util.h"
#include "internal/storage/redis/client.h"
#include "internal/testservers/servers.h"

namespace orvel::sensor {
namespace {

using namespace std::chrono_literals;
using testing::CapturingRecorder;

// Builds an anomaly with the given kind, severity and risk; the message defaults to "m".
Anomaly A(std::string kind, std::string severity, double risk, std::string message = "m") {
  Anomaly a;
  a.kind = std::move(kind);
  a.severity = std::move(severity);
  a.message = std::move(message);
  a.risk_delta = risk;
  return a;
}

// A tcp_connect event of a known agent process. Its risk_delta is the sum of the anomalies' risks,
// and its classification is "suspicious" only when anomalies are present.
EnrichedEvent Enriched(std::vector<Anomaly> anomalies) {
  EnrichedEvent e;
  e.raw.kind = "tcp_connect";
  e.raw.pid = 4242;
  e.raw.ppid = 1;
  e.raw.comm = "node";
  e.raw.exe_path = "/usr/bin/node";
  e.raw.timestamp = base::Time::FromCivil(2026, 12, 14, 20, 0, 0);
  e.agent_id = "files:/home/u/.claude.json";
  e.agent_name = "files";
  e.is_agent_proc = true;
  for (const Anomaly& a : anomalies) e.risk_delta += a.risk_delta;
  e.anomalies = std::move(anomalies);
  e.classification = e.anomalies.empty() ? "agent_normal" : "suspicious";
  return e;
}

// The cases cover each threshold (0.4, 0.5, 0.7), the 1.0 cap, unranked severity texts and
// ranking, and check that reasons and labels keep anomaly order.
TEST(BuildAnomalyVerdictTest, DecisionSeverityAndFlagsFollowTheSummedRisk) {
  struct Case {
    std::string name;
    std::vector<Anomaly> anomalies;
    std::string decision;
    std::string severity;
    double risk;
    bool incident;
  };
  const std::vector<Case> cases = {
      {"a new destination, an unusual port and a high rate",
       {A("new_destination", "medium", 0.15), A("unusual_port", "low", 0.05), A("high_connection_rate", "high", 0.25)},
       "require_approval",
       "high",
       0.45,
       false},
      {"one unusual port", {A("unusual_port", "low", 0.05)}, "monitor_only", "low", 0.05, false},
      {"lateral movement alone", {A("lateral_movement", "high", 0.3)}, "monitor_only", "high", 0.3, false},
      {"an unranked severity", {A("x", "severe", 0.1)}, "monitor_only", "info", 0.1, false},
      {"an unranked severity after a ranked one",
       {A("x", "medium", 0.1), A("y", "bogus", 0.1)},
       "monitor_only",
       "medium",
       0.2,
       false},
      {"critical outranks high",
       {A("x", "high", 0.2), A("y", "critical", 0.2)},
       "require_approval",
       "critical",
       0.4,
       false},
      {"an incident from 0.5", {A("x", "low", 0.25), A("y", "low", 0.25)}, "require_approval", "low", 0.5, true},
      {"deny from 0.7", {A("x", "high", 0.4), A("y", "high", 0.3)}, "deny", "high", 0.7, true},
      {"the risk is capped at 1.0",
       {A("x", "high", 0.3), A("y", "high", 0.3), A("z", "high", 0.3), A("w", "high", 0.3)},
       "deny",
       "high",
       1.0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const types::Verdict v = BuildAnomalyVerdict(Enriched(c.anomalies));
    EXPECT_EQ(v.decision, c.decision);
    EXPECT_EQ(v.severity, c.severity);
    EXPECT_NEAR(v.risk_score, c.risk, 1e-9);
    EXPECT_EQ(v.incident_candidate, c.incident);
    // A verdict asking for approval carries the flag; no other does.
    EXPECT_EQ(v.requires_approval, c.decision == "require_approval");
    EXPECT_EQ(v.matched_rules, std::vector<std::string>{"sensor_baseline"});
    EXPECT_EQ(v.confidence, 0.7);
    ASSERT_EQ(v.reasons.size(), c.anomalies.size());
    ASSERT_EQ(v.semantic_labels.size(), c.anomalies.size());
    for (size_t i = 0; i < c.anomalies.size(); ++i) {
      EXPECT_EQ(v.reasons[i], c.anomalies[i].message);
      EXPECT_EQ(v.semantic_labels[i], c.anomalies[i].kind);
    }
    EXPECT_TRUE(v.redactions.empty());
    EXPECT_TRUE(v.evidence_refs.empty());
  }
}

TEST(PublisherTest, RecordsAnAuditForEveryEventAndADetectionForAnomalies) {
  CapturingRecorder recorder;
  // A fixed manual clock makes "detected_at" in the evidence deterministic.
  base::ManualClock clock(base::Time::FromCivil(2026, 12, 14, 21, 0, 0));
  // No Redis publisher is given, so only the recorder path runs.
  Publisher pub(&recorder, nullptr, "tenant-1", "agent-cfg", {.clock = &clock});

  EnrichedEvent quiet = Enriched({});
  quiet.raw.args = {"server.js", "--stdio"};
  quiet.parent_comm = "claude";
  pub.Publish(base::Context(), quiet);
  ASSERT_EQ(recorder.audits().size(), 1u);
  EXPECT_TRUE(recorder.detections().empty());
  const events::AuditRecord a = recorder.audits()[0];
  EXPECT_EQ(a.tenant_id, "tenant-1");
  EXPECT_EQ(a.actor_id, "files:/home/u/.claude.json");
  EXPECT_EQ(a.actor_kind, "sensor");
  EXPECT_EQ(a.action, "sensor.tcp_connect");
  EXPECT_EQ(a.resource_kind, "endpoint");
  EXPECT_EQ(a.resource_id, "");
  EXPECT_EQ(a.ip_address, "");
  // Keys appear sorted. There are no anomaly fields because there are no anomalies, and no address
  // fields because Enriched sets no addresses. These arguments contain nothing to mask.
  EXPECT_EQ(*base::ToJson(a.payload),
            R"({"agent_name":"files","args":["server.js","--stdio"],"classification":"agent_normal",)"
            R"("comm":"node","exe":"/usr/bin/node","is_agent_proc":true,"kind":"tcp_connect","parent_comm":"claude",)"
            R"("pid":4242,"ppid":1,"timestamp":"2026-12-14T20:00:00Z"})");

  // Anomalies: counted in the audit, and a detection with the verdict and
  // its evidence; a raw tenant wins over the configured one.
  EnrichedEvent loud =
      Enriched({A("new_destination", "medium", 0.15, "new dest"), A("high_connection_rate", "high", 0.25, "rate")});
  // The event's own tenant overrides the configured "tenant-1" in both the audit and the
  // detection.
  loud.raw.tenant_id = "tenant-2";
  pub.Publish(base::Context(), loud);
  ASSERT_EQ(recorder.audits().size(), 2u);
  const events::AuditRecord b = recorder.audits()[1];
  EXPECT_EQ(b.tenant_id, "tenant-2");
  EXPECT_EQ(b.payload->at("anomaly_count"), 2);
  // The summed 0.15 and 0.25 of the two anomalies.
  EXPECT_EQ(b.payload->at("risk_delta"), 0.4);
  EXPECT_EQ(b.payload->at("anomaly_kinds"), base::Json({"new_destination", "high_connection_rate"}));
  ASSERT_EQ(recorder.detections().size(), 1u);
  const events::DetectionRecord d = recorder.detections()[0];
  EXPECT_EQ(d.tenant_id, "tenant-2");
  // The publisher sets none of these detection fields, so they stay at their defaults.
  EXPECT_EQ(d.call_id, "");
  EXPECT_EQ(d.session_id, "");
  EXPECT_EQ(d.server_id, "");
  EXPECT_TRUE(d.created_at.IsZero());
  ASSERT_TRUE(d.verdict.has_value());
  // A risk of 0.4 reaches the require_approval threshold.
  EXPECT_EQ(d.verdict->decision, "require_approval");
  EXPECT_TRUE(d.verdict->requires_approval);
  EXPECT_EQ(*base::ToJson(d.evidence),
            R"({"agent_id":"files:/home/u/.claude.json","agent_name":"files","anomalies":[)"
            R"({"kind":"new_destination","message":"new dest","severity":"medium"},)"
            R"({"kind":"high_connection_rate","message":"rate","severity":"high"}],"classification":"suspicious",)"
            R"("comm":"node","detected_at":"2026-12-14T21:00:00Z","event_kind":"tcp_connect","pid":4242,)"
            R"("risk_delta":0.4,"source":"ebpf_sensor"})");

  // No agent found: the configured agent acts, and the evidence names none.
  EnrichedEvent stray = Enriched({A("unusual_port", "low", 0.05)});
  // Clearing agent_id makes the audit fall back to the configured agent. Because raw.tenant_id is
  // empty here, the configured tenant is used too.
  stray.agent_id.clear();
  stray.agent_name.clear();
  stray.is_agent_proc = false;
  pub.Publish(base::Context(), stray);
  EXPECT_EQ(recorder.audits().back().actor_id, "agent-cfg");
  EXPECT_EQ(recorder.audits().back().tenant_id, "tenant-1");
  EXPECT_FALSE(recorder.detections().back().evidence->contains("agent_id"));
  EXPECT_FALSE(recorder.detections().back().evidence->contains("agent_name"));
}

// The recorder refuses audits, yet the detection is still recorded; later it refuses detections
// and the failure is logged with its anomaly count.
TEST(PublisherTest, AFailedStepIsLoggedAndTheNextStillRuns) {
  CapturingRecorder recorder;
  recorder.FailAudits(base::Error::New("audit down"));
  auto sink = std::make_shared<base::CapturingSink>();
  // The sink captures log entries down to Debug, so the Warn entries checked below are kept.
  Publisher pub(&recorder, nullptr, "t", "a", {.logger = base::Logger(sink, base::LogLevel::kDebug)});
  pub.Publish(base::Context(), Enriched({A("unusual_port", "low", 0.05)}));
  EXPECT_EQ(recorder.detections().size(), 1u);
  auto warn = sink->Find("publisher: audit record failed");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, base::LogLevel::kWarn);
  EXPECT_EQ(warn->Find("kind")->Text(), "tcp_connect");
  EXPECT_EQ(warn->Find("error")->Text(), "audit down");

  recorder.FailDetections(base::Error::New("detections down"));
  pub.Publish(base::Context(), Enriched({A("unusual_port", "low", 0.05), A("x", "low", 0.05)}));
  auto failed = sink->Find("publisher: detection record failed");
  ASSERT_TRUE(failed.has_value());
  // The count of anomalies is logged, here two.
  EXPECT_EQ(failed->Find("anomalies")->Text(), "2");
  EXPECT_EQ(failed->Find("error")->Text(), "detections down");
}

// Each case pairs arguments with what the audit payload must store after masking.
TEST(BuildAuditPayloadTest, SecretsInTheArgumentsAreMasked) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {{"server.js", "--stdio"}, {"server.js", "--stdio"}},
      {{"aider", "--api-key", "sk-abcdefghijklmnopqrstuvwx", "--max-tokens", "100"},
       {"aider", "--api-key", "[REDACTED]", "--max-tokens", "100"}},
      {{"--auth-token=abc123", "GITHUB_TOKEN=ghp_secret", "postgres://admin:pw@db/x"},
       {"--auth-token=[REDACTED]", "GITHUB_TOKEN=[REDACTED]", "postgres://admin:[REDACTED]@db/x"}},
      {{"curl", "-H", "Authorization: Bearer abc.def", "x\ny"},
       {"curl", "-H", "Authorization: Bearer [REDACTED]", "x\ny"}},
      // An option without a value does not hide the next option instead of
      // the secret; bytes that are not UTF-8 do not end the masking.
      {{"mcp", "--no-auth", "--token", "hunter2value"}, {"mcp", "--no-auth", "--token", "[REDACTED]"}},
      {{"aider", "--password=caf\xe9-secret", "r\xe9sum\xe9.txt"},
       {"aider", "--password=[REDACTED]", "r\xe9sum\xe9.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EnrichedEvent e = Enriched({});
    e.raw.args = c.args;
    // The same masking must hold for the first two lines below, where options without a value and
    // non-UTF-8 bytes are involved.
    EXPECT_EQ(BuildAuditPayload(e)->at("args"), base::Json(c.stored));
  }
}

// With only the payload and no addresses, arguments, parent, agent name or anomalies set, just the
// byte count is added; every optional key stays out.
TEST(BuildAuditPayloadTest, OptionalMembers) {
  EnrichedEvent e = Enriched({});
  e.agent_name.clear();
  e.raw.payload = std::string(1500, 'x');
  auto p = *BuildAuditPayload(e);
  // The stored count matches the 1500-byte payload.
  EXPECT_EQ(p.at("payload_bytes"), 1500);
  for (const char* absent : {"agent_name", "parent_comm", "args", "src_addr", "src_port", "dst_addr", "dst_port",
                             "anomaly_count", "risk_delta", "anomaly_kinds"}) {
    EXPECT_FALSE(p.contains(absent)) << absent;
  }
}

// One redis-server is started for the whole suite and shared; each test gets its own client.
class PublisherRedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testservers::RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    auto c = redis::NewClient(base::Context::WithTimeout(base::Context(), 10s), {.url = server_->url()});
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
  }

  std::unique_ptr<redis::Subscription> Subscribe(const std::string& channel) {
    auto sub = client_->Subscribe(base::Context::WithTimeout(base::Context(), 10s), channel);
    EXPECT_TRUE(sub.ok()) << sub.error().message();
    // Returns null on failure so the caller can assert on it before use.
    return sub.ok() ? std::move(*sub) : nullptr;
  }

  static std::unique_ptr<testservers::RedisServer> server_;
  std::unique_ptr<redis::Client> client_;
};
std::unique_ptr<testservers::RedisServer> PublisherRedisTest::server_;

TEST_F(PublisherRedisTest, PublishesOnTheTenantsChannelsWithoutTheRawPayloadOrSecretArguments) {
  // Both subscriptions are made before anything is published, since Redis PUBLISH reaches only
  // subscribers present at that moment.
  auto events = Subscribe("tarnix:sensor:events:tenant-1");
  auto anomalies = Subscribe("tarnix:sensor:anomalies:tenant-1");
  ASSERT_TRUE(events && anomalies);
  RedisClientPublisher redis(*client_);
  // No recorder is given, so only the Redis path runs.
  Publisher pub(nullptr, &redis, "tenant-1", "agent-cfg");

  // Without anomalies: the events channel only. The raw event's own tenant
  // does not choose the channel, and its TLS payload is never published.
  EnrichedEvent quiet = Enriched({});
  quiet.raw.kind = "tls_write";
  // This tenant must not pick the channel; the message still carries it, as checked below.
  quiet.raw.tenant_id = "other-tenant";
  quiet.raw.payload = "Authorization: Bearer sk-live-secret";
  quiet.raw.args = {"mysql", "--password=hunter2", "-h", "db"};
  pub.Publish(base::Context(), quiet);
  auto first = events->Receive(base::Context::WithTimeout(base::Context(), 10s));
  ASSERT_TRUE(first.has_value());
  // Comparing against RedisMessage pins the exact text that was published.
  auto want = RedisMessage(quiet);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(first->payload, *want);
  // The published text must not contain "payload" anywhere, nor the secret it held.
  EXPECT_EQ(first->payload.find("payload"), std::string::npos) << first->payload;
  EXPECT_EQ(first->payload.find("sk-live-secret"), std::string::npos);
  EXPECT_EQ(first->payload.find("hunter2"), std::string::npos) << first->payload;
  // The non-secret arguments survive masking.
  EXPECT_NE(first->payload.find(R"("db")"), std::string::npos) << first->payload;
  EXPECT_NE(first->payload.find(R"("tenant_id":"other-tenant")"), std::string::npos) << first->payload;

  // With anomalies: the same text on both channels.
  EnrichedEvent loud = Enriched({A("unusual_port", "low", 0.05)});
  pub.Publish(base::Context(), loud);
  auto second = events->Receive(base::Context::WithTimeout(base::Context(), 10s));
  auto alarm = anomalies->Receive(base::Context::WithTimeout(base::Context(), 10s));
  ASSERT_TRUE(second.has_value() && alarm.has_value());
  EXPECT_EQ(second->payload, alarm->payload);
  EXPECT_EQ(alarm->payload, *RedisMessage(loud));
  // The quiet event reached no anomaly subscriber.
  EXPECT_FALSE(anomalies->Receive(base::Context::WithTimeout(base::Context(), 100ms)).has_value());
}

TEST_F(PublisherRedisTest, ARedisFailureIsLoggedAndTheRecorderStillGetsTheEvent) {
  RedisClientPublisher redis(*client_);
  // Closing the client first makes both Redis publishes fail.
  ASSERT_TRUE(client_->Close().ok());
  CapturingRecorder recorder;
  auto sink = std::make_shared<base::CapturingSink>();
  Publisher pub(&recorder, &redis, "t", "a", {.logger = base::Logger(sink, base::LogLevel::kDebug)});
  pub.Publish(base::Context(), Enriched({A("unusual_port", "low", 0.05)}));
  EXPECT_EQ(recorder.audits().size(), 1u);
  EXPECT_EQ(recorder.detections().size(), 1u);
  ASSERT_TRUE(sink->Find("publisher: redis publish failed").has_value());
  EXPECT_EQ(sink->Find("publisher: redis publish failed")->Find("channel")->Text(), "tarnix:sensor:events:t");
  // Both Redis failures are logged, each naming its own channel, and the recorder, which runs
  // first, still received the audit and the detection.
  EXPECT_EQ(sink->Find("publisher: redis anomaly publish failed")->Find("channel")->Text(),
            "tarnix:sensor:anomalies:t");
}

}  // namespace
}  // namespace orvel::sensor
