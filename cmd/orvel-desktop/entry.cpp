/*
 * Builds the winservice description of the daemon; on_return turns the daemon's final status into
 * the service's exit code, logging failures.
 */
#include "cmd/orvel-desktop/entry.h"

namespace orvel::desktop {

winservice::Program DesktopProgram() {
  return {.name = "orvel-desktop",
          .service = "OrvelPellaris",
          .on_return = [](const base::Status& result, const base::Logger& log) -> uint32_t {
            if (result.ok()) return 0;
            log.Error("orvel-desktop: daemon exited under SCM", {{"error", result.error()}});
            return 1;
          }};
}

}  // namespace orvel::desktop
