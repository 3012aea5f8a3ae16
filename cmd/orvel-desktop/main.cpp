// orvel-desktop: the daemon's process entry.
#include <absl/synchronization/mutex.h>
#include <sys/stat.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/orvel-desktop/daemon.h"
#include "cmd/orvel-desktop/entry.h"
#include "cmd/orvel-desktop/flags.h"
#include "internal/base/default_logger.h"
#include "internal/base/flags.h"

int main(int argc, char** argv) {
  using namespace orvel;
  // Whatever the daemon makes (its folder, the database and the files
  // beside it, the service log) is its user's alone, whatever umask it was
  // started with.
  ::umask(077);
  // A buffer of a megabyte or more (only an outsized message makes one) is
  // a mapping of its own, given back to the system when freed. Otherwise
  // the allocator raises this threshold after the first such buffer and
  // keeps the later ones in its heaps, so that a flood of large messages,
  // refused as they are, would leave the daemon's memory high for good.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // gRPC's locks are abseil's, and an abseil built without NDEBUG (as
  // Debian's is) records, at every lock taken, the order of the locks held
  // and a stack trace, to abort the process on a cycle: a debugging aid its
  // release builds leave off, and about a quarter of the CPU gRPC takes to
  // end thousands of connections when the daemon stops.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // One logger for every line: standard error, which is the service log
  // once service mode has redirected it.
  const base::Logger log = base::DefaultLogger();

  desktop::DaemonOpts opts;
  base::FlagSet flags(argc > 0 ? argv[0] : "orvel-desktop");
  desktop::AddFlags(flags, opts);
  if (auto code = flags.ParseOrExitCode(args)) return *code;
  // A command line the daemon cannot take ends here, as a bad flag does,
  // before anything is made: one line, status 2.
  if (auto st = desktop::CheckFlags(opts, flags.Args()); !st.ok()) {
    log.Error("orvel-desktop: flag parse", {{"error", st.error()}});
    return 2;
  }
  if (opts.db_path.empty()) opts.db_path = desktop::DefaultDBPath();
  const desktop::DaemonDeps deps{.logger = log};
  auto status = winservice::RunProgram(
      desktop::DesktopProgram(), [&](const base::Context& ctx) { return desktop::RunDaemon(ctx, opts, deps); }, log);
  if (!status.ok()) {
    log.Error("orvel-desktop: fatal", {{"error", status.error()}});
    return 1;
  }
  return *status;
}
