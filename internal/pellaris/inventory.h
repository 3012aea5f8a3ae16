// The MCP servers found in the AI tools' configuration files, kept for the
// life of the process.
//
//   pellaris::Inventory inv(logger);
//   (void)inv.Discover(ctx, cfg.discovery.config_paths);
//   for (const auto& a : inv.List()) tracker.Register(a->name, a->command);
//
// Entries are keyed by "<name>:<source file>". A later pass replaces an
// entry whole; nothing removes one, so the inventory only grows, bounded by
// what the files declare. Readers may see a pass half done. An entry handed
// out by List never changes, and stays valid after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/discovery.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/result.h"

namespace orvel::pellaris {

// One discovered MCP server. `env` may hold the server's credentials: it
// stays in memory and is never logged.
struct Agent {
  std::string id;  // name, ":" and source file
  std::string name;
  std::string config_path;
  int64_t process_id = 0;      // never set by discovery
  std::string classification;  // never set by discovery
  std::string protocol;        // "mcp"
  std::vector<std::string> command;
  std::string url;
  std::string transport;  // "http", "stdio" or empty
  std::map<std::string, std::string> env;
  std::string source_file;
};

class Inventory {
 public:
  // `env` gives the home folder that "~/" paths stand for, looked up again
  // on every pass.
  explicit Inventory(base::Logger logger = {}, base::EnvLookup env = base::ProcessEnv())
      : logger_(std::move(logger)), env_(std::move(env)) {}

  // Reads every file of `paths` and adds an entry per server found. Fails
  // only for an empty list: "inventory: no config paths provided". A file
  // skipped as it was on an earlier pass is logged at debug level, not
  // warned of again. Once `ctx` ends the pass stops, keeping what it found.
  base::Status Discover(const base::Context& ctx, const std::vector<std::string>& paths);

  // Stores `agent` under its id, replacing an entry with the same id.
  void Add(Agent agent);
  // Every entry, in no fixed order.
  std::vector<std::shared_ptr<const Agent>> List() const;
  size_t Count() const;

 private:
  const base::Logger logger_;
  const base::EnvLookup env_;
  agent::SkippedFiles skipped_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Agent>> agents_;
};

}  // namespace orvel::pellaris
