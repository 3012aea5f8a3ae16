// Test support for code that must cope with the system refusing a thread.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace orvel::base::testing {

// From here on no new thread or process can start in this process: it
// becomes the unprivileged user "nobody" (when it runs as root, whom the
// limit does not bind) with a limit of one process. Call it only in a
// child process, as in a death test, and leave it with _exit (the leak
// checker's exit handler would need a thread of its own):
//   EXPECT_EXIT({ ForbidNewThreads(); ::_exit(Run() ? 0 : 1); }, ::testing::ExitedWithCode(0), "");
// Returns false when the limit could not be set.
inline bool ForbidNewThreads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
  const rlimit one{1, 1};
  return ::setrlimit(RLIMIT_NPROC, &one) == 0;
}

}  // namespace orvel::base::testing
