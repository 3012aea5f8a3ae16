// The event source of the sensing pipeline.
//
// A source delivers raw endpoint events (process starts and exits, TCP
// connections, TLS reads and writes) on a queue it owns; the pipeline is
// that queue's only reader. This platform has no kernel tracing, so
// NewManager always gives the stub, which answers "not supported" and never
// produces an event:
//
//   auto source = sensor::NewManager({.enabled = cfg.ebpf.enabled}, log);
//   if (!source->IsSupported()) ...  // the pipeline stays inactive
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/base/result.h"
#include "internal/sensor/event.h"

namespace orvel::sensor {

using EventQueue = base::BoundedQueue<Event>;

// Settings of the event source; the stub reads only `enabled`.
struct ManagerConfig {
  bool enabled = false;
  std::string programs_dir;
  bool attach_kprobes = false;
  bool attach_uprobes = false;
  int64_t event_buffer_size = 0;
  std::string tenant_id;
  std::string agent_id;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The queue the source delivers on; null when it has none. Closed by Stop.
  virtual EventQueue* Events() = 0;
  virtual bool IsSupported() const = 0;
  // Begins producing; an error when the source cannot.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Ends production and closes the queue. Called at most once.
  virtual base::Status Stop() = 0;
};

// The source of a platform without kernel tracing: never produces an event.
class StubManager final : public Manager {
 public:
  explicit StubManager(base::Logger logger) : logger_(std::move(logger)) {}

  EventQueue* Events() override { return &events_; }
  bool IsSupported() const override { return false; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop() override;

 private:
  const base::Logger logger_;
  EventQueue events_{1};  // nothing is ever queued on it
};

std::unique_ptr<StubManager> NewStubManager(base::Logger logger);

// The source for these settings: always the stub here. Logs at info why
// ("sensor: eBPF disabled by config, using stub", or "sensor: eBPF not
// supported on this platform, using stub" with `os` when it was enabled).
std::unique_ptr<Manager> NewManager(const ManagerConfig& settings, const base::Logger& logger);

}  // namespace orvel::sensor
