// The process tracker: a table of the processes that events mention, with
// their parents and children, each attributed to one of the registered
// agents (the MCP servers of the discovery inventory).
//
//   sensor::Tracker tracker({.max_processes = 10000});
//   tracker.RegisterAgent(agent.id, agent.name, agent.command, exe);  // every 15 s
//   tracker.HandleEvent(event);
//   auto [id, name] = tracker.LookupAgent(event.pid);
//
// A process belongs to the first registered agent (in registration order)
// whose executable's last path element equals the process's, or whose
// command matches (its program's last path element equals the process's
// command name or executable name, and every further element occurs in the
// process's blank-joined arguments). A process that matches none takes its
// parent's agent when the parent is recorded.
//
// Bounds: over `max_processes` records, exited processes leave first (the
// earliest exit first); when none has exited, the record least recently
// mentioned by an event leaves, so the table never holds more than the
// maximum. At most `max_agents` registered agents (the earliest registered
// leaves first) and `max_children` child identifiers per record (the oldest
// first).
//
// Thread-safe: one reader/writer lock guards the table and the agents.
// Records are handed out as copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/sensor/event.h"

namespace orvel::sensor {

struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when the event gave none or the parent was not readable
  std::string comm;
  std::string exe_path;
  std::vector<std::string> args;
  std::string agent_id;  // empty when the process belongs to no agent
  std::string agent_name;
  base::Time started_at;
  base::Time exited_at;
  bool exited = false;
  std::vector<uint32_t> children;  // children whose start was seen (evicted ones included)
};

// A registered agent: an MCP server as a configuration file declares it.
struct AgentProcess {
  std::string agent_id;
  std::string agent_name;
  std::vector<std::string> command;  // executable and arguments
  std::string exe_path;
};

// What the enricher needs to know of an event's process, read at once.
struct Attribution {
  std::string agent_id;  // of the process itself, else of its nearest ancestor with one
  std::string agent_name;
  bool own_record = false;  // the process itself is recorded
  std::string parent_comm;  // when the process and its parent are recorded
  std::string parent_exe;
};

struct TrackerConfig {
  int max_processes = 10000;        // <= 0 becomes 10000
  int max_agents = 1024;            // <= 0 becomes 1024
  int max_children = 1024;          // <= 0 becomes 1024
  std::string proc_root = "/proc";  // the Linux process folder
};

class Tracker {
 public:
  explicit Tracker(TrackerConfig config = {}, const base::Clock& clock = base::RealClock(), base::Logger logger = {});
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Replaces the four fields of the agent with this id in place (keeping its
  // place in the matching order), or appends a new one. Processes already
  // recorded keep the agent they were given.
  void RegisterAgent(std::string_view agent_id, std::string_view agent_name, std::vector<std::string> command,
                     std::string_view exe_path);

  // Updates the table from one event: process_exec records a new process
  // (replacing an earlier one of the same id), process_exit marks it exited,
  // the connection and TLS kinds record the process when it is new; other
  // kinds change nothing.
  void HandleEvent(const Event& event);

  std::optional<ProcessInfo> Lookup(uint32_t pid) const;
  // The agent (id, name) of the nearest process, starting with `pid` and
  // going up through the parents, that has one; two empty texts when none
  // has (and always for 0 and 1). A loop in the parent links ends the walk.
  std::pair<std::string, std::string> LookupAgent(uint32_t pid) const;
  // The process's own agent (else its nearest ancestor's) and its parent's
  // command name and path, under one lock.
  Attribution Attribute(uint32_t pid) const;

  // Records not marked exited.
  size_t ActiveCount() const;
  // All records.
  size_t Size() const;
  std::vector<AgentProcess> Agents() const;

  // Records every process of the process folder not yet recorded. Does not
  // evict.
  void SeedFromProc();

  // The parent process id from "<proc_root>/<pid>/status", 0 when unreadable.
  uint32_t ReadPPID(uint32_t pid) const;

 private:
  struct Record {
    ProcessInfo info;
    std::list<uint32_t>::iterator lru;  // position in lru_
    uint64_t exit_seq = 0;              // its key in exited_ when info.exited
  };
  using ExitKey = std::tuple<base::Time, uint64_t, uint32_t>;  // exit time, order marked, pid

  void TrackExec(const Event& event);
  void TrackExit(const Event& event);
  void EnsureTracked(uint32_t pid, const std::string& comm, const std::string& exe_path);
  // Gives `info` the first registered agent that matches it.
  void MatchAgent(ProcessInfo& info) const;
  // Gives `info`, when it has no agent, the agent of its recorded parent.
  void InheritAgent(ProcessInfo& info) const;
  // The record of the nearest process from `pid` up that has an agent.
  const ProcessInfo* NearestAgent(uint32_t pid) const;
  Record& Store(ProcessInfo info);
  void Erase(std::unordered_map<uint32_t, Record>::iterator it);
  void Touch(Record& r);
  void EvictIfNeeded();

  TrackerConfig config_;
  const base::Clock& clock_;
  const base::Logger logger_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Record> table_;
  std::list<uint32_t> lru_;   // least recently mentioned first
  std::set<ExitKey> exited_;  // exited records, earliest exit first
  uint64_t exit_counter_ = 0;
  std::vector<AgentProcess> agents_;  // registration order
};

}  // namespace orvel::sensor
