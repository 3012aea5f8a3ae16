// The agent's telemetry, set up in one call: log lines on standard output
// (JSON or text, at the configured level) through the process-wide logger,
// traces exported over OTLP/gRPC when a collector is configured, and
// metrics in the Prometheus text format at "/metrics" when an address is.
//
//   auto provider = telemetry::Init(config);         // once, after the configuration is read
//   if (!provider.ok()) log.Warn("pellaris: telemetry init failed (continuing)", {{"error", provider.error()}});
//   std::shared_ptr<telemetry::MeterProvider> meters =
//       provider.ok() ? (*provider)->meter_provider() : telemetry::NoopMeterProvider();
//   ...
//   if (provider.ok()) (*provider)->Shutdown(base::Context());  // last, after everything else closed
//
// When Init fails, nothing it made is left running and the process-wide
// logger is the one from before (plain lines).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/result.h"
#include "internal/telemetry/batch.h"
#include "internal/telemetry/metrics.h"
#include "internal/telemetry/prometheus.h"
#include "internal/telemetry/trace.h"

namespace orvel::telemetry {

struct Config {
  std::string service_name;     // resource attribute service.name
  std::string service_version;  // resource attribute service.version
  std::string otlp_endpoint;    // collector's gRPC host:port; empty: no trace export
  std::string prometheus_addr;  // listen address of "/metrics"; empty: no metrics server
  std::string log_level;        // "debug", "info", "warn", "error" (any case); else info
  std::string log_format;       // "text" (any case); else JSON
  bool otlp_insecure = false;   // plaintext to the collector instead of TLS
  std::string otlp_ca_file;     // PEM CAs trusted besides the system's; empty: the system's alone
};

// What the process around Init provides; tests replace it.
struct InitOptions {
  base::EnvLookup env = base::ProcessEnv();  // the standard OpenTelemetry variables
  std::FILE* out = stdout;                   // where log lines go
  BatchOptions batch;                        // span batching
};

class MetricsServer;

class Provider {
 public:
  ~Provider();  // shuts down when Shutdown was not called
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  const TracerProvider& tracer_provider() const { return *tracer_provider_; }
  // The meters whose instruments "/metrics" shows.
  std::shared_ptr<MeterProvider> meter_provider() const { return meter_provider_; }
  // The metrics server's bound address ("127.0.0.1:9464"); empty when none
  // is serving.
  std::string metrics_addr() const;

  // Flushes queued spans and stops the exporter, then stops the metrics
  // server (active scrapes may finish), all within 5 s or until `ctx` ends.
  // Later calls do nothing.
  void Shutdown(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<Provider>> Init(const Config&, const InitOptions&);
  Provider() = default;

  std::unique_ptr<TracerProvider> tracer_provider_;
  std::shared_ptr<PrometheusMeterProvider> meter_provider_;
  std::unique_ptr<MetricsServer> metrics_server_;
  bool shut_down_ = false;
};

// Sets up the three channels and installs the logger process-wide. Errors:
// "telemetry: build OTLP TLS config: <cause>" (a CA file that cannot be read
// or holds no certificate). A collector that cannot be reached or a metrics
// address that cannot be listened on does not fail Init: the first fails
// exports later, the second is logged as "telemetry: metrics server failed".
base::Result<std::unique_ptr<Provider>> Init(const Config& config, const InitOptions& options = {});

}  // namespace orvel::telemetry
