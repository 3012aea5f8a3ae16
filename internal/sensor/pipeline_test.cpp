// The pipeline over a source the test feeds: attribution to a registered
// agent, anomalies through to the recorded detection and its verdict, the
// counted metrics, the dropped counter, the source's life cycle and the
// start-up lines of the stub.
#include "internal/sensor/pipeline.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "internal/sensor/pipeline_test_util.h"
#include "internal/telemetry/prometheus.h"

namespace orvel::sensor {
namespace {

using namespace std::chrono_literals;
using testing::CapturingRecorder;
using testing::Connect;
using testing::Exec;
using testing::TestSource;

// The scope labels the exposition adds to every sample of this meter. They are spliced into the
// expected sample keys below.
constexpr char kScope[] = R"(otel_scope_name="tarnix/pellaris/sensor",otel_scope_version="")";

// Sample name with labels → value, from the exposition text.
std::map<std::string, std::string> Samples(const telemetry::PrometheusMeterProvider& meters) {
  std::map<std::string, std::string> out;
  std::istringstream in(meters.Expose());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space. Everything before it, labels included, becomes the key, so
    // a label value containing spaces stays whole in the key.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

struct Rig {
  // A capacity of 0 keeps the default of 256 unread enriched events. Debug level captures every
  // line the pipeline logs.
  explicit Rig(int capacity = 0, base::LogLevel level = base::LogLevel::kDebug) {
    auto registered = RegisterSensorMetrics(meters, "tarnix/pellaris/sensor");
    // A failed registration is reported, but the rig is still built, with its metrics left null.
    EXPECT_TRUE(registered.ok()) << registered.error().message();
    auto src = std::make_unique<TestSource>(4096);
    // The raw pointer stays usable after the pipeline takes ownership, so tests can feed the
    // source and inspect it.
    source = src.get();
    // No Redis publisher is configured, so events are published only to the capturing recorder.
    pipeline =
        std::make_unique<TracingPipeline>(PipelineConfig{.baseline = {.learning_window = base::Duration::zero()},
                                                         .tenant_id = "tenant-1",
                                                         .agent_id = "agent-cfg",
                                                         .recorder = &recorder,
                                                         .metrics = registered.ok() ? *registered : nullptr,
                                                         .enriched_capacity = capacity},
                                          PipelineDeps{.logger = base::Logger(sink, level), .source = std::move(src)});
  }

  // Feeds the events, ends the stream and runs the pipeline to its end.
  base::Status Run(const std::vector<Event>& events) {
    // Every event is queued and the queue closed before Start, so Start returns after the last
    // event instead of blocking.
    for (const Event& e : events) source->Feed(e);
    source->Close();
    return pipeline->Start(base::Context(), /*seed=*/false);
  }

  telemetry::PrometheusMeterProvider meters{telemetry::Resource{}};
  CapturingRecorder recorder;
  std::shared_ptr<base::CapturingSink> sink = std::make_shared<base::CapturingSink>();
  TestSource* source = nullptr;
  // Declared last, so it is destroyed first, while the recorder, sink and meters it uses still
  // exist.
  std::unique_ptr<TracingPipeline> pipeline;
};

TEST(TracingPipelineTest, AttributesEventsToTheRegisteredAgentAndRecordsTheirAnomalies) {
  Rig rig;
  rig.pipeline->RegisterAgent("files:/home/u/.claude.json", "files", {"npx", "-y", "@mcp/files"}, "npx");
  const base::Time t0 = base::Time::FromCivil(2026, 12, 14, 20, 0, 0);

  // The server's process starts, then connects to 60 destinations on one
  // port within a minute, then to a 61st on a port it never used.
  std::vector<Event> script = {Exec(100, 1, "npx", {"npx", "-y", "@mcp/files"}, t0)};
  // Sixty connections to port 443, 100 ms apart, fill the first six seconds.
  for (int i = 1; i <= 60; ++i) script.push_back(Connect(100, i, 443, t0.Add(i * 100ms)));
  // The 61st comes at 7 s, still within a minute of the first, and goes to a new destination on a
  // port not used before.
  script.push_back(Connect(100, 61, 8443, t0.Add(7s)));
  ASSERT_TRUE(rig.Run(script).ok());

  // Every event is an audit entry of the agent's.
  const auto audits = rig.recorder.audits();
  // One audit per event: the exec and the 61 connections make 62.
  ASSERT_EQ(audits.size(), script.size());
  for (const auto& a : audits) {
    EXPECT_EQ(a.actor_id, "files:/home/u/.claude.json");
    EXPECT_EQ(a.tenant_id, "tenant-1");
    EXPECT_EQ(a.payload->at("is_agent_proc"), true);
    EXPECT_EQ(a.payload->at("agent_name"), "files");
  }
  EXPECT_EQ(audits[0].action, "sensor.process_exec");
  EXPECT_EQ(audits[1].action, "sensor.tcp_connect");

  // The last connection raises all three connection anomalies: 0.45 asks
  // for approval, and the verdict says so.
  const auto detections = rig.recorder.detections();
  ASSERT_FALSE(detections.empty());
  const events::DetectionRecord& last = detections.back();
  ASSERT_TRUE(last.verdict.has_value());
  EXPECT_EQ(last.verdict->semantic_labels,
            (std::vector<std::string>{"new_destination", "unusual_port", "high_connection_rate"}));
  EXPECT_EQ(last.verdict->decision, "require_approval");
  EXPECT_TRUE(last.verdict->requires_approval);
  EXPECT_EQ(last.verdict->severity, "high");
  EXPECT_NEAR(last.verdict->risk_score, 0.45, 1e-9);
  // A score of 0.45 asks for approval but does not make an incident candidate.
  EXPECT_FALSE(last.verdict->incident_candidate);
  EXPECT_EQ(last.evidence->at("agent_name"), "files");
  EXPECT_EQ(audits.back().payload->at("anomaly_count"), 3);
  EXPECT_EQ(audits.back().payload->at("dst_port"), 8443);

  // The anomaly's warn line, and the metrics of every event.
  auto warn = rig.sink->Find("tracing: anomaly detected");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->Find("agent")->Text(), "files");
  const auto samples = Samples(rig.meters);
  const std::string scope = kScope;
  // All 61 connections are counted under the agent. The exec event has its own kind and is not
  // part of this sample.
  EXPECT_EQ(
      samples.at("tarnix_sensor_agent_events_total{agent_id=\"files:/home/u/.claude.json\",kind=\"tcp_connect\"," +
                 scope + "}"),
      "61");
  EXPECT_EQ(samples.at("tarnix_sensor_anomalies_total{anomaly_kind=\"high_connection_rate\"," + scope +
                       ",severity=\"high\"}"),
            "1");
  // Only the final connection was classified suspicious.
  EXPECT_EQ(samples.at("tarnix_sensor_events_total{classification=\"suspicious\",kind=\"tcp_connect\"," + scope + "}"),
            "1");
  // One histogram observation per handled event, 62 in all. The exposition appends the unit to the
  // instrument's name.
  EXPECT_EQ(samples.at("tarnix_sensor_enrich_duration_us_microseconds_count{" + scope + "}"),
            std::to_string(script.size()));
  // A counter that was never incremented has no sample at all.
  EXPECT_EQ(samples.count("tarnix_sensor_events_dropped_total{" + scope + "}"), 0u) << "nothing was dropped";
}

TEST(TracingPipelineTest, CountsEveryEventPastTheUnreadCapacityAsDropped) {
  Rig rig;
  std::vector<Event> script;
  // 300 events against the default capacity of 256, with nothing reading, leave 300 − 256 = 44
  // dropped.
  for (uint32_t i = 0; i < 300; ++i) {
    Event e;
    e.kind = "heartbeat";  // a kind nothing acts on, still enriched and published
    e.pid = 1000 + i;
    script.push_back(e);
  }
  ASSERT_TRUE(rig.Run(script).ok());
  // Every event is published before it is offered to the queue, so the 44 dropped ones were
  // recorded too.
  EXPECT_EQ(rig.recorder.audits().size(), 300u) << "dropped events were published first";
  const auto samples = Samples(rig.meters);
  EXPECT_EQ(samples.at("tarnix_sensor_events_dropped_total{" + std::string(kScope) + "}"), "44");
  // The first 256 wait, in order, on the closed queue.
  auto& queue = rig.pipeline->EnrichedEvents();
  // Closing the queue does not discard the events still in it.
  EXPECT_TRUE(queue.closed());
  ASSERT_EQ(queue.size(), 256u);
  // TryPush kept the earliest events, so the first in the queue is pid 1000.
  EXPECT_EQ(queue.TryPop()->raw.pid, 1000u);
}

TEST(TracingPipelineTest, ASourceThatClosesItsQueueEndsTheRun) {
  Rig rig;
  // An empty stream still starts and stops the source once each and closes the enriched queue.
  ASSERT_TRUE(rig.Run({}).ok());
  EXPECT_EQ(rig.source->starts(), 1);
  EXPECT_EQ(rig.source->stops(), 1);
  EXPECT_TRUE(rig.pipeline->EnrichedEvents().closed());
  const auto started = rig.sink->Find("tracing: active tracing pipeline started");
  ASSERT_TRUE(started.has_value());
  // Nothing was seeded, so the tracker starts with no active processes.
  EXPECT_EQ(started->Find("tracker_active")->Text(), "0");
  EXPECT_TRUE(rig.sink->Find("tracing: active tracing pipeline stopped").has_value());
}

TEST(TracingPipelineTest, SourceFailures) {
  {
    SCOPED_TRACE("a source that cannot start: its error, and no event is handled");
    Rig rig;
    // The test source's Start returns this error.
    rig.source->FailStart(base::Error::New("no tracing programs"));
    auto st = rig.Run({Exec(1, 0, "sh", {}, {})});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no tracing programs");
    // No audits: the fed exec event is never handled.
    EXPECT_TRUE(rig.recorder.audits().empty());
    EXPECT_FALSE(rig.sink->Find("tracing: active tracing pipeline started").has_value());
  }
  {
    SCOPED_TRACE("a source that fails to stop: a warning, and the run still ends cleanly");
    Rig rig;
    // The test source's Stop returns this error after the run.
    rig.source->FailStop(base::Error::New("detach failed"));
    ASSERT_TRUE(rig.Run({}).ok());
    auto warn = rig.sink->Find("tracing: sensor stop error");
    ASSERT_TRUE(warn.has_value());
    EXPECT_EQ(warn->Find("error")->Text(), "detach failed");
    // The queue is closed even though stopping the source failed.
    EXPECT_TRUE(rig.pipeline->EnrichedEvents().closed());
    EXPECT_TRUE(rig.sink->Find("tracing: active tracing pipeline stopped").has_value());
  }
}

// A supported source without a queue.
class SilentSource final : public Manager {
 public:
  // Returning null makes ProcessEvents wait on the context instead of reading a queue.
  EventQueue* Events() override { return nullptr; }
  bool IsSupported() const override { return true; }
  base::Status Start(const base::Context&) override { return {}; }
  base::Status Stop() override { return {}; }
};

TEST(TracingPipelineTest, ASourceWithoutAQueueRunsUntilCancelled) {
  TracingPipeline pipeline({}, {.source = std::make_unique<SilentSource>()});
  const base::Context ctx = base::Context::WithCancel(base::Context());
  std::atomic<bool> returned{false};
  // Start runs on its own thread because it blocks until the context is cancelled.
  std::thread run([&] {
    EXPECT_TRUE(pipeline.Start(ctx, false).ok());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  // After 20 ms Start must still be blocked.
  EXPECT_FALSE(returned);
  ctx.Cancel();
  run.join();
  // Cancellation still leads to the stop step, and the enriched queue is closed.
  EXPECT_TRUE(pipeline.EnrichedEvents().closed());
}

TEST(TracingPipelineTest, TheStubLogsWhyAndLeavesThePipelineInactive) {
  struct Case {
    bool enabled;
    std::string first_line;
    std::string os;
  };
  // The os field is logged only when tracing was enabled, and this test expects the non-Windows
  // platform name.
  for (const Case& c : {Case{false, "sensor: eBPF disabled by config, using stub", ""},
                        Case{true, "sensor: eBPF not supported on this platform, using stub", "linux"}}) {
    SCOPED_TRACE(c.first_line);
    auto sink = std::make_shared<base::CapturingSink>();
    TracingPipeline pipeline({.source = {.enabled = c.enabled}},
                             {.logger = base::Logger(sink, base::LogLevel::kDebug)});
    // Seeding is asked for, but the unsupported check comes first. The stub's Start is never
    // called, so its debug line is absent and exactly two records are logged.
    EXPECT_TRUE(pipeline.Start(base::Context(), /*seed=*/true).ok());
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, c.first_line);
    EXPECT_EQ(records[0].level, base::LogLevel::kInfo);
    EXPECT_EQ(records[0].Find("os") ? records[0].Find("os")->Text() : "", c.os);
    EXPECT_EQ(records[1].message, "tracing: eBPF not supported, pipeline inactive");
    EXPECT_FALSE(pipeline.EnrichedEvents().closed()) << "an inactive pipeline never ran";
  }
}

TEST(StubManagerTest, NeverProducesAndClosesItsQueueOnStop) {
  auto sink = std::make_shared<base::CapturingSink>();
  auto stub = NewStubManager(base::Logger(sink, base::LogLevel::kDebug));
  EXPECT_FALSE(stub->IsSupported());
  ASSERT_NE(stub->Events(), nullptr);
  EXPECT_TRUE(stub->Start(base::Context()).ok());
  EXPECT_EQ(sink->Find("sensor: stub manager started (no eBPF events will be generated)")->level,
            base::LogLevel::kDebug);
  // Nothing is ever queued, so TryPop finds nothing even after Start.
  EXPECT_FALSE(stub->Events()->TryPop().has_value());
  EXPECT_TRUE(stub->Stop().ok());
  // Stop closes the queue the stub handed out.
  EXPECT_TRUE(stub->Events()->closed());
}

// Instruments that fail from the n-th on.
class FailingMeters final : public telemetry::MeterProvider {
 public:
  // fail_at counts creations from 1. A value of 0 never matches, so every creation succeeds.
  explicit FailingMeters(int fail_at) : fail_at_(fail_at) {}
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view, std::string_view) override {
    // Each meter holds a reference to the provider's names list and appends every creation attempt
    // to it in order.
    return std::make_shared<M>(fail_at_, names);
  }
  std::vector<std::string> names;

 private:
  struct M final : telemetry::Meter {
    M(int fail_at, std::vector<std::string>& n) : fail_at(fail_at), names(n) {}
    template <typename T>
    base::Result<std::shared_ptr<T>> Next(std::string_view name) {
      // The name is recorded before the check, so the refused attempt is counted too.
      names.emplace_back(name);
      if (static_cast<int>(names.size()) == fail_at) {
        return base::Error::New("telemetry: instrument " + std::string(name) + ": refused");
      }
      // A successful creation returns a null instrument; registration only stores it.
      return std::shared_ptr<T>();
    }
    base::Result<std::shared_ptr<telemetry::Int64Counter>> CreateInt64Counter(
        std::string_view name, const telemetry::InstrumentOptions&) override {
      return Next<telemetry::Int64Counter>(name);
    }
    base::Result<std::shared_ptr<telemetry::Float64Histogram>> CreateFloat64Histogram(
        std::string_view name, const telemetry::InstrumentOptions&) override {
      return Next<telemetry::Float64Histogram>(name);
    }
    base::Result<std::shared_ptr<telemetry::Int64ObservableGauge>> CreateInt64ObservableGauge(
        std::string_view name, const telemetry::InstrumentOptions&, telemetry::Int64Callback) override {
      return Next<telemetry::Int64ObservableGauge>(name);
    }
    int fail_at;
    std::vector<std::string>& names;
  };
  int fail_at_;
};

TEST(RegisterSensorMetricsTest, CreatesTheEightInOrderAndStopsAtTheFirstFailure) {
  const std::vector<std::string> order = {"tarnix.sensor.events.total",       "tarnix.sensor.events.dropped",
                                          "tarnix.sensor.anomalies.total",    "tarnix.sensor.enrich.duration_us",
                                          "tarnix.sensor.agent_events.total", "tarnix.sensor.publish.errors",
                                          "tarnix.sensor.tracked_processes",  "tarnix.sensor.baseline.learning_agents"};
  FailingMeters all(0);
  EXPECT_TRUE(RegisterSensorMetrics(all, "tarnix/pellaris/sensor").ok());
  // The names show the creation order that registration follows.
  EXPECT_EQ(all.names, order);

  // Failing at the third creation makes the two counters before it and refuses anomalies_total, so
  // the histogram is never attempted.
  FailingMeters third(3);
  auto failed = RegisterSensorMetrics(third, "tarnix/pellaris/sensor");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "telemetry: instrument tarnix.sensor.anomalies.total: refused");
  EXPECT_EQ(third.names.size(), 3u) << "nothing after the failure is created";

  // The real provider shows each with its description and unit.
  telemetry::PrometheusMeterProvider meters{telemetry::Resource{}};
  auto m = RegisterSensorMetrics(meters, "tarnix/pellaris/sensor");
  ASSERT_TRUE(m.ok()) << m.error().message();
  (*m)->events_dropped->Add(1);
  (*m)->enrich_duration->Record(3);
  // The exposition carries each description as HELP text, and the histogram's name has its unit
  // appended.
  const std::string text = meters.Expose();
  EXPECT_NE(text.find("# HELP tarnix_sensor_events_dropped_total Sensor events dropped due to buffer overflow"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP tarnix_sensor_enrich_duration_us_microseconds Event enrichment duration in microseconds"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace orvel::sensor
