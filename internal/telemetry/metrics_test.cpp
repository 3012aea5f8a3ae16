/*
 * Tests PrometheusMeterProvider's exposition: metric and label names, unit suffixes, histograms,
 * gauges, resource and process metrics. It also tests the provider's instrument errors, and
 * MetricsServer as started by Init: scraping over HTTP, the header time-out and what happens when
 * the port is taken. Parse turns an exposition into a map from series to value, so tests can look
 * samples up in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "internal/base/default_logger.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/test_util.h"
#include "internal/telemetry/prometheus.h"
#include "internal/telemetry/telemetry.h"

namespace orvel::telemetry {
namespace {

using namespace std::chrono_literals;

// The samples of an exposition, "name{labels}" to value, and its HELP and
// TYPE lines.
struct Exposition {
  std::map<std::string, std::string> samples;
  std::vector<std::string> comments;
};

Exposition Parse(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      e.comments.push_back(line);
      continue;
    }
    // The value follows the last space, so label values that hold spaces stay in the key; "m{a=\"x
    // y\"} 2" gives the key m{a="x y"} and the value "2".
    const size_t space = line.rfind(' ');
    e.samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return e;
}

// Every series of this meter ends with these labels, after its own attributes in name order.
constexpr char kScope[] = R"(otel_scope_name="tarnix/pellaris/sensor",otel_scope_version="")";

TEST(PrometheusTest, InstrumentsAsTheExpositionShowsThem) {
  Resource resource{{{"service.name", "tarnix-agent"}, {"service.version", "0.1.0"}}};
  PrometheusMeterProvider provider(resource);
  auto meter = provider.GetMeter("tarnix/pellaris/sensor");
  // The same name gives back the same meter object.
  EXPECT_EQ(meter, provider.GetMeter("tarnix/pellaris/sensor"));

  auto events =
      meter->CreateInt64Counter("tarnix.sensor.events.total", {.description = "Total eBPF sensor events processed"});
  ASSERT_TRUE(events.ok()) << events.error().message();
  (*events)->Add(2, {{"kind", "exec"}, {"classification", "agent"}});
  (*events)->Add(1, {{"kind", "exec"}, {"classification", "agent"}});
  (*events)->Add(-5, {{"kind", "exec"}, {"classification", "agent"}});
  (*events)->Add(1, {{"kind", "connect"}, {"classification", "other"}});
  auto same = meter->CreateInt64Counter("tarnix.sensor.events.total");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), events->get()) << "the same name gives the same instrument";

  auto enrich = meter->CreateFloat64Histogram(
      "tarnix.sensor.enrich.duration_us", {.description = "Event enrichment duration in microseconds", .unit = "us"});
  ASSERT_TRUE(enrich.ok()) << enrich.error().message();
  (*enrich)->Record(7.5);
  (*enrich)->Record(20000);

  auto tracked = meter->CreateInt64ObservableGauge("tarnix.sensor.tracked_processes", {}, [](Int64Observer& o) {
    o.Observe(3, {{"os", "linux"}, {"os.version", "6"}});
  });
  ASSERT_TRUE(tracked.ok());
  auto learning = meter->CreateInt64ObservableGauge("tarnix.sensor.baseline.learning_agents");
  ASSERT_TRUE(learning.ok());

  auto other_meter = provider.GetMeter("other", "1.2");
  auto other = other_meter->CreateInt64Counter("odd.name-1/x", {.unit = "By"});
  ASSERT_TRUE(other.ok());
  (*other)->Add(4, {{"9lives", true}, {"a.b", "x"}, {"a_b", "y"}, {"_hidden", 1.5}});

  const Exposition e = Parse(provider.Expose());
  const std::string scope = kScope;
  const std::map<std::string, std::string> want = {
      {"tarnix_sensor_events_total{classification=\"agent\",kind=\"exec\"," + scope + "}", "3"},
      {"tarnix_sensor_events_total{classification=\"other\",kind=\"connect\"," + scope + "}", "1"},
      {"tarnix_sensor_enrich_duration_us_microseconds_count{" + scope + "}", "2"},
      {"tarnix_sensor_enrich_duration_us_microseconds_sum{" + scope + "}", "20007.5"},
      {"tarnix_sensor_enrich_duration_us_microseconds_bucket{" + scope + ",le=\"5\"}", "0"},
      {"tarnix_sensor_enrich_duration_us_microseconds_bucket{" + scope + ",le=\"10\"}", "1"},
      {"tarnix_sensor_enrich_duration_us_microseconds_bucket{" + scope + ",le=\"10000\"}", "1"},
      {"tarnix_sensor_enrich_duration_us_microseconds_bucket{" + scope + ",le=\"+Inf\"}", "2"},
      {"tarnix_sensor_tracked_processes{os=\"linux\",os_version=\"6\"," + scope + "}", "3"},
      {R"(odd_name_1_x_bytes_total{a_b="x;y",key_9lives="true",key_hidden="1.5",otel_scope_name="other",otel_scope_version="1.2"})",
       "4"},
      {R"(target_info{service_name="tarnix-agent",service_version="0.1.0"})", "1"},
  };
  for (const auto& [sample, value] : want) {
    auto it = e.samples.find(sample);
    ASSERT_NE(it, e.samples.end()) << sample << " missing from\n" << provider.Expose();
    EXPECT_EQ(it->second, value) << sample;
  }
  // learning_agents has no callback, so no series should carry its name at all.
  for (const auto& [sample, value] : e.samples) {
    EXPECT_FALSE(sample.starts_with("tarnix_sensor_baseline")) << "a gauge without a callback reports nothing";
  }
  EXPECT_NE(std::find(e.comments.begin(), e.comments.end(),
                      "# HELP tarnix_sensor_events_total Total eBPF sensor events processed"),
            e.comments.end());
  EXPECT_NE(std::find(e.comments.begin(), e.comments.end(), "# TYPE tarnix_sensor_events_total counter"),
            e.comments.end());
  // Process metrics are exposed without labels, next to the instruments.
  for (const char* process : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                              "process_threads", "process_start_time_seconds"}) {
    EXPECT_TRUE(e.samples.contains(process)) << process;
  }
  EXPECT_GT(std::stod(e.samples.at("process_resident_memory_bytes")), 0);
}

TEST(PrometheusTest, InstrumentErrors) {
  PrometheusMeterProvider provider({});
  auto meter = provider.GetMeter("m");
  struct Case {
    std::string name;
    std::string error;
  };
  // "jobs" is made first as a counter so the last case below can clash with it.
  ASSERT_TRUE(meter->CreateInt64Counter("jobs").ok());
  // A name must start with a letter, hold no spaces and be at most 255 characters long; a name
  // this meter already uses for another kind of instrument also fails.
  const Case cases[] = {
      {"", "telemetry: instrument : invalid name"},
      {"9jobs", "telemetry: instrument 9jobs: invalid name"},
      {"jobs total", "telemetry: instrument jobs total: invalid name"},
      {std::string(256, 'a'), "telemetry: instrument " + std::string(256, 'a') + ": invalid name"},
      {"jobs", "telemetry: instrument jobs: already a counter of this meter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meter->CreateFloat64Histogram(c.name).error().message(), c.error);
  }
  // Another meter's counter holds the Prometheus name jobs_total.
  EXPECT_EQ(provider.GetMeter("n")->CreateInt64ObservableGauge("jobs_total").error().message(),
            "telemetry: instrument jobs_total: jobs_total is already a counter");
  // The same kind under the same name in another meter succeeds; its series differ only by
  // otel_scope_name.
  auto shared = provider.GetMeter("n")->CreateInt64Counter("jobs");
  ASSERT_TRUE(shared.ok()) << "meters share a family and tell their series apart by scope";
  (*shared)->Add(1);
  EXPECT_TRUE(Parse(provider.Expose()).samples.contains(R"(jobs_total{otel_scope_name="n",otel_scope_version=""})"));
}

TEST(PrometheusTest, NamesAndLabels) {
  struct Case {
    std::string name;
    std::string unit;
    bool counter;
    std::string want;
  };
  // Units map to suffixes ("us" microseconds, "ms" milliseconds, "By" bytes, "1" ratio),
  // "{widget}" adds nothing, counters add "_total" after the unit, and "request_seconds" with unit
  // "s" keeps a single seconds word.
  const Case cases[] = {
      {"tarnix.sensor.events.total", "", true, "tarnix_sensor_events_total"},
      {"tarnix.sensor.enrich.duration_us", "us", false, "tarnix_sensor_enrich_duration_us_microseconds"},
      {"http.server.duration", "ms", false, "http_server_duration_milliseconds"},
      {"request_seconds", "s", false, "request_seconds"},
      {"bytes.sent", "By", true, "bytes_sent_bytes_total"},
      {"load", "1", false, "load_ratio"},
      {"widgets", "{widget}", true, "widgets_total"},
      {"a:b/c-d", "", false, "a:b_c_d"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrometheusName(c.name, c.unit, c.counter), c.want) << c.name;
  // Labels turn "." and ":" into "_", while names keep ":" as the last case above shows, and a
  // label starting with a digit or with "__" gets a "key_" prefix.
  EXPECT_EQ(PrometheusLabel("service.name"), "service_name");
  EXPECT_EQ(PrometheusLabel("1st"), "key_1st");
  EXPECT_EQ(PrometheusLabel("__name__"), "key__name__");
  EXPECT_EQ(PrometheusLabel("a:b"), "a_b");
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = base::DefaultLogger(); }
  void TearDown() override { base::SetDefaultLogger(saved_); }

  base::Logger saved_;
  // Init logs to this temporary stream, so its output can be read back and none of it reaches the
  // terminal.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{std::tmpfile(), &std::fclose};
};

TEST_F(MetricsServerTest, MetricsAreScrapedOverHttp) {
  // Port 0 lets the system pick a free port, which metrics_addr reads back; MapEnv({}) keeps the
  // process environment out of Init's settings.
  auto provider = Init({.service_name = "tarnix-agent", .prometheus_addr = "127.0.0.1:0"},
                       {.env = base::MapEnv({}), .out = out_.get()});
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  const std::string addr = (*provider)->metrics_addr();
  ASSERT_FALSE(addr.empty());
  auto counter = (*provider)
                     ->meter_provider()
                     ->GetMeter("tarnix/pellaris/sensor")
                     ->CreateInt64Counter("tarnix.sensor.events.total");
  ASSERT_TRUE(counter.ok());
  (*counter)->Add(5, {{"kind", "exec"}, {"classification", "agent"}});

  httpclient::Client client({.timeout = 10s});
  auto first = client.Get("http://" + addr + "/metrics");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  Exposition e = Parse(first->body);
  EXPECT_EQ(e.samples[R"(tarnix_sensor_events_total{classification="agent",kind="exec",)" + std::string(kScope) + "}"],
            "5");
  EXPECT_EQ(e.samples[R"(target_info{service_name="tarnix-agent",service_version=""})"], "1");
  // This scrape counts itself as in flight and is not yet in the 200 total; the second scrape then
  // shows that total as 1.
  EXPECT_EQ(e.samples["promhttp_metric_handler_requests_in_flight"], "1");
  EXPECT_EQ(e.samples[R"(promhttp_metric_handler_requests_total{code="200"})"], "0");

  auto second = client.Get("http://" + addr + "/metrics");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Parse(second->body).samples[R"(promhttp_metric_handler_requests_total{code="200"})"], "1");

  // Path matching is exact: the root, a trailing slash and any other path all get 404.
  for (const char* path : {"/", "/metrics/", "/other"}) {
    auto missing = client.Get("http://" + addr + path);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404) << path;
  }
  (*provider)->Shutdown(base::Context());
  EXPECT_FALSE(client.Get("http://" + addr + "/metrics").ok()) << "no longer listening";
}

TEST_F(MetricsServerTest, AClientSlowerThanFiveSecondsWithItsHeadersIsCutOff) {
  auto provider = Init({.prometheus_addr = "127.0.0.1:0"}, {.env = base::MapEnv({}), .out = out_.get()});
  ASSERT_TRUE(provider.ok());
  const std::string addr = (*provider)->metrics_addr();
  httpserver::testing::RawConn conn(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // The request ends without the blank line that closes its headers, so the server keeps waiting
  // until its 5 s header time-out.
  ASSERT_TRUE(conn.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  conn.ReadAll(8s, &closed);
  EXPECT_TRUE(closed);
  // Checking for at least 4 s rather than 5 leaves room for timer and scheduling slack; ReadAll's
  // 8 s bound keeps the test from hanging if the server never closes.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(MetricsServerTest, AnAddressInUseIsLoggedAndTheAgentRunsOn) {
  // A server already listening on this address keeps Init's metrics server from binding it.
  httpserver::testing::TestServer taken([](httpserver::Request&, httpserver::Response&) {});
  auto provider =
      Init({.prometheus_addr = taken.addr(), .log_format = "json"}, {.env = base::MapEnv({}), .out = out_.get()});
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  // Init still succeeds, and the empty address shows that no metrics server runs.
  EXPECT_EQ((*provider)->metrics_addr(), "");
  std::fflush(out_.get());
  std::rewind(out_.get());
  char line[1024] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out_.get()), nullptr);
  const std::string text = line;
  EXPECT_NE(text.find(R"("level":"WARN","msg":"telemetry: metrics server failed","addr":")" + taken.addr() +
                      R"(","error":"listen )" + taken.addr() + ": "),
            std::string::npos)
      << text;
  // The failure produces exactly one log line.
  EXPECT_EQ(std::fgets(line, sizeof line, out_.get()), nullptr) << "one line";
}

}  // namespace
}  // namespace orvel::telemetry
