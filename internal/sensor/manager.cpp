/*
 * Supplies the only event source built here: a stub that reports itself unsupported, logs at debug
 * on Start and closes its queue on Stop. NewManager logs at info why the stub was chosen and adds
 * the platform name only when tracing was enabled.
 */
#include "internal/sensor/manager.h"

namespace orvel::sensor {

namespace {

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kOS = "linux";
#endif

}  // namespace

base::Status StubManager::Start(const base::Context&) {
  logger_.Debug("sensor: stub manager started (no eBPF events will be generated)");
  return {};
}

base::Status StubManager::Stop() {
  // Closing lets a reader blocked on the queue return empty.
  events_.Close();
  return {};
}

std::unique_ptr<StubManager> NewStubManager(base::Logger logger) {
  return std::make_unique<StubManager>(std::move(logger));
}

std::unique_ptr<Manager> NewManager(const ManagerConfig& settings, const base::Logger& logger) {
  if (settings.enabled) {
    logger.Info("sensor: eBPF not supported on this platform, using stub", {{"os", kOS}});
  } else {
    logger.Info("sensor: eBPF disabled by config, using stub");
  }
  return NewStubManager(logger);
}

}  // namespace orvel::sensor
