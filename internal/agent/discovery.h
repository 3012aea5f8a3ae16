// Discovery of the MCP servers that AI tools declare in their configuration
// files.
//
//   auto discoverer = agent::NewDiscoverer({"~/.cursor/mcp.json", "~/.claude.json"}, logger);
//   for (const agent::ServerEntry& e : discoverer.Discover()) ...
//
// Every file is JSON. Its shape follows its base name: "claude.json" and
// ".claude.json" hold `mcpServers` and per-project `mcpServers` under
// `projects`; every other name holds the top-level `mcpServers` only. Member
// names match exactly or, failing that, without regard to case; other
// members are ignored; a named member of another JSON type makes the whole
// file malformed.
//
// A file that is missing is skipped quietly (a debug line); one that cannot
// be read, is not a regular file, is larger than kMaxConfigFileBytes or is
// malformed is skipped with a warning. Discovery of one file never stops the
// others. The `env` values of a server are credentials: they are kept in
// the entries and never written to a log line or an error text.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace orvel::agent {

// Larger files are skipped unread.
inline constexpr size_t kMaxConfigFileBytes = 16 << 20;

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
// entry's source_file is `source`. Errors: "parse claude.json: <cause>" for
// the project shape, "parse cursor mcp: <cause>" for the flat one; a cause
// names the kind of a wrong value, never the value.
base::Result<std::vector<ServerEntry>> ParseConfigFile(std::string_view base_name, std::string_view text,
                                                       std::string_view source);

// A path with a leading "~/" replaced by `home` joined with the rest and
// cleaned; every other path, and every path when `home` is empty, as given.
std::string ExpandHome(std::string_view path, std::string_view home);

class Discoverer {
 public:
  // `paths` already expanded.
  Discoverer(std::vector<std::string> paths, base::Logger logger)
      : paths_(std::move(paths)), logger_(std::move(logger)) {}

  // The entries of every file that could be read and parsed, file after
  // file in path order.
  std::vector<ServerEntry> Discover() const;

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  base::Logger logger_;
};

// Looks the home folder up once (no home: "~/" paths stay as written and
// are skipped as missing) and expands every path.
Discoverer NewDiscoverer(const std::vector<std::string>& paths, base::Logger logger,
                         const base::EnvLookup& env = base::ProcessEnv());

}  // namespace orvel::agent
