// One daemon per database file: an exclusive lock (flock) on the database
// file itself, held for the daemon's life. The lock belongs to the file, not
// to the path that names it: a second orvel-desktop on the same file, named
// through a symbolic link, a hard link or "dir/../orvel.db", fails to take it
// and ends before it migrates or writes anything.
//
//   auto lock = desktop::InstanceLock::Acquire(opts.db_path);
//   if (!lock.ok()) return lock.error();  // "database /x/orvel.db is in use by another orvel-desktop"
//   // ...open the database; close it before `lock` goes.
//
// SQLite's own locks, in the daemon and in the stock sqlite3 shell, are
// POSIX record locks, which on Linux are apart from flock: they neither see
// this lock nor are seen by it, so the shell reads and writes the file of a
// running daemon as before. Record locks have one catch: closing any
// descriptor of a file drops every record lock the process holds on it, so
// the lock's descriptor must outlive the process's SQLite connections
// (declare the lock before the database). The database file is made when
// missing, with mode 0600 whatever the umask: SQLite takes an empty file
// for a new database. The lock goes with the process, however it ends.
#pragma once

#include <string>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/result.h"

namespace orvel::desktop {

class InstanceLock {
 public:
  // Takes the lock of the database file at `db_path`, without waiting.
  // Errors: "database <db_path> is in use by another orvel-desktop",
  // "database <db_path> cannot be locked: open <db_path>: <cause>" (the
  // cause "not a regular file" for a folder, a FIFO or a device) and
  // "database <db_path> cannot be locked: <cause>".
  static base::Result<InstanceLock> Acquire(const std::string& db_path);

  // The database file, open for reading while the lock is held.
  int fd() const { return fd_.get(); }
  // Whether Acquire made the file (it was missing).
  bool made() const { return made_; }

 private:
  InstanceLock(base::UniqueFd fd, bool made) : fd_(std::move(fd)), made_(made) {}
  base::UniqueFd fd_;
  bool made_;
};

}  // namespace orvel::desktop
