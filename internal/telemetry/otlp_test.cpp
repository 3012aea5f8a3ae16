/*
 * Tests the OTLP exporter and telemetry Init against a real in-process gRPC trace collector.
 * `Collector` binds a free loopback port, stores every request and its client metadata, and
 * answers with statuses queued by `Reply` in order, then OK. `TelemetryTest` installs a capturing
 * debug logger in SetUp and restores the previous one in TearDown, and `Env` hands Init an
 * in-memory environment plus a temporary file for its log output. The cases cover batching until
 * shutdown, running without an endpoint, a collector that is down, retry rules, environment
 * parsing, TLS trust and unusable CA files.
 */
#include "internal/telemetry/otlp.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/base/default_logger.h"
#include "internal/base/file.h"
#include "internal/telemetry/telemetry.h"
#include "internal/transport/test_util.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace orvel::telemetry {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
using namespace std::chrono_literals;

// A trace collector on a free loopback port: keeps every request, answers
// with the statuses queued by the test (then OK).
class Collector final : public collector::TraceService::Service {
 public:
  // Port 0 lets the server choose a free port; gRPC writes the chosen port into `port_` once
  // BuildAndStart returns, so `addr()` is only meaningful after construction.
  explicit Collector(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels any call still in flight instead of waiting for it, so tests end
  // promptly even if an exporter is mid-retry.
  ~Collector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Storing the request before notifying, under the same lock, guarantees WaitRequests sees it.
  // Each call, retries included, consumes one queued reply, so queuing two failures makes the
  // third attempt succeed.
  grpc::Status Export(grpc::ServerContext* ctx, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu_);
    requests_.push_back(*req);
    // Metadata from every request is merged into one multimap, so a key sent on two requests is
    // counted twice.
    for (const auto& [k, v] : ctx->client_metadata())
      metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    cv_.notify_all();
    if (replies_.empty()) return grpc::Status::OK;
    grpc::Status reply = replies_.front();
    replies_.erase(replies_.begin());
    return reply;
  }

  void Reply(grpc::Status status) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(status));
  }
  // Waits up to 10 s for at least `n` requests; all of them so far.
  std::vector<collector::ExportTraceServiceRequest> WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    // wait_for with a predicate also returns on time-out, so callers must check the size; with n =
    // 0 the predicate is already true and the current list comes back at once.
    cv_.wait_for(lock, 10s, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::multimap<std::string, std::string> metadata() {
    std::lock_guard lock(mu_);
    return metadata_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<collector::ExportTraceServiceRequest> requests_;
  std::vector<grpc::Status> replies_;
  std::multimap<std::string, std::string> metadata_;
};

// Flattens OTLP attributes to strings for comparison: ints via to_string, bools as "true"/"false",
// and any other value type as its string field (empty when unset). A repeated key keeps its last
// value.
std::map<std::string, std::string> Attrs(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    out[kv.key()] = v.has_int_value()    ? std::to_string(v.int_value())
                    : v.has_bool_value() ? (v.bool_value() ? "true" : "false")
                                         : v.string_value();
  }
  return out;
}

// A port nothing listens on.
std::string DeadAddr() {
  // The collector shuts down as the function returns, leaving an address whose port was just
  // released.
  Collector gone;
  return gone.addr();
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous default logger is kept because Init may install its own; TearDown puts the
    // saved one back so later tests are unaffected.
    saved_ = base::DefaultLogger();
    base::SetDefaultLogger(base::Logger(logs_, base::LogLevel::kDebug));
  }
  void TearDown() override { base::SetDefaultLogger(saved_); }

  InitOptions Env(std::map<std::string, std::string, std::less<>> vars = {}) {
    return {.env = base::MapEnv(std::move(vars)), .out = out_.get()};
  }

  std::shared_ptr<base::CapturingSink> logs_ = std::make_shared<base::CapturingSink>();
  base::Logger saved_;
  // A temporary file, closed and removed by fclose, receives Init's log output so a test can
  // rewind and read it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{std::tmpfile(), &std::fclose};
};

TEST_F(TelemetryTest, SpansReachTheCollectorAtShutdownWithTheResource) {
  Collector collector;
  Config config{.service_name = "tarnix-agent",
                .service_version = "0.1.0",
                .otlp_endpoint = collector.addr(),
                .log_level = "info",
                .otlp_insecure = true};
  // The expected resource shows the precedence: the config's service name overrides both
  // OTEL_SERVICE_NAME and service.name from OTEL_RESOURCE_ATTRIBUTES, and "test%20lab" is
  // percent-decoded to "test lab".
  auto provider = Init(config, Env({{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test%20lab,service.name=env"},
                                    {"OTEL_SERVICE_NAME", "also-env"},
                                    {"OTEL_EXPORTER_OTLP_HEADERS", "X-Tenant=t1"}}));
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  // The plaintext warning goes through the logger in place before Init.
  auto warn = logs_->Find("telemetry: OTLP exporter running without TLS — OTLP_INSECURE is enabled");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, base::LogLevel::kWarn);
  EXPECT_EQ(warn->Find("endpoint")->Text(), collector.addr());

  // The tracer's name and version become the instrumentation scope checked on the request.
  Tracer tracer = (*provider)->tracer_provider().GetTracer("pellaris", "0.1.0");
  SpanContext parent_ids;
  SpanContext child_ids;
  {
    Span parent = tracer.StartSpan("discovery.rescan");
    // Making the parent current is what gives the child the parent's trace id and parent span id.
    Scope current(parent.context());
    Span child = tracer.StartSpan("inventory.read", SpanKind::kClient);
    child.SetAttribute({"files", 4});
    child.SetStatus(StatusCode::kError, "one file unreadable");
    parent_ids = parent.context();
    child_ids = child.context();
  }
  // WaitRequests(0) returns immediately; an empty list proves the ended spans are still held in
  // the batch rather than sent.
  EXPECT_TRUE(collector.WaitRequests(0).empty()) << "batched for 5 s: nothing sent before the shutdown";
  (*provider)->Shutdown(base::Context());

  // Shutdown flushes the batch, so exactly one request carrying both spans is expected.
  auto requests = collector.WaitRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].resource_spans_size(), 1);
  const auto& rs = requests[0].resource_spans(0);
  EXPECT_EQ(
      Attrs(rs.resource().attributes()),
      (std::map<std::string, std::string>{
          {"deployment.environment", "test lab"}, {"service.name", "tarnix-agent"}, {"service.version", "0.1.0"}}));
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "pellaris");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "0.1.0");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  const auto& child = rs.scope_spans(0).spans(0);  // the child ended first
  const auto& parent = rs.scope_spans(0).spans(1);
  EXPECT_EQ(parent.name(), "discovery.rescan");
  EXPECT_EQ(parent.parent_span_id(), "");
  // Span ids travel as raw bytes, so the comparison builds a string from the context's id bytes
  // rather than hex.
  EXPECT_EQ(parent.span_id(), std::string(parent_ids.span_id.begin(), parent_ids.span_id.end()));
  EXPECT_EQ(child.name(), "inventory.read");
  EXPECT_EQ(child.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(child.trace_id(), parent.trace_id());
  EXPECT_EQ(child.parent_span_id(), parent.span_id());
  EXPECT_EQ(child.span_id(), std::string(child_ids.span_id.begin(), child_ids.span_id.end()));
  EXPECT_EQ(Attrs(child.attributes()), (std::map<std::string, std::string>{{"files", "4"}}));
  EXPECT_EQ(child.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(child.status().message(), "one file unreadable");
  EXPECT_LE(parent.start_time_unix_nano(), child.start_time_unix_nano());
  EXPECT_LE(child.end_time_unix_nano(), parent.end_time_unix_nano());
  // Bit 0 of the OTLP span flags carries the sampled trace flag.
  EXPECT_EQ(child.flags() & 1u, 1u) << "sampled";
  auto md = collector.metadata();
  // The key is looked up in lower case because the exporter's header parsing lowercases keys
  // ("Api-Key" becomes "api-key" in the environment test).
  ASSERT_EQ(md.count("x-tenant"), 1u);
  EXPECT_EQ(md.find("x-tenant")->second, "t1");
}

TEST_F(TelemetryTest, WithoutAnEndpointNothingIsRecordedButLogLinesStillCarryIds) {
  // With no OTLP endpoint spans still get valid ids but are neither recorded nor sampled, so log
  // lines can carry the ids of the current span.
  auto provider = Init({.service_name = "tarnix-agent", .log_level = "info", .log_format = "json"}, Env());
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_EQ((*provider)->metrics_addr(), "");
  Span span = (*provider)->tracer_provider().GetTracer("pellaris").StartSpan("x");
  EXPECT_FALSE(span.recording());
  EXPECT_TRUE(span.context().valid());
  EXPECT_FALSE(span.context().sampled);
  {
    Scope current(span.context());
    base::DefaultLogger().Info("pellaris: inside");
  }
  (*provider)->Shutdown(base::Context());
  // The logger wrote through the same FILE*, so it must be flushed and rewound before the first
  // line can be read back.
  std::fflush(out_.get());
  std::rewind(out_.get());
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out_.get()), nullptr);
  EXPECT_NE(std::string(line).find(R"("trace_id":")" + span.context().TraceIdHex()), std::string::npos) << line;
}

TEST_F(TelemetryTest, ACollectorThatIsDownDoesNotStopTheAgent) {
  // DeadAddr gives an address with nothing listening; Init must still succeed because connecting
  // is deferred to the first export.
  Config config{.otlp_endpoint = DeadAddr(), .otlp_insecure = true};
  auto provider = Init(config, Env());
  ASSERT_TRUE(provider.ok()) << "the connection is made when spans are first exported";
  base::SetDefaultLogger(base::Logger(logs_, base::LogLevel::kDebug));  // Init installed its own
  { Span span = (*provider)->tracer_provider().GetTracer("pellaris").StartSpan("lost"); }
  const auto start = std::chrono::steady_clock::now();
  (*provider)->Shutdown(base::Context::WithTimeout(base::Context(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the shutdown deadline ends the retries";
  auto failed = logs_->Find("telemetry: span export failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Find("spans")->Text(), "1");
}

TEST_F(TelemetryTest, ExportRetriesWhatMayPassAndGivesUpOnTheRest) {
  Collector collector;
  // A 10 ms first back-off keeps the retries in this test fast.
  OTLPOptions options{.endpoint = collector.addr(), .initial_backoff = 10ms};
  options.resource.attributes = {{"service.name", "svc"}};
  OTLPExporter exporter(options);
  SpanData span;
  span.name = "s";
  span.context.trace_id[0] = span.context.span_id[0] = 1;

  collector.Reply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting"));
  collector.Reply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting"));
  // Two UNAVAILABLE replies are retried, and the third attempt gets OK, hence three requests in
  // total.
  EXPECT_TRUE(exporter.Export(base::Context::WithTimeout(base::Context(), 10s), {span}).ok());
  EXPECT_EQ(collector.WaitRequests(3).size(), 3u);

  // INVALID_ARGUMENT is not among the statuses that may pass, so the error returns after a single
  // attempt and the count rises only to four.
  collector.Reply(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad span"));
  auto st = exporter.Export(base::Context::WithTimeout(base::Context(), 10s), {span});
  EXPECT_EQ(st.error().message(), "telemetry: OTLP export: rpc error: code = InvalidArgument desc = bad span");
  EXPECT_EQ(collector.WaitRequests(4).size(), 4u) << "not retried";

  base::Context cancelled = base::Context::WithCancel(base::Context());
  cancelled.Cancel();
  // A context cancelled before Export starts yields the context's own Canceled error rather than
  // an rpc error.
  EXPECT_TRUE(exporter.Export(cancelled, {span}).error().Is(base::Canceled()));
}

// Each case applies an environment to default options and checks headers, timeout, compression and
// the list of rejected variable names.
TEST(ExporterEnvTest, StandardVariablesAdjustTheExporter) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::pair<std::string, std::string>> headers;
    base::Duration timeout;
    bool gzip;
    std::vector<std::string> bad;
  };
  // Cases in order: no variables keeps the defaults; header values are percent-decoded ("a%3Db" to
  // "a=b"), keys lowercased and blanks after commas dropped, with the timeout in ms;
  // traces-specific variables replace the general ones whole and "GZIP" matches
  // case-insensitively; malformed entries ("broken", "bad key") are skipped while "ok=1" stays,
  // and a negative timeout and an unknown compression are reported.
  const std::vector<Case> cases = {
      {{}, {}, 10s, false, {}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%3Db, x=1"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}},
       {{"api-key", "a=b"}, {"x", "1"}},
       2500ms,
       false,
       {}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"},
        {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "b=2"},
        {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"},
        {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "GZIP"}},
       {{"b", "2"}},
       10s,
       true,
       {}},
      {{{"OTEL_EXPORTER_OTLP_HEADERS", "ok=1,broken,bad key=2"},
        {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "-5"},
        {"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}},
       {{"ok", "1"}},
       10s,
       false,
       {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_COMPRESSION"}},
  };
  for (const Case& c : cases) {
    OTLPOptions options;
    auto bad = ApplyExporterEnv(base::MapEnv(c.vars), options);
    EXPECT_EQ(options.headers, c.headers);
    EXPECT_EQ(options.timeout, c.timeout);
    EXPECT_EQ(options.gzip, c.gzip);
    EXPECT_EQ(bad, c.bad);
  }
}

TEST_F(TelemetryTest, TlsVerifiesTheCollectorAgainstTheSystemStoreAndTheCAFile) {
  transport::testing::PKI pki;
  grpc::SslServerCredentialsOptions server_tls;
  server_tls.pem_key_cert_pairs.push_back({*base::ReadFile(pki.server_key), *base::ReadFile(pki.server_cert)});
  Collector collector(grpc::SslServerCredentials(server_tls));
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 10s);
  SpanData span;
  span.context.trace_id[0] = span.context.span_id[0] = 1;

  // The system store alone does not know the test's authority.
  auto system_only = BuildOTLPTLSConfig("");
  ASSERT_TRUE(system_only.ok()) << system_only.error().message();
  OTLPExporter untrusted(
      {.endpoint = collector.addr(), .credentials = grpc::SslCredentials(*system_only), .max_elapsed = 0s});
  auto refused = untrusted.Export(ctx, {span});
  EXPECT_TRUE(refused.error().message().starts_with("telemetry: OTLP export: rpc error: code = Unavailable desc = "))
      << refused.error().message();

  auto with_ca = BuildOTLPTLSConfig(pki.ca_file);
  ASSERT_TRUE(with_ca.ok()) << with_ca.error().message();
  EXPECT_NE(with_ca->pem_root_certs.find(*base::ReadFile(pki.ca_file)), std::string::npos);
  // The bundle is the CA file appended to the system roots, so it contains the file and is larger
  // than it.
  EXPECT_GT(with_ca->pem_root_certs.size(), base::ReadFile(pki.ca_file)->size()) << "the system's CAs stay";
  OTLPExporter trusted({.endpoint = collector.addr(), .credentials = grpc::SslCredentials(*with_ca)});
  EXPECT_TRUE(trusted.Export(ctx, {span}).ok());

  // Through Init: TLS is the default, and the CA file is read there.
  Config config{.otlp_endpoint = collector.addr(), .otlp_ca_file = pki.ca_file};
  auto provider = Init(config, Env());
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_FALSE(logs_->Find("telemetry: OTLP exporter running without TLS — OTLP_INSECURE is enabled").has_value());
  { Span s = (*provider)->tracer_provider().GetTracer("t").StartSpan("over tls"); }
  (*provider)->Shutdown(base::Context());
  // The refused export never reached the handler, so the two requests are the trusted export and
  // the one flushed by Init's shutdown, the latter at index 1.
  auto requests = collector.WaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].resource_spans(0).scope_spans(0).spans(0).name(), "over tls");
}

TEST_F(TelemetryTest, UnusableCAFilesFailInit) {
  transport::testing::PKI pki;
  const std::string missing = pki.File("missing.pem");
  const std::string junk = pki.not_pem;
  struct Case {
    std::string file;
    std::string error;
  };
  // Init prefixes BuildOTLPTLSConfig's errors with "telemetry: build OTLP TLS config: "; a missing
  // file carries the file read's own "open <path>: ..." cause.
  const Case cases[] = {
      {missing, "telemetry: build OTLP TLS config: read CA bundle \"" + missing + "\": open " + missing +
                    ": no such file or directory"},
      {junk, "telemetry: build OTLP TLS config: CA bundle \"" + junk + "\" contains no valid certificates"},
  };
  for (const Case& c : cases) {
    auto provider = Init({.otlp_endpoint = "127.0.0.1:4317", .otlp_ca_file = c.file}, Env());
    ASSERT_FALSE(provider.ok());
    EXPECT_EQ(provider.error().message(), c.error);
  }
  // A failed Init leaves the debug logger from SetUp installed.
  EXPECT_EQ(base::DefaultLogger().Enabled(base::LogLevel::kDebug), true) << "the earlier logger stays";
}

}  // namespace
}  // namespace orvel::telemetry
