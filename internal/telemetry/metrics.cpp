/*
 * Implements NoopMeterProvider: a provider that holds one meter and hands it out for every name
 * and version. The meter's creation methods always succeed, each returning a new instrument that
 * ignores its measurements. The gauge's callback is dropped unused, so it is never called.
 */
#include "internal/telemetry/metrics.h"

namespace orvel::telemetry {
namespace {

class NoopCounter final : public Int64Counter {
 public:
  void Add(int64_t, const Attributes&) override {}
};

class NoopHistogram final : public Float64Histogram {
 public:
  void Record(double, const Attributes&) override {}
};

class NoopGauge final : public Int64ObservableGauge {};

class NoopMeter final : public Meter {
 public:
  base::Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view, const InstrumentOptions&) override {
    // Converting explicitly to the interface pointer lets the Result be built from the type the
    // method returns.
    return std::shared_ptr<Int64Counter>(std::make_shared<NoopCounter>());
  }
  base::Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(std::string_view,
                                                                         const InstrumentOptions&) override {
    return std::shared_ptr<Float64Histogram>(std::make_shared<NoopHistogram>());
  }
  base::Result<std::shared_ptr<Int64ObservableGauge>> CreateInt64ObservableGauge(std::string_view,
                                                                                 const InstrumentOptions&,
                                                                                 Int64Callback) override {
    return std::shared_ptr<Int64ObservableGauge>(std::make_shared<NoopGauge>());
  }
};

class NoopProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view, std::string_view) override { return meter_; }

 private:
  // This meter is made once per provider, so every GetMeter call on the provider returns the same
  // object.
  const std::shared_ptr<Meter> meter_ = std::make_shared<NoopMeter>();
};

}  // namespace

std::shared_ptr<MeterProvider> NoopMeterProvider() { return std::make_shared<NoopProvider>(); }

}  // namespace orvel::telemetry
