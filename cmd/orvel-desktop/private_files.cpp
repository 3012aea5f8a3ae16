#include "cmd/orvel-desktop/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/base/file.h"

namespace orvel::desktop {
namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The path SQLite names the files beside the database after: symbolic links
// resolved, "." and ".." gone. The path as given when it cannot be resolved.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::canonical(path, ec);
  return ec ? path : full.string();
}

// Narrows the file or folder open at `fd` to its owner's bits when the
// daemon's user owns it, adding what it had to `narrowed`. Returns false,
// having said nothing, when another user owns it.
bool Narrow(int fd, const std::string& path, const base::Logger& log, std::vector<NarrowedMode>& narrowed) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return true;
  if (st.st_uid != ::geteuid()) return false;
  const mode_t owners = mode & 0700;
  if (::fchmod(fd, owners) != 0) {
    log.Warn("orvel-desktop: could not narrow to its owner", {{"path", path}, {"error", base::ErrnoText(errno)}});
    return true;
  }
  narrowed.push_back({.path = path, .dev = st.st_dev, .ino = st.st_ino, .was = mode});
  log.Info("orvel-desktop: narrowed to its owner",
           {{"path", path}, {"from", ModeText(mode)}, {"to", ModeText(owners)}});
  return true;
}

// Why the folder `folder` is not the daemon's alone, or empty when it is:
// only the database `name`, the files beside it and the programs' service
// logs are in it.
std::string SharedBecause(const std::string& folder, const struct stat& st, std::string_view name) {
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & S_ISVTX) != 0) return "a shared folder";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry == "orvel-desktop.log" || entry == "orvel-pellaris.log") continue;
    if (std::string_view(entry).starts_with(name)) {
      const std::string_view rest = std::string_view(entry).substr(name.size());
      if (rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal" || rest == ".lock") continue;
    }
    return "holds files that are not the daemon's";
  }
  if (ec) return "cannot be listed: " + ec.message();
  return "";
}

void NarrowFolder(const std::string& folder, std::string_view name, const base::Logger& log,
                  std::vector<NarrowedMode>& narrowed) {
  const base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (const std::string why = SharedBecause(folder, st, name); !why.empty()) {
    log.Warn("orvel-desktop: data folder left open to other users",
             {{"path", folder}, {"mode", ModeText(st.st_mode)}, {"reason", why}});
    return;
  }
  Narrow(dir.get(), folder, log, narrowed);
}

}  // namespace

std::string DBFolder(const std::string& db_path) {
  const size_t slash = db_path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : db_path.substr(0, slash);
}

std::vector<NarrowedMode> NarrowDataFiles(const std::string& db_path, int db_fd, const base::Logger& log) {
  std::vector<NarrowedMode> narrowed;
  // A symbolic link may lead to any file of the user's, put there by
  // whoever could write the folder: nothing it leads to, nor the folder
  // beside that, is narrowed. So is a path that names another file than the
  // one open.
  struct stat named {};
  struct stat held {};
  if (::lstat(db_path.c_str(), &named) != 0 || ::fstat(db_fd, &held) != 0 || S_ISLNK(named.st_mode) ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    log.Warn("orvel-desktop: database reached through a symbolic link, its files left as they are",
             {{"path", db_path}});
    return narrowed;
  }
  const std::string full = FullPath(db_path);
  if (!Narrow(db_fd, full, log, narrowed)) {
    log.Warn("orvel-desktop: database file left open to other users",
             {{"path", full}, {"reason", "owned by another user"}});
  }
  // Opened and closed before SQLite opens them: closing a file's descriptor
  // drops the record locks the process holds on it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = full + suffix;
    const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!Narrow(file.get(), path, log, narrowed)) {
      log.Warn("orvel-desktop: database file left open to other users",
               {{"path", path}, {"reason", "owned by another user"}});
    }
  }
  const size_t slash = full.rfind('/');
  NarrowFolder(DBFolder(full), slash == std::string::npos ? full : full.substr(slash + 1), log, narrowed);
  return narrowed;
}

void RestoreModes(const std::vector<NarrowedMode>& narrowed) {
  for (const NarrowedMode& n : narrowed) {
    // Opened without following a symbolic link, and changed only when it
    // is still the file or folder narrowed.
    const base::UniqueFd fd(::open(n.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_dev != n.dev || st.st_ino != n.ino) continue;
    (void)::fchmod(fd.get(), n.was);
  }
}

}  // namespace orvel::desktop
