// One daemon per database file: an exclusive lock on "<db>.lock" beside the
// file, held for the daemon's life. A second orvel-desktop on the same file
// (whatever its ports) fails to take it and ends before it migrates or writes
// anything; the stock sqlite3 shell and other SQLite tools never look at it.
//
//   auto lock = desktop::InstanceLock::Acquire(opts.db_path);
//   if (!lock.ok()) return lock.error();  // "database /x/orvel.db is in use by another orvel-desktop"
//
// The lock file is made when missing (mode 0644) and left in place: removing
// it would let a third daemon lock a new file while the second still holds
// the old one. The lock goes with the process, however it ends.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace orvel::desktop {

class InstanceLock {
 public:
  // Takes the lock of the database file at `db_path`, without waiting.
  // Errors: "database <db_path> is in use by another orvel-desktop",
  // "database <db_path> cannot be locked: open <lock file>: <cause>" and
  // "database <db_path> cannot be locked: <cause>".
  static base::Result<InstanceLock> Acquire(const std::string& db_path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // "<db_path>.lock".
  static std::string LockPath(const std::string& db_path);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace orvel::desktop
