// The pipeline end to end: scripted events of a registered server's process
// recorded by the real orvel-desktop over gRPC, and published on a real
// redis-server.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/events/grpc_recorder.h"
#include "internal/httpclient/client.h"
#include "internal/sensor/pipeline.h"
#include "internal/sensor/pipeline_test_util.h"
#include "internal/testservers/desktop.h"
#include "tarnix/v1/events.grpc.pb.h"

namespace orvel::sensor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTenant = "00000000-0000-0000-0000-000000000001";

// On a transport, status or parse error this records a test failure and returns an empty JSON
// value. The caller's later checks then fail on that empty value.
base::Json GetJSON(httpclient::Client& http, const std::string& url) {
  auto res = http.Get(url);
  EXPECT_TRUE(res.ok()) << res.error().message();
  if (!res.ok()) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  auto parsed = base::ParseJson(res->body);
  EXPECT_TRUE(parsed.ok()) << res->body;
  return parsed.ok() ? *parsed : base::Json();
}

TEST(PipelineEndToEndTest, AnomaliesReachTheDaemonAndRedis) {
  auto daemon = testservers::DesktopServer::Start();
  ASSERT_TRUE(daemon.ok()) << daemon.error().message();
  auto redis_server = testservers::RedisServer::Start();
  ASSERT_TRUE(redis_server.ok()) << redis_server.error().message();
  auto redis_client =
      redis::NewClient(base::Context::WithTimeout(base::Context(), 10s), {.url = (*redis_server)->url()});
  ASSERT_TRUE(redis_client.ok()) << redis_client.error().message();
  // Subscribed before the pipeline runs, because the anomaly message is published during Start.
  auto anomalies = (*redis_client)
                       ->Subscribe(base::Context::WithTimeout(base::Context(), 10s),
                                   std::string("tarnix:sensor:anomalies:") + kTenant);
  ASSERT_TRUE(anomalies.ok()) << anomalies.error().message();

  auto channel = grpc::CreateChannel((*daemon)->grpc_addr(), grpc::InsecureChannelCredentials());
  auto recorder = events::NewGRPCRecorder(tarnix::v1::EventService::NewStub(channel));
  RedisClientPublisher redis(**redis_client);
  auto sink = std::make_shared<base::CapturingSink>();
  auto source = std::make_unique<testing::TestSource>();
  // A reference is kept because the pipeline takes ownership of the source when it is constructed.
  testing::TestSource& feed = *source;
  // With a zero learning window, the anomalies this short script raises are reported within the
  // run.
  TracingPipeline pipeline({.baseline = {.learning_window = base::Duration::zero()},
                            .tenant_id = kTenant,
                            .agent_id = "pellaris-test",
                            .recorder = recorder.get(),
                            .redis = &redis},
                           {.logger = base::Logger(sink), .source = std::move(source)});
  pipeline.RegisterAgent("files:/home/u/.claude.json", "files", {"npx", "-y", "@mcp/files"}, "npx");

  // The server's process connects to 60 destinations within a minute, then
  // to a 61st on a new port: new destination, unusual port, high rate.
  const base::Time t0 = base::Time::FromCivil(2026, 12, 14, 20, 0, 0);
  feed.Feed(testing::Exec(100, 1, "npx", {"npx", "-y", "@mcp/files"}, t0));
  // The i-th connection comes at t0 plus i × 100 ms, so all 61 fall within 6.1 seconds. Only the
  // 61st uses port 8443.
  for (int i = 1; i <= 61; ++i) feed.Feed(testing::Connect(100, i, i == 61 ? 8443 : 443, t0.Add(i * 100ms)));
  // The feed is closed before Start, so Start returns once the 62 fed events are handled.
  feed.Close();
  // Seeding is off, so the process table holds only what the script feeds.
  ASSERT_TRUE(pipeline.Start(base::Context(), false).ok());
  EXPECT_FALSE(sink->Find("publisher: audit record failed").has_value());
  auto failed = sink->Find("publisher: detection record failed");
  EXPECT_FALSE(failed.has_value()) << base::FormatLogLine(*failed);

  httpclient::Client http({.timeout = 10s});
  const base::Json detections =
      GetJSON(http, (*daemon)->url(std::string("/api/v1/detections?limit=200&tenant_id=") + kTenant));
  const base::Json* approval = nullptr;
  for (const auto& d : detections["detections"]) {
    // If several detections match, the last one in the list is kept.
    if (d["decision"] == "require_approval") approval = &d;
  }
  ASSERT_NE(approval, nullptr) << detections.dump();
  EXPECT_EQ((*approval)["severity"], "high");
  // Together the three anomalies score 0.45, which the daemon records as require_approval with
  // high severity.
  EXPECT_NEAR((*approval)["risk_score"].get<double>(), 0.45, 1e-9);
  EXPECT_EQ((*approval)["call_id"], "") << "a detection of no call";
  // The list shows the stored evidence as its JSON text.
  auto stored = base::ParseJson((*approval)["evidence"].get<std::string>());
  ASSERT_TRUE(stored.ok()) << (*approval)["evidence"];
  const base::Json& evidence = (*stored)["payload"]["evidence"];
  EXPECT_EQ(evidence["source"], "ebpf_sensor");
  EXPECT_EQ(evidence["agent_name"], "files");
  EXPECT_EQ(evidence["anomalies"].size(), 3u) << evidence.dump();

  const base::Json audit = GetJSON(http, (*daemon)->url(std::string("/api/v1/audit?limit=200&tenant_id=") + kTenant));
  int connects = 0;
  // Every connection is audited, the anomalous one included, which gives 61. The exec event has
  // its own action and is not counted.
  for (const auto& e : audit["entries"]) connects += e["action"] == "sensor.tcp_connect" ? 1 : 0;
  EXPECT_EQ(connects, 61) << audit.dump();

  // The same verdict's event on the tenant's anomaly channel.
  bool seen = false;
  // Reads until a message mentions the rate anomaly, or until a 5-second receive returns nothing.
  while (auto m = anomalies.value()->Receive(base::Context::WithTimeout(base::Context(), 5s))) {
    if (m->payload.find("high_connection_rate") != std::string::npos) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  // An exit code of zero shows the daemon shut down without error.
  EXPECT_EQ((*daemon)->Terminate(), 0);
}

}  // namespace
}  // namespace orvel::sensor
