// Where the service programs keep their files, and the service log.
//
// Both programs keep them in the folder "Orvel Pellaris" under the machine's
// program-data folder; on this platform that is $ProgramData when set, else
// $XDG_DATA_HOME, else ~/.local/share, else the temporary folder.
//
//   auto log = winservice::RedirectStdLogs("orvel-pellaris");
//   if (!log.ok()) logger.Warn("orvel-pellaris: could not open service log file", {{"error", log.error()}});
//   // from here on standard output and standard error append to
//   // ".../Orvel Pellaris/orvel-pellaris.log"; keep *log open until the end
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/env.h"
#include "internal/base/result.h"

namespace orvel::winservice {

inline constexpr std::string_view kFolderName = "Orvel Pellaris";

// The program-data folder: $ProgramData when not empty, else $XDG_DATA_HOME
// when it is an absolute path, else ".local/share" under $HOME (or the
// user's home from the password database), else $TMPDIR, else "/tmp".
std::string ProgramDataDir(const base::EnvLookup& env = base::ProcessEnv());

// ProgramDataDir joined with "Orvel Pellaris".
std::string DataFolder(const base::EnvLookup& env = base::ProcessEnv());

// Makes `path` and every missing parent with `mode` (less the umask); an
// existing folder is fine. Error: "mkdir <the failing folder>: <cause>".
base::Status MakeDirAll(const std::string& path, unsigned mode = 0755);

// An open service log file; closes it when destroyed (the standard streams
// pointed at it stay open).
class LogFile {
 public:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens "<DataFolder>/<name>.log" for appending (made with mode 0644, its
// folder with 0755) and points standard output and standard error at it.
// Writes nothing into the file itself. Errors: "winservice: mkdir %q: %w"
// (the folder), "winservice: open %q: %w" (the file), "winservice: redirect
// %q: %w" (the streams could not be pointed at it).
base::Result<std::unique_ptr<LogFile>> RedirectStdLogs(std::string_view name,
                                                       const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::winservice
