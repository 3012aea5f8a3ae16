/*
 * Keeps the process-wide logger in a function-local static guarded by a mutex. DefaultLogger hands
 * out copies, so a later replacement does not change loggers already taken. FollowingSink instead
 * looks the current logger up again for every record it writes.
 */
#include "internal/base/default_logger.h"

#include <cstdio>
#include <mutex>

namespace orvel::base {
namespace {

struct Installed {
  std::mutex mu;
  Logger logger{std::make_shared<TextSink>(stderr), LogLevel::kInfo};
};

Installed& Current() {
  // The language guarantees that this object is built exactly once, on first use, even when
  // several threads call at the same time.
  static Installed installed;
  return installed;
}

// Every record to the process-wide logger of the moment.
class FollowingSink final : public LogSink {
 public:
  // The lookup happens on every write, so a logger installed later takes effect here at once.
  void Write(const LogRecord& record) override { DefaultLogger().Write(record); }
};

}  // namespace

Logger FollowingDefaultLogger() { return Logger(std::make_shared<FollowingSink>(), LogLevel::kDebug); }

Logger DefaultLogger() {
  Installed& cur = Current();
  std::lock_guard lock(cur.mu);
  return cur.logger;
}

void SetDefaultLogger(Logger logger) {
  Installed& cur = Current();
  std::lock_guard lock(cur.mu);
  cur.logger = std::move(logger);
}

}  // namespace orvel::base
