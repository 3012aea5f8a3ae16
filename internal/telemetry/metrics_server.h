// The HTTP server of "/metrics": GET "/metrics" answers every metric of
// the meter provider in the Prometheus text format, with the handler's own
// counters (promhttp_metric_handler_requests_total by status code and
// promhttp_metric_handler_requests_in_flight); any other path answers 404.
// A client that has not sent its request headers within 5 s is cut off.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/telemetry/prometheus.h"

namespace orvel::telemetry {

class MetricsServer {
 public:
  // Listens on `addr` ("host:port"; port 0 takes a free one) and serves.
  // Fails with "listen <addr>: <cause>".
  static base::Result<std::unique_ptr<MetricsServer>> Start(std::string_view addr,
                                                            std::shared_ptr<PrometheusMeterProvider> meters);
  ~MetricsServer();

  // The bound address ("127.0.0.1:43123").
  std::string Addr() const;
  // Stops listening and lets active scrapes finish within `grace`.
  void Shutdown(base::Duration grace);

  struct Impl;

 private:
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::telemetry
