// Discovery of the MCP servers that AI tools declare in their configuration
// files.
//
//   auto discoverer = agent::NewDiscoverer({"~/.cursor/mcp.json", "~/.claude.json"}, logger);
//   for (const agent::ServerEntry& e : discoverer.Discover(ctx)) ...
//
// Every file is JSON. Its shape follows its base name: "claude.json" and
// ".claude.json" hold `mcpServers` and per-project `mcpServers` under
// `projects`; every other name holds the top-level `mcpServers` only. Member
// names match exactly or, failing that, without regard to case; other
// members are ignored; a named member of another JSON type makes the whole
// file malformed.
//
// A file is read through a small buffer keeping only the members its shape
// names (ReadConfigShape), so a large file (the history ~/.claude.json
// gathers, a long string anywhere) costs little memory. A file may start with
// a UTF-8 byte-order mark; one in UTF-16 is refused as such. A file that is
// missing is skipped quietly (a debug line); one that cannot be read, is not
// a regular file, is larger than kMaxConfigFileBytes, is malformed or keeps
// more than kMaxKeptBytes is skipped with a warning, as is a server whose
// declaration is longer than kMaxServerBytes ("agent: discovery: skipping
// servers"); each once: with SkippedFiles, the same skip of a file that has
// not changed since is a debug line (a settings file with comments would
// otherwise warn at every rescan). Discovery of one file never stops the
// others; the end of the pass's context stops the pass within a piece of
// the file being read. The `env` values of a server are credentials: they
// are kept in the entries and never written to a log line or an error text.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace orvel::agent {

// Larger files are skipped unread: a bound on the time a pass takes, since
// memory does not grow with the file.
inline constexpr size_t kMaxConfigFileBytes = size_t{256} << 20;

// One server declared in a configuration file.
struct ServerEntry {
  std::string name;                  // the server's key in its file
  std::vector<std::string> command;  // "stdio": the command, then its arguments
  std::string url;                   // "http": the server's URL
  std::string transport;             // "http", "stdio" or empty
  std::map<std::string, std::string> env;
  std::string source_file;  // the file's path after "~/" expansion

  friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

// The servers of one file's text. `base_name` chooses the shape; every
// entry's source_file is `source`; the names of servers left out for their
// size go to `oversized`. Errors: "parse claude.json: <cause>" for the
// project shape, "parse cursor mcp: <cause>" for the flat one; a cause names
// the kind of a wrong value, never the value.
base::Result<std::vector<ServerEntry>> ParseConfigFile(std::string_view base_name, std::string_view text,
                                                       std::string_view source,
                                                       std::vector<std::string>* oversized = nullptr);

// A path with a leading "~/" replaced by `home` joined with the rest and
// cleaned; every other path, and every path when `home` is empty, as given.
std::string ExpandHome(std::string_view path, std::string_view home);

// What discovery remembers, from one pass to the next, of the files it
// skipped with a warning: the error, and the file's identity, size and
// modification time then. Safe from any thread; one entry per configured
// path at most.
class SkippedFiles {
 public:
  // Whether skipping `path` for `error` deserves a warning: not when the
  // last warning was for the same error and the file has not changed.
  bool Warn(const std::string& path, const std::string& error);
  // The file was read: a later skip warns again.
  void Forget(const std::string& path);

 private:
  struct Skip {
    std::string error;
    std::string stamp;
  };
  std::mutex mu_;
  std::map<std::string, Skip> skips_;
};

class Discoverer {
 public:
  // `paths` already expanded.
  Discoverer(std::vector<std::string> paths, base::Logger logger, size_t max_file_bytes = kMaxConfigFileBytes)
      : paths_(std::move(paths)), logger_(std::move(logger)), max_file_bytes_(max_file_bytes) {}

  // The entries of every file that could be read and parsed, file after
  // file in path order; once `ctx` ends, those found so far. With
  // `skipped`, a file skipped again as it was before is logged at debug
  // level.
  std::vector<ServerEntry> Discover(const base::Context& ctx, SkippedFiles* skipped = nullptr) const;

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  base::Logger logger_;
  size_t max_file_bytes_;
};

// Looks the home folder up once (no home: "~/" paths stay as written and
// are skipped as missing) and expands every path.
Discoverer NewDiscoverer(const std::vector<std::string>& paths, base::Logger logger,
                         const base::EnvLookup& env = base::ProcessEnv(), size_t max_file_bytes = kMaxConfigFileBytes);

}  // namespace orvel::agent
