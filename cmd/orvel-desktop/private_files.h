// The daemon's data is its user's alone: the folder of the database 0700,
// the database and every file beside it 0600.
//
// New ones are made so (the folder by PrepareDBPath, the database by the
// instance lock; SQLite gives its -wal, -shm and -journal files the
// database's mode; the entry sets the umask to 077 for anything else). Old
// ones are narrowed at start, before the database is opened:
//
//   NarrowDataFiles(db_path, lock.fd(), log);
//
// The database, its -wal, -shm and -journal files and its folder, when the
// daemon's user owns them and they let other users in, lose the group's and
// others' bits, each with one log line naming it ("orvel-desktop: narrowed
// to its owner path=… from=0644 to=0600"). A folder that is not the daemon's
// alone is left as it is, with a warning ("orvel-desktop: data folder left
// open to other users"): one another user owns (a folder shared on purpose
// and given by -db), one shared by design (the sticky bit, as /tmp), or one
// that holds other files than the daemon's (a home folder). A database
// file another user owns is left with a warning too. A database path that
// is a symbolic link narrows nothing, with a warning naming it ("orvel-desktop:
// database reached through a symbolic link, its files left as they are"):
// the link may lead to any of the user's files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/log.h"

namespace orvel::desktop {

// The folder that holds the database file: the path's directory part, "."
// for a bare file name.
std::string DBFolder(const std::string& db_path);

// A file or folder NarrowDataFiles narrowed: its path, which file or
// folder it was, and the mode it had.
struct NarrowedMode {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t was = 0;
};

// `db_fd` is the database file, open (the instance lock's descriptor);
// `db_path` names it. Failures are warnings: the start goes on. Returns
// what it narrowed, for a start refused later to give back (RestoreModes).
std::vector<NarrowedMode> NarrowDataFiles(const std::string& db_path, int db_fd, const base::Logger& log);

// Gives each file or folder narrowed the mode it had, when its path still
// names it (a symbolic link put in its place is not followed).
void RestoreModes(const std::vector<NarrowedMode>& narrowed);

}  // namespace orvel::desktop
