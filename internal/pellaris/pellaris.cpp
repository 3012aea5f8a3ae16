#include "internal/pellaris/pellaris.h"

#include <system_error>
#include <thread>

#include "internal/base/ticker.h"

namespace orvel::pellaris {

base::Status Pellaris::Run(const base::Context& ctx) {
  logger_.Info("pellaris: starting endpoint agent");
  const auto& paths = cfg_.discovery.config_paths;
  if (auto st = inventory_.Discover(ctx, paths); !st.ok()) {
    logger_.Warn("pellaris: initial discovery error", {{"error", st.error()}});
  }
  logger_.Info("pellaris: initial discovery complete", {{"agents", inventory_.Count()}});

  const base::Duration period =
      cfg_.discovery.scan_interval > base::Duration::zero() ? cfg_.discovery.scan_interval : kDefaultScanInterval;
  auto rescan = [&] {
    base::RunEvery(ctx, period, [&] {
      if (auto st = inventory_.Discover(ctx, paths); !st.ok()) {
        logger_.Warn("pellaris: periodic discovery error", {{"error", st.error()}});
      } else {
        logger_.Debug("pellaris: periodic scan complete", {{"agents", inventory_.Count()}});
      }
    });
  };
  try {
    std::jthread task(rescan);
    ctx.Wait();
  } catch (const std::system_error& e) {
    // No thread for the rescans: the first pass stays what the agent knows.
    logger_.Error("pellaris: rescan task not started", {{"error", e.what()}});
    ctx.Wait();
  }
  logger_.Info("pellaris: shutting down");
  return {};
}

}  // namespace orvel::pellaris
