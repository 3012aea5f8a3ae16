#include "cmd/orvel-desktop/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvel::desktop {
namespace {

int Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

base::Result<InstanceLock> InstanceLock::Acquire(const std::string& db_path) {
  auto cannot = [&](const std::string& cause) {
    return base::Error::New("database " + db_path + " cannot be locked: " + cause);
  };
  // Read access is enough for flock, so a file the user can no longer write
  // is refused later with its own cause. Opening never waits: a FIFO put in
  // the file's place would otherwise hold the start until someone writes to
  // it.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  base::UniqueFd fd(Open(db_path, kFlags | O_CREAT | O_EXCL));
  const bool made = fd.get() >= 0;
  if (made) {
    // Made here: its mode is the owner's alone, whatever the umask took.
    if (::fchmod(fd.get(), 0600) != 0) return cannot("chmod " + db_path + ": " + base::ErrnoText(errno));
  } else if (errno == EEXIST) {
    fd = base::UniqueFd(Open(db_path, kFlags));
  }
  if (fd.get() < 0) return cannot("open " + db_path + ": " + base::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot("open " + db_path + ": " + base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return cannot("open " + db_path + ": not a regular file");
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return base::Error::New("database " + db_path + " is in use by another orvel-desktop");
    return cannot(base::ErrnoText(errno));
  }
  return InstanceLock(std::move(fd), made);
}

}  // namespace orvel::desktop
