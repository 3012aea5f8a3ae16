// Metrics: named meters that create instruments, each measurement carrying
// a set of attributes.
//
//   auto meter = provider.meter_provider()->GetMeter("tarnix/pellaris/sensor");
//   auto events = meter->CreateInt64Counter("tarnix.sensor.events.total", {.description = "..."});
//   if (events.ok()) (*events)->Add(1, {{"kind", "exec"}, {"classification", "agent"}});
//
// Instrument names start with a letter and hold letters, digits and
// "_./-", at most 255 characters; asking again for a name a meter already
// has gives the same instrument. Instruments are safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/telemetry/attributes.h"

namespace orvel::telemetry {

struct InstrumentOptions {
  std::string description;
  std::string unit;  // as "us", "ms", "By"; empty for a plain number
};

// Adds only: negative amounts are ignored.
class Int64Counter {
 public:
  virtual ~Int64Counter() = default;
  virtual void Add(int64_t amount, const Attributes& attributes = {}) = 0;
};

class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(double value, const Attributes& attributes = {}) = 0;
};

// What an observable gauge's callback reports at each collection.
class Int64Observer {
 public:
  virtual ~Int64Observer() = default;
  virtual void Observe(int64_t value, const Attributes& attributes = {}) = 0;
};
using Int64Callback = std::function<void(Int64Observer&)>;

// An integer gauge whose values its callback reports when metrics are
// collected; without a callback it reports nothing.
class Int64ObservableGauge {
 public:
  virtual ~Int64ObservableGauge() = default;
};

class Meter {
 public:
  virtual ~Meter() = default;
  // Errors read "telemetry: instrument <name>: <what is wrong>".
  virtual base::Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view name,
                                                                         const InstrumentOptions& options = {}) = 0;
  virtual base::Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(
      std::string_view name, const InstrumentOptions& options = {}) = 0;
  virtual base::Result<std::shared_ptr<Int64ObservableGauge>> CreateInt64ObservableGauge(
      std::string_view name, const InstrumentOptions& options = {}, Int64Callback callback = nullptr) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  // The meter of that name (its instrumentation scope); the same meter for
  // the same name and version.
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = "") = 0;
};

// A provider whose instruments accept every measurement and keep none: for
// code that runs without telemetry.
std::shared_ptr<MeterProvider> NoopMeterProvider();

}  // namespace orvel::telemetry
