/*
 * Finds the machine's program-data folder from the environment, makes the service's folder under
 * it, and points standard output and standard error at an appended log file there. RedirectStdLogs
 * runs the chain DataFolder, MakeDirAll, open, dup2. The returned LogFile holds the descriptor
 * open, while descriptors 1 and 2 hold their own copies.
 */
#include "internal/winservice/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/base/home.h"
#include "internal/base/text.h"

namespace orvel::winservice {
namespace {

// Unset and empty variables both come back empty, so callers test one case.
std::string NonEmpty(const base::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

// A slash is added only when missing: "/a/" or "/a" with "b" both give "/a/b".
std::string Join(std::string dir, std::string_view name) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

}  // namespace

std::string ProgramDataDir(const base::EnvLookup& env) {
  if (std::string dir = NonEmpty(env, "ProgramData"); !dir.empty()) return dir;
  // A relative XDG_DATA_HOME is skipped and the search goes on to the home folder.
  if (std::string dir = NonEmpty(env, "XDG_DATA_HOME"); !dir.empty() && dir.front() == '/') return dir;
  if (auto home = base::UserHomeDir(env); home.ok()) return Join(*home, ".local/share");
  if (std::string tmp = NonEmpty(env, "TMPDIR"); !tmp.empty()) return tmp;
  return "/tmp";
}

std::string DataFolder(const base::EnvLookup& env) { return Join(ProgramDataDir(env), kFolderName); }

base::Status MakeDirAll(const std::string& path, unsigned mode) {
  struct stat st;
  // An existing directory is success at any depth; an existing non-directory fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New("mkdir " + path + ": " + std::strerror(ENOTDIR));
  }
  // Make the parent first, then this folder.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos && slash > 0) {
    if (auto parent = MakeDirAll(std::string(p.substr(0, slash)), mode); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::New("mkdir " + path + ": " + std::strerror(err));
  }
  return {};
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<LogFile>> RedirectStdLogs(std::string_view name, const base::EnvLookup& env) {
  const std::string dir = DataFolder(env);
  if (auto st = MakeDirAll(dir, 0755); !st.ok()) {
    return base::Error::Wrap(st.error(), "winservice: mkdir " + base::Quote(dir));
  }
  const std::string path = Join(dir, std::string(name) + ".log");
  // O_CLOEXEC keeps this descriptor out of child programs; the dup2 copies below do not carry that
  // flag, so the redirected streams are inherited.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return base::Error::New("winservice: open " + base::Quote(path) + ": " + std::strerror(errno));
  }
  auto file = std::make_unique<LogFile>(fd, path);
  // What the streams hold goes to where they pointed before.
  std::fflush(stdout);
  std::fflush(stderr);
  // If either dup2 fails, the LogFile is destroyed on return and its descriptor is closed.
  if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    return base::Error::New("winservice: redirect " + base::Quote(path) + ": " + std::strerror(errno));
  }
  return file;
}

}  // namespace orvel::winservice
