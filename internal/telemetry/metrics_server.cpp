/*
 * Serves a PrometheusMeterProvider's exposition over HTTP. Start builds an Impl that holds the
 * provider, a registry of the handler's own metrics and the server, and points the server's
 * handler at that Impl. It then listens and starts, and only on success does the Impl move into
 * the returned MetricsServer. Every request goes through Impl::Serve.
 */
#include "internal/telemetry/metrics_server.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "internal/httpserver/server.h"

namespace orvel::telemetry {

struct MetricsServer::Impl {
  std::shared_ptr<PrometheusMeterProvider> meters;
  // The handler's own metrics, shown with the others.
  prometheus::Registry handler_metrics;
  // Members are initialised in declaration order: handler_metrics must exist before these families
  // register in it, and requests must exist before served is added to it.
  prometheus::Family<prometheus::Counter>& requests = prometheus::BuildCounter()
                                                          .Name("promhttp_metric_handler_requests_total")
                                                          .Help("Total number of scrapes by HTTP status code.")
                                                          .Register(handler_metrics);
  prometheus::Gauge& in_flight = prometheus::BuildGauge()
                                     .Name("promhttp_metric_handler_requests_in_flight")
                                     .Help("Current number of scrapes being served.")
                                     .Register(handler_metrics)
                                     .Add({});
  prometheus::Counter& served = requests.Add({{"code", "200"}});
  std::unique_ptr<httpserver::Server> server;

  void Serve(httpserver::Request& req, httpserver::Response& res) {
    // Only the exact path matches, so "/metrics/" also gets 404; those answers count in neither
    // handler metric.
    if (req.path != "/metrics") {
      httpserver::WriteTextError(res, 404, "404 page not found");
      return;
    }
    in_flight.Increment();
    res.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    // The exposition is taken while the gauge is raised and before served grows, so a scrape sees
    // itself in flight but not yet counted: the first one shows in_flight 1 and requests_total 0.
    res.body = meters->Expose({&handler_metrics});
    in_flight.Decrement();
    served.Increment();
  }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() = default;

base::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view addr,
                                                                  std::shared_ptr<PrometheusMeterProvider> meters) {
  auto impl = std::make_unique<Impl>();
  impl->meters = std::move(meters);
  // Only the request headers have a time-out; a connection that sends
  // nothing at all waits as long as a request's headers may take.
  httpserver::Options options;
  options.read_header_timeout = std::chrono::seconds(5);
  options.idle_timeout = options.read_header_timeout;
  options.read_timeout = base::Duration(0);
  options.write_timeout = base::Duration(0);
  options.io_threads = 1;
  // The handler keeps a plain pointer; it stays valid because moving the unique_ptr later does not
  // move the Impl, and the server that calls it is destroyed together with that Impl.
  Impl* raw = impl.get();
  impl->server = std::make_unique<httpserver::Server>(
      [raw](httpserver::Request& req, httpserver::Response& res) { raw->Serve(req, res); }, options);
  // On failure, impl and its server are destroyed here, and the error carries the cause from
  // Listen or Start.
  if (auto st = impl->server->Listen(addr); !st.ok()) return st.error();
  if (auto st = impl->server->Start(); !st.ok()) return st.error();
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

std::string MetricsServer::Addr() const { return impl_->server->Addr(); }

// Shutdown's status is discarded, so the caller gets no error back.
void MetricsServer::Shutdown(base::Duration grace) { (void)impl_->server->Shutdown(grace); }

}  // namespace orvel::telemetry
