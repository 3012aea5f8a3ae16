/*
 * Sets up the agent's telemetry. Init builds the resource, builds an OTLP span exporter with TLS
 * or plaintext credentials when an endpoint is set, and builds the tracer and Prometheus meter
 * providers; it then installs the logger and starts the metrics server. Provider::Shutdown stops
 * tracing before the metrics server under one bounded deadline, and it runs once, whether from an
 * explicit call or from the destructor.
 */
#include "internal/telemetry/telemetry.h"

#include <chrono>

#include "internal/base/default_logger.h"
#include "internal/telemetry/log_sink.h"
#include "internal/telemetry/metrics_server.h"
#include "internal/telemetry/otlp.h"

namespace orvel::telemetry {
namespace {

// Cap applied to the caller's context in Shutdown.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);

}  // namespace

Provider::~Provider() { Shutdown(base::Context()); }

std::string Provider::metrics_addr() const { return metrics_server_ ? metrics_server_->Addr() : std::string(); }

void Provider::Shutdown(const base::Context& ctx) {
  // After an explicit Shutdown, this makes the destructor's call return at once.
  if (shut_down_) return;
  shut_down_ = true;
  const base::Context bounded = base::Context::WithTimeout(ctx, kShutdownTimeout);
  if (tracer_provider_) tracer_provider_->Shutdown(bounded);
  if (metrics_server_) {
    // Remaining time, clamped at zero: a deadline already past gives the server no grace. It also
    // stays zero if the bounded context reports no deadline.
    auto left = std::chrono::nanoseconds(0);
    if (auto deadline = bounded.Deadline()) {
      left = std::max(
          left, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now()));
    }
    metrics_server_->Shutdown(left);
  }
  // Releases the timeout context once both shutdowns have returned.
  bounded.Cancel();
}

base::Result<std::unique_ptr<Provider>> Init(const Config& config, const InitOptions& options) {
  int skipped = 0;
  Resource resource = MakeResource(
      options.env, {{"service.name", config.service_name}, {"service.version", config.service_version}}, &skipped);
  if (skipped > 0) {
    base::DefaultLogger().Warn("telemetry: OTEL_RESOURCE_ATTRIBUTES entries that are not key=value were ignored",
                               {{"count", skipped}});
  }

  // Built with new because the constructor is private and only Init is a friend, so make_unique
  // could not reach it.
  std::unique_ptr<Provider> provider(new Provider());
  std::shared_ptr<BatchSpanProcessor> processor;
  if (!config.otlp_endpoint.empty()) {
    OTLPOptions exporter;
    exporter.endpoint = config.otlp_endpoint;
    exporter.resource = resource;
    if (config.otlp_insecure) {
      // Written through the logger that is in place before Init's own.
      base::DefaultLogger().Warn("telemetry: OTLP exporter running without TLS — OTLP_INSECURE is enabled",
                                 {{"endpoint", config.otlp_endpoint}});
      exporter.credentials = grpc::InsecureChannelCredentials();
    } else {
      auto tls = BuildOTLPTLSConfig(config.otlp_ca_file);
      if (!tls.ok()) return base::Error::Wrap(tls.error(), "telemetry: build OTLP TLS config");
      exporter.credentials = grpc::SslCredentials(*tls);
    }
    for (const std::string& variable : ApplyExporterEnv(options.env, exporter)) {
      base::DefaultLogger().Warn("telemetry: malformed exporter setting ignored", {{"variable", variable}});
    }
    processor =
        std::make_shared<BatchSpanProcessor>(std::make_unique<OTLPExporter>(std::move(exporter)), options.batch);
  }
  // The processor is null when no endpoint is set, so spans get identifiers but are not recorded.
  provider->tracer_provider_ = std::make_unique<TracerProvider>(resource, std::move(processor));
  provider->meter_provider_ = std::make_shared<PrometheusMeterProvider>(resource);

  InitLogger(config.log_level, config.log_format, options.out);

  // Started after the logger, so that a failure is logged in the new form.
  if (!config.prometheus_addr.empty()) {
    // A listen failure only logs a warning. The provider is still returned, and its metrics_addr
    // is then empty.
    auto server = MetricsServer::Start(config.prometheus_addr, provider->meter_provider_);
    if (server.ok()) {
      provider->metrics_server_ = std::move(*server);
    } else {
      base::DefaultLogger().Warn("telemetry: metrics server failed",
                                 {{"addr", config.prometheus_addr}, {"error", server.error()}});
    }
  }
  return provider;
}

}  // namespace orvel::telemetry
