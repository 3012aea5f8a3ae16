#include "cmd/orvel-desktop/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/file.h"

namespace orvel::desktop {

std::string InstanceLock::LockPath(const std::string& db_path) { return db_path + ".lock"; }

base::Result<InstanceLock> InstanceLock::Acquire(const std::string& db_path) {
  const std::string path = LockPath(db_path);
  // Read access is enough for flock, so a lock file the user can no longer
  // write (copied in read-only, say) still serves. Opening never waits: a
  // FIFO put in the lock file's place would otherwise hold the start until
  // someone writes to it.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return base::Error::New("database " + db_path + " cannot be locked: open " + path + ": " + base::ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return base::Error::New("database " + db_path + " cannot be locked: open " + path + ": " +
                            (S_ISREG(st.st_mode) ? base::ErrnoText(err) : std::string("not a regular file")));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Error::New("database " + db_path + " is in use by another orvel-desktop");
    return base::Error::New("database " + db_path + " cannot be locked: " + base::ErrnoText(err));
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvel::desktop
