/*
 * Serves metric instruments from a prometheus-cpp registry. The provider's State is shared by
 * every meter: GetMeter caches meters per scope name and version, and each meter's Create
 * validates the instrument name, maps it to a Prometheus name and, under the state lock, checks
 * that name's kind across all meters before registering a counter or histogram family once.
 * Observable gauges are kept in State and their callbacks run only at Expose, which merges
 * registry families, gauges, extra collectables and process metrics into one family per name,
 * sorted, in text format. Create takes the meter's lock before the state's.
 */
#include "internal/telemetry/prometheus.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/telemetry/process_metrics.h"

namespace orvel::telemetry {
namespace {

bool ValidNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ValidNameChar(char c) { return ValidNameStart(c) || (c >= '0' && c <= '9'); }

// Replaces each byte that is not a letter, digit or '_' (or ':' when allowed) with '_', keeping
// the length; a multi-byte UTF-8 character becomes several underscores.
std::string Sanitize(std::string_view name, bool allow_colon) {
  std::string out(name);
  for (char& c : out) {
    if (!ValidNameChar(c) && !(allow_colon && c == ':')) c = '_';
  }
  return out;
}

// Exact, case-sensitive lookup of the unit code; an unknown or empty unit gives an empty suffix,
// so the name gets none.
std::string_view UnitSuffix(std::string_view unit) {
  static const std::map<std::string_view, std::string_view> kSuffixes = {
      {"d", "_days"},          {"h", "_hours"},         {"min", "_minutes"},    {"s", "_seconds"},
      {"ms", "_milliseconds"}, {"us", "_microseconds"}, {"ns", "_nanoseconds"}, {"By", "_bytes"},
      {"KiBy", "_kibibytes"},  {"MiBy", "_mebibytes"},  {"GiBy", "_gibibytes"}, {"TiBy", "_tibibytes"},
      {"KBy", "_kilobytes"},   {"MBy", "_megabytes"},   {"GBy", "_gigabytes"},  {"TBy", "_terabytes"},
      {"m", "_meters"},        {"V", "_volts"},         {"A", "_amperes"},      {"J", "_joules"},
      {"W", "_watts"},         {"g", "_grams"},         {"Cel", "_celsius"},    {"Hz", "_hertz"},
      {"1", "_ratio"},         {"%", "_percent"},
  };
  auto it = kSuffixes.find(unit);
  return it == kSuffixes.end() ? std::string_view() : it->second;
}

// Names must start with a letter, be at most 255 bytes, and use only letters, digits, '_', '.',
// '/' or '-'.
bool ValidInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return ValidNameChar(c) || c == '.' || c == '/' || c == '-'; });
}

const prometheus::Histogram::BucketBoundaries& DefaultBoundaries() {
  static const prometheus::Histogram::BucketBoundaries kBounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                                                  500, 750, 1000, 2500, 5000, 7500, 10000};
  return kBounds;
}

prometheus::Labels LabelsOf(const prometheus::Labels& scope, const Attributes& attributes) {
  prometheus::Labels labels;
  // Keys that become equal keep every value, in the order of their keys.
  std::vector<const Attribute*> sorted;
  for (const Attribute& a : attributes) sorted.push_back(&a);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Attribute* a, const Attribute* b) { return a->key < b->key; });
  for (const Attribute* a : sorted) {
    auto [it, added] = labels.emplace(PrometheusLabel(a->key), a->Text());
    if (!added) it->second += ";" + a->Text();
  }
  for (const auto& [k, v] : scope) labels[k] = v;
  return labels;
}

// The metrics of one family by label set, found without the family's
// allocation on every measurement.
template <typename T>
class Series {
 public:
  explicit Series(prometheus::Family<T>& family) : family_(family) {}

  template <typename... Args>
  T* Get(const prometheus::Labels& labels, Args&&... args) {
    std::lock_guard lock(mu_);
    auto it = metrics_.find(labels);
    if (it != metrics_.end()) return it->second;
    // family_.Add may throw; the caller then gets null and drops that one measurement.
    try {
      T* metric = &family_.Add(labels, std::forward<Args>(args)...);
      metrics_.emplace(labels, metric);
      return metric;
    } catch (...) {
      return nullptr;  // labels are made valid before; nothing else throws
    }
  }

 private:
  prometheus::Family<T>& family_;
  std::mutex mu_;
  std::map<prometheus::Labels, T*> metrics_;
};

class CounterImpl final : public Int64Counter {
 public:
  CounterImpl(prometheus::Family<prometheus::Counter>& family, prometheus::Labels scope)
      : series_(family), scope_(std::move(scope)) {}
  void Add(int64_t amount, const Attributes& attributes) override {
    // Prometheus counters only rise, so a negative amount is ignored.
    if (amount < 0) return;
    if (auto* c = series_.Get(LabelsOf(scope_, attributes))) c->Increment(static_cast<double>(amount));
  }

 private:
  Series<prometheus::Counter> series_;
  const prometheus::Labels scope_;
};

class HistogramImpl final : public Float64Histogram {
 public:
  HistogramImpl(prometheus::Family<prometheus::Histogram>& family, prometheus::Labels scope)
      : series_(family), scope_(std::move(scope)) {}
  void Record(double value, const Attributes& attributes) override {
    if (auto* h = series_.Get(LabelsOf(scope_, attributes), DefaultBoundaries())) h->Observe(value);
  }

 private:
  Series<prometheus::Histogram> series_;
  const prometheus::Labels scope_;
};

class GaugeImpl final : public Int64ObservableGauge {
 public:
  GaugeImpl(std::string name, std::string help, prometheus::Labels scope, Int64Callback callback)
      : name_(std::move(name)), help_(std::move(help)), scope_(std::move(scope)), callback_(std::move(callback)) {}

  // The family of this gauge's observations; none when it observed nothing.
  std::optional<prometheus::MetricFamily> Collect() const {
    if (!callback_) return std::nullopt;
    struct Observer final : Int64Observer {
      const prometheus::Labels* scope;
      std::vector<prometheus::ClientMetric> metrics;
      void Observe(int64_t value, const Attributes& attributes) override {
        prometheus::ClientMetric m;
        for (const auto& [k, v] : LabelsOf(*scope, attributes)) m.label.push_back({k, v});
        m.gauge.value = static_cast<double>(value);
        metrics.push_back(std::move(m));
      }
    } observer;
    observer.scope = &scope_;
    try {
      callback_(observer);
    } catch (...) {
      return std::nullopt;
    }
    if (observer.metrics.empty()) return std::nullopt;
    return prometheus::MetricFamily{name_, help_, prometheus::MetricType::Gauge, std::move(observer.metrics)};
  }

 private:
  const std::string name_;
  const std::string help_;
  const prometheus::Labels scope_;
  const Int64Callback callback_;
};

enum class Kind { kCounter, kHistogram, kGauge };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kCounter: return "counter";
    case Kind::kHistogram: return "histogram";
    case Kind::kGauge: return "observable gauge";
  }
  return "instrument";
}

}  // namespace

// Held by the provider and by every meter, so the registry and gauges stay alive while any meter
// is in use.
struct PrometheusMeterProvider::State {
  prometheus::Registry registry;
  ProcessCollector process;

  std::mutex mu;
  // Prometheus name to the kind that holds it and its family.
  struct Family {
    Kind kind;
    prometheus::Collectable* family;  // owned by the registry; null for gauges
  };
  std::map<std::string, Family> families;
  // Gauges are never removed; each one's callback runs at every Expose for the provider's life.
  std::vector<std::shared_ptr<GaugeImpl>> gauges;
  // Weak: a meter holds the state, so the state must not hold the meter.
  std::map<std::pair<std::string, std::string>, std::weak_ptr<Meter>> meters;
};

namespace {

// Instruments are keyed by their name as given, per meter; the scope labels otel_scope_name and
// otel_scope_version are added to every series.
class MeterImpl final : public Meter {
 public:
  MeterImpl(std::shared_ptr<PrometheusMeterProvider::State> state, std::string name, std::string version)
      : state_(std::move(state)),
        scope_{{"otel_scope_name", std::move(name)}, {"otel_scope_version", std::move(version)}} {}

  base::Result<std::shared_ptr<Int64Counter>> CreateInt64Counter(std::string_view name,
                                                                 const InstrumentOptions& options) override {
    return Create<Int64Counter>(name, options, Kind::kCounter, nullptr);
  }
  base::Result<std::shared_ptr<Float64Histogram>> CreateFloat64Histogram(std::string_view name,
                                                                         const InstrumentOptions& options) override {
    return Create<Float64Histogram>(name, options, Kind::kHistogram, nullptr);
  }
  base::Result<std::shared_ptr<Int64ObservableGauge>> CreateInt64ObservableGauge(std::string_view name,
                                                                                 const InstrumentOptions& options,
                                                                                 Int64Callback callback) override {
    return Create<Int64ObservableGauge>(name, options, Kind::kGauge, std::move(callback));
  }

 private:
  // Repeating a name with the same kind returns the stored instance and ignores the new options.
  // Different names can map to one Prometheus name (counters "req.count" and "req_count" both give
  // req_count_total), in which case they share the family; observable gauges of one name across
  // meters stay separate and are merged at Expose.
  template <typename I>
  base::Result<std::shared_ptr<I>> Create(std::string_view name, const InstrumentOptions& options, Kind kind,
                                          Int64Callback callback) {
    const std::string prefix = "telemetry: instrument " + std::string(name);
    if (!ValidInstrumentName(name)) return base::Error::New(prefix + ": invalid name");
    std::lock_guard lock(mu_);
    if (auto it = instruments_.find(std::string(name)); it != instruments_.end()) {
      if (it->second.kind != kind) {
        return base::Error::New(prefix + ": already a " + KindName(it->second.kind) + " of this meter");
      }
      return std::static_pointer_cast<I>(it->second.instrument);
    }
    const std::string prom = PrometheusName(name, options.unit, kind == Kind::kCounter);
    std::lock_guard state_lock(state_->mu);
    auto fam = state_->families.find(prom);
    if (fam != state_->families.end() && fam->second.kind != kind) {
      return base::Error::New(prefix + ": " + prom + " is already a " + KindName(fam->second.kind));
    }
    std::shared_ptr<void> made;
    // prometheus-cpp throws from Register when it rejects a name; the message is returned as the
    // error and nothing is cached, so a later call tries again.
    try {
      switch (kind) {
        case Kind::kCounter:
          made = std::make_shared<CounterImpl>(FamilyOf(kind, prom, options.description, prometheus::BuildCounter()),
                                               scope_);
          break;
        case Kind::kHistogram:
          made = std::make_shared<HistogramImpl>(
              FamilyOf(kind, prom, options.description, prometheus::BuildHistogram()), scope_);
          break;
        case Kind::kGauge: {
          auto gauge = std::make_shared<GaugeImpl>(prom, options.description, scope_, std::move(callback));
          state_->families[prom] = {kind, nullptr};
          state_->gauges.push_back(gauge);
          made = gauge;
          break;
        }
      }
    } catch (const std::exception& e) {
      return base::Error::New(prefix + ": " + e.what());
    }
    instruments_[std::string(name)] = {kind, made};
    return std::static_pointer_cast<I>(made);
  }

  // The registry's family named `prom`, registered with `builder` when it is
  // new. The caller holds the state's lock.
  template <typename T>
  prometheus::Family<T>& FamilyOf(Kind kind, const std::string& prom, const std::string& help,
                                  prometheus::detail::Builder<T> builder) {
    // The static_cast holds because Create has already rejected a different kind under this name,
    // and each kind maps to one family type.
    auto it = state_->families.find(prom);
    if (it != state_->families.end()) return *static_cast<prometheus::Family<T>*>(it->second.family);
    // Help text comes from the first registration only; later descriptions for the same name are
    // ignored.
    prometheus::Family<T>& family = builder.Name(prom).Help(help).Register(state_->registry);
    state_->families[prom] = {kind, &family};
    return family;
  }

  const std::shared_ptr<PrometheusMeterProvider::State> state_;
  const prometheus::Labels scope_;
  std::mutex mu_;
  struct Instrument {
    Kind kind;
    std::shared_ptr<void> instrument;
  };
  std::map<std::string, Instrument> instruments_;
};

}  // namespace

// Examples: "9lives" becomes "_9lives"; "latency" with unit "s" becomes "latency_seconds", while
// "x_seconds" keeps its name; counter "jobs" with unit "1" becomes "jobs_ratio_total".
std::string PrometheusName(std::string_view name, std::string_view unit, bool counter) {
  std::string out = Sanitize(name, /*allow_colon=*/true);
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
  const std::string_view suffix = UnitSuffix(unit);
  if (!suffix.empty() && !out.ends_with(suffix)) out += suffix;
  if (counter && !out.ends_with("_total")) out += "_total";
  return out;
}

// Examples: "" gives "key_empty", "1x" gives "key_1x", "_x" gives "key_x", so no label starts with
// a digit or underscore.
std::string PrometheusLabel(std::string_view key) {
  std::string out = Sanitize(key, /*allow_colon=*/false);
  if (out.empty()) return "key_empty";
  if (out[0] >= '0' && out[0] <= '9') return "key_" + out;
  if (out[0] == '_') return "key" + out;
  return out;
}

// Resource attributes become the labels of a single target_info gauge fixed at 1, with no scope
// labels.
PrometheusMeterProvider::PrometheusMeterProvider(const Resource& resource) : state_(std::make_shared<State>()) {
  prometheus::Labels target;
  for (const auto& [k, v] : LabelsOf({}, resource.attributes)) target[k] = v;
  auto& info = prometheus::BuildGauge().Name("target_info").Help("Target metadata").Register(state_->registry);
  info.Add(target).Set(1);
}

PrometheusMeterProvider::~PrometheusMeterProvider() = default;

// A meter is reused while anyone holds it; once all holders let go a fresh one is made with an
// empty instrument map, though its families stay registered. Map entries are never erased.
std::shared_ptr<Meter> PrometheusMeterProvider::GetMeter(std::string_view name, std::string_view version) {
  std::lock_guard lock(state_->mu);
  std::weak_ptr<Meter>& cached = state_->meters[{std::string(name), std::string(version)}];
  std::shared_ptr<Meter> meter = cached.lock();
  if (!meter) {
    meter = std::make_shared<MeterImpl>(state_, std::string(name), std::string(version));
    cached = meter;
  }
  return meter;
}

std::string PrometheusMeterProvider::Expose(const std::vector<const prometheus::Collectable*>& extra) const {
  std::vector<prometheus::MetricFamily> families = state_->registry.Collect();
  std::vector<std::shared_ptr<GaugeImpl>> gauges;
  {
    std::lock_guard lock(state_->mu);
    // Only a snapshot of the gauge list is taken under the lock.
    gauges = state_->gauges;
  }
  // Callbacks run without the lock: they may take their own.
  for (const auto& g : gauges) {
    if (auto family = g->Collect()) families.push_back(std::move(*family));
  }
  for (const prometheus::Collectable* c : extra) {
    auto more = c->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  auto process = state_->process.Collect();
  families.insert(families.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
  // Gauges of one name made by several meters are one family.
  std::map<std::string, prometheus::MetricFamily> by_name;
  // The first family of a name keeps its help and type; later ones of that name, from any source,
  // only add their samples. The map also orders the output by name.
  for (auto& f : families) {
    auto [it, added] = by_name.emplace(f.name, std::move(f));
    if (!added) {
      it->second.metric.insert(it->second.metric.end(), std::make_move_iterator(f.metric.begin()),
                               std::make_move_iterator(f.metric.end()));
    }
  }
  std::vector<prometheus::MetricFamily> sorted;
  sorted.reserve(by_name.size());
  for (auto& [name, f] : by_name) sorted.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(sorted);
}

}  // namespace orvel::telemetry
