// The OTLP/gRPC trace exporter: sends batches of spans to a collector's
// trace service (opentelemetry.proto.collector.trace.v1.TraceService/Export)
// over plaintext or TLS. The connection is made when spans are first sent,
// so a collector that is down fails exports, never the exporter's creation.
//
// Settings left to the standard OpenTelemetry variables (the traces-specific
// one wins over the general one):
//   OTEL_EXPORTER_OTLP_[TRACES_]HEADERS      key=value,... sent as metadata
//   OTEL_EXPORTER_OTLP_[TRACES_]TIMEOUT      per-attempt time-out in ms (10000)
//   OTEL_EXPORTER_OTLP_[TRACES_]COMPRESSION  "gzip" or "none"
// A failed attempt with a status that may pass (unavailable, deadline
// exceeded, aborted, ...) is retried after 5 s, doubling up to 30 s, for at
// most one minute, and never past the export's context.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/base/env.h"
#include "internal/base/result.h"
#include "internal/telemetry/resource.h"
#include "internal/telemetry/trace.h"

namespace orvel::telemetry {

// TLS client settings for the collector: the collector's certificate is
// verified against the system trust store and, when `ca_file` is given, the
// PEM certificates it holds (gRPC accepts TLS 1.2 or later and sends no
// client certificate). Errors: "read CA bundle \"<path>\": <cause>" and
// "CA bundle \"<path>\" contains no valid certificates".
base::Result<grpc::SslCredentialsOptions> BuildOTLPTLSConfig(const std::string& ca_file);

struct OTLPOptions {
  std::string endpoint;  // host:port, without scheme
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  Resource resource;
  std::vector<std::pair<std::string, std::string>> headers;
  base::Duration timeout = std::chrono::seconds(10);
  bool gzip = false;
  base::Duration initial_backoff = std::chrono::seconds(5);
  base::Duration max_backoff = std::chrono::seconds(30);
  base::Duration max_elapsed = std::chrono::minutes(1);
};

// Applies the exporter's environment variables to `options`. Returns the
// names of the variables whose values were malformed and left out (their
// values are never repeated: headers may hold credentials).
std::vector<std::string> ApplyExporterEnv(const base::EnvLookup& env, OTLPOptions& options);

class OTLPExporter final : public SpanExporter {
 public:
  explicit OTLPExporter(OTLPOptions options);
  ~OTLPExporter() override;

  // Errors read "telemetry: OTLP export: rpc error: code = <name> desc =
  // <message>", or are the context's error when it ended first.
  base::Status Export(const base::Context& ctx, const std::vector<SpanData>& spans) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::telemetry
