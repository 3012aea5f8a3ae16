/*
 * Keeps a bounded table of processes keyed by pid and attributes each record to a registered
 * agent. The table is filled from exec, exit, connection and TLS events and from a scan of the
 * process folder. Each insert path first matches the new record against agents_ in order, then
 * falls back to its recorded parent's agent. It then stores the record at the back of lru_ and
 * evicts. Every record's pid sits once in lru_, and each record marked exited has exactly one key
 * in exited_, so Store, Erase and TrackExit keep those three containers in step.
 */
#include "internal/sensor/tracker.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace orvel::sensor {

namespace {

// The last element of a slash-separated path: trailing slashes ignored,
// "." for an empty path, "/" for slashes alone.
std::string_view BaseName(std::string_view path) {
  // For example "/usr/bin/" gives "bin" and "///" gives "/"; the result views the argument or a
  // literal, so it must not outlive the argument.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

std::optional<uint32_t> ParseUint32(std::string_view s) {
  uint32_t v = 0;
  // from_chars takes no sign or blanks, so "-5" fails, "4294967296" fails as out of range, and
  // "12x" fails because end stops short of the last character.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

bool MatchCommand(const ProcessInfo& info, const std::vector<std::string>& command,
                  std::optional<std::string>& joined) {
  if (command.empty()) return false;
  const std::string_view program = BaseName(command.front());
  // The program's last element is compared with both the command name and the executable's last
  // element, so {"/usr/local/bin/uvx"} matches a process whose comm is "uvx".
  if (program != info.comm && program != BaseName(info.exe_path)) return false;
  if (command.size() > 1) {
    // The joined arguments are built at most once per MatchAgent call and shared by every agent's
    // check through `joined`.
    if (!joined) joined = JoinArgs(info.args);
    for (size_t i = 1; i < command.size(); ++i) {
      // A substring test, not an element test: "/home/u" is found in "... /home/u/work", order
      // does not matter, and a process with no arguments matches only one-element commands.
      if (joined->find(command[i]) == std::string::npos) return false;
    }
  }
  return true;
}

int OrDefault(int v, int fallback) { return v > 0 ? v : fallback; }

}  // namespace

Tracker::Tracker(TrackerConfig config, const base::Clock& clock, base::Logger logger)
    : config_(std::move(config)), clock_(clock), logger_(std::move(logger)) {
  // A default-constructed config supplies the fallbacks, e.g. max_processes 0 becomes 10000;
  // proc_root is kept as given.
  const TrackerConfig defaults;
  config_.max_processes = OrDefault(config_.max_processes, defaults.max_processes);
  config_.max_agents = OrDefault(config_.max_agents, defaults.max_agents);
  config_.max_children = OrDefault(config_.max_children, defaults.max_children);
}

void Tracker::RegisterAgent(std::string_view agent_id, std::string_view agent_name, std::vector<std::string> command,
                            std::string_view exe_path) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(agents_.begin(), agents_.end(), [&](const AgentProcess& a) { return a.agent_id == agent_id; });
  if (it == agents_.end()) {
    // When full, the earliest registered agent leaves: with max_agents 50 and 501 distinct ids,
    // only the last 50 remain.
    if (agents_.size() >= static_cast<size_t>(config_.max_agents)) agents_.erase(agents_.begin());
    it = agents_.insert(agents_.end(), AgentProcess{.agent_id = std::string(agent_id)});
  }
  // An existing entry keeps its position in the matching order; records already stored are not
  // matched again.
  it->agent_name = std::string(agent_name);
  it->command = std::move(command);
  it->exe_path = std::string(exe_path);
}

void Tracker::HandleEvent(const Event& event) {
  const std::string_view kind = event.kind;
  if (kind == kProcessExec) {
    TrackExec(event);
  } else if (kind == kProcessExit) {
    TrackExit(event);
  } else if (kind == kTCPConnect || kind == kTCPAccept || kind == kTLSRead || kind == kTLSWrite) {
    // Only pid, comm and path are used; a process already recorded is only moved to the back of
    // lru_, not updated.
    EnsureTracked(event.pid, event.comm, event.exe_path);
  }
}

void Tracker::MatchAgent(ProcessInfo& info) const {
  std::optional<std::string> joined;
  for (const AgentProcess& a : agents_) {
    bool match = false;
    // The path test runs only when both paths are known; last elements are compared, so
    // "/usr/bin/python3" matches "/srv/venv/bin/python3".
    if (!a.exe_path.empty() && !info.exe_path.empty()) {
      match = BaseName(a.exe_path) == BaseName(info.exe_path) || a.exe_path == info.exe_path;
    }
    if (!match) match = MatchCommand(info, a.command, joined);
    if (match) {
      info.agent_id = a.agent_id;
      info.agent_name = a.agent_name;
      return;
    }
  }
}

void Tracker::InheritAgent(ProcessInfo& info) const {
  if (!info.agent_id.empty()) return;
  // Only one level is consulted; chains still carry an agent because each parent inherited when it
  // was stored.
  auto parent = table_.find(info.ppid);
  if (parent != table_.end() && !parent->second.info.agent_id.empty()) {
    info.agent_id = parent->second.info.agent_id;
    info.agent_name = parent->second.info.agent_name;
  }
}

Tracker::Record& Tracker::Store(ProcessInfo info) {
  const uint32_t pid = info.pid;
  // Erasing first drops the old children, exit mark and exited_ key, so a reused pid starts fresh
  // and try_emplace below always inserts.
  if (auto old = table_.find(pid); old != table_.end()) Erase(old);
  lru_.push_back(pid);
  // Record::lru remembers the node just pushed, so Touch and Erase need no search.
  auto [it, inserted] = table_.try_emplace(pid, Record{.info = std::move(info), .lru = std::prev(lru_.end())});
  return it->second;
}

void Tracker::Erase(std::unordered_map<uint32_t, Record>::iterator it) {
  Record& r = it->second;
  if (r.info.exited) exited_.erase(ExitKey{r.info.exited_at, r.exit_seq, r.info.pid});
  lru_.erase(r.lru);
  table_.erase(it);
}

void Tracker::Touch(Record& r) { lru_.splice(lru_.end(), lru_, r.lru); }

void Tracker::EvictIfNeeded() {
  const auto max = static_cast<size_t>(config_.max_processes);
  // Exited records leave first by exit time: exits of 2 at 20 s, 4 at 10 s and 3 at 30 s make 4
  // leave first. Only when no exited record remains does the front of lru_ leave.
  while (table_.size() > max && !exited_.empty()) {
    Erase(table_.find(std::get<2>(*exited_.begin())));
  }
  while (table_.size() > max) Erase(table_.find(lru_.front()));
}

void Tracker::TrackExec(const Event& event) {
  ProcessInfo info{.pid = event.pid,
                   .ppid = event.ppid,
                   .comm = event.comm,
                   .exe_path = event.exe_path,
                   .args = event.args,
                   .started_at = event.timestamp};
  std::unique_lock lock(mu_);
  // Direct matching runs before inheritance so an agent of the process's own wins over its
  // parent's.
  MatchAgent(info);
  InheritAgent(info);
  Store(std::move(info));
  if (auto parent = table_.find(event.ppid); parent != table_.end()) {
    std::vector<uint32_t>& children = parent->second.info.children;
    // At the cap the oldest child id is dropped: with max_children 100, 300 children leave only
    // the last 100.
    if (children.size() >= static_cast<size_t>(config_.max_children)) children.erase(children.begin());
    children.push_back(event.pid);
  }
  EvictIfNeeded();
}

void Tracker::TrackExit(const Event& event) {
  std::unique_lock lock(mu_);
  auto it = table_.find(event.pid);
  // An exit for an unrecorded pid is ignored and creates no record.
  if (it == table_.end()) return;
  Record& r = it->second;
  // A repeated exit replaces the key instead of adding one, keeping ActiveCount's subtraction
  // exact.
  if (r.info.exited) exited_.erase(ExitKey{r.info.exited_at, r.exit_seq, r.info.pid});
  r.info.exited = true;
  r.info.exited_at = event.timestamp;
  // The sequence number keeps keys of equal exit times distinct, ordered as the exits arrived.
  r.exit_seq = ++exit_counter_;
  exited_.emplace(r.info.exited_at, r.exit_seq, r.info.pid);
  Touch(r);
}

void Tracker::EnsureTracked(uint32_t pid, const std::string& comm, const std::string& exe_path) {
  {
    std::unique_lock lock(mu_);
    if (auto it = table_.find(pid); it != table_.end()) {
      Touch(it->second);
      return;
    }
  }
  // The process folder is read without the lock; the table is checked again.
  const uint32_t ppid = ReadPPID(pid);
  // Stamped with the clock's current time rather than the event's timestamp; with no arguments
  // known, only a path match or a one-element command can attribute it.
  ProcessInfo info{.pid = pid, .ppid = ppid, .comm = comm, .exe_path = exe_path, .started_at = clock_.Now()};
  std::unique_lock lock(mu_);
  // Another thread may have stored this pid while the lock was released; keeping its record avoids
  // Store replacing it.
  if (auto it = table_.find(pid); it != table_.end()) {
    Touch(it->second);
    return;
  }
  MatchAgent(info);
  if (ppid != 0) InheritAgent(info);
  Store(std::move(info));
  EvictIfNeeded();
}

std::optional<ProcessInfo> Tracker::Lookup(uint32_t pid) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(pid);
  if (it == table_.end()) return std::nullopt;
  return it->second.info;
}

const ProcessInfo* Tracker::NearestAgent(uint32_t pid) const {
  // A walk that has taken more steps than there are records has come back
  // to one it saw, so it is in a loop of processes without an agent.
  for (size_t steps = 0; pid != 0 && pid != 1 && steps <= table_.size(); ++steps) {
    auto it = table_.find(pid);
    if (it == table_.end()) return nullptr;
    if (!it->second.info.agent_id.empty()) return &it->second.info;
    pid = it->second.info.ppid;
  }
  return nullptr;
}

std::pair<std::string, std::string> Tracker::LookupAgent(uint32_t pid) const {
  std::shared_lock lock(mu_);
  // The strings are copied while the shared lock is held, since the pointer is only valid under
  // it.
  if (const ProcessInfo* p = NearestAgent(pid)) return {p->agent_id, p->agent_name};
  return {};
}

Attribution Tracker::Attribute(uint32_t pid) const {
  std::shared_lock lock(mu_);
  Attribution a;
  if (auto it = table_.find(pid); it != table_.end()) {
    const ProcessInfo& info = it->second.info;
    a.own_record = true;
    a.agent_id = info.agent_id;
    a.agent_name = info.agent_name;
    if (auto parent = table_.find(info.ppid); parent != table_.end()) {
      a.parent_comm = parent->second.info.comm;
      a.parent_exe = parent->second.info.exe_path;
    }
  }
  // An unrecorded pid ends the walk at once, so the fallback helps only a recorded process without
  // an agent.
  if (a.agent_id.empty()) {
    if (const ProcessInfo* p = NearestAgent(pid)) {
      a.agent_id = p->agent_id;
      a.agent_name = p->agent_name;
    }
  }
  return a;
}

size_t Tracker::ActiveCount() const {
  std::shared_lock lock(mu_);
  return table_.size() - exited_.size();
}

size_t Tracker::Size() const {
  std::shared_lock lock(mu_);
  return table_.size();
}

std::vector<AgentProcess> Tracker::Agents() const {
  std::shared_lock lock(mu_);
  return agents_;
}

uint32_t Tracker::ReadPPID(uint32_t pid) const {
  // Any read failure, including a missing pid folder, gives 0, the same as a real "PPid: 0".
  auto text = base::ReadFile(config_.proc_root + "/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("PPid:")) continue;
    // The second blank-separated field.
    std::vector<std::string_view> fields;
    size_t i = 0;
    // "PPid:  300  " gives the fields "PPid:" and "300"; "PPid:" alone gives one field, and the
    // scan moves on to later lines.
    while (i < line.size() && fields.size() < 2) {
      while (i < line.size() && IsAsciiSpace(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !IsAsciiSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() == 2) {
      // A value that is not a plain 32-bit number, such as "-5" or "4294967296", is skipped and
      // the scan continues.
      if (auto v = ParseUint32(fields[1])) return *v;
    }
  }
  return 0;
}

void Tracker::SeedFromProc() {
  std::error_code ec;
  std::vector<std::string> names;
  // An error anywhere in the listing aborts seeding before anything is recorded.
  for (std::filesystem::directory_iterator it(config_.proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    logger_.Debug("tracker: /proc seed failed", {{"error", ec.message()}});
    return;
  }
  // Sorted as text, so "300" precedes "301" and that parent is stored in time for its child to
  // inherit. However, "1000" sorts before "2", so numeric order is not guaranteed.
  std::sort(names.begin(), names.end());
  size_t count = 0;
  for (const std::string& name : names) {
    const auto pid = ParseUint32(name);
    const std::string dir = config_.proc_root + "/" + name;
    if (!pid || !std::filesystem::is_directory(dir, ec)) continue;
    auto comm = base::ReadFile(dir + "/comm");
    std::string exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
    if (ec) exe.clear();
    // Files are read before locking; the lock then covers only this process's check and insert.
    const uint32_t ppid = ReadPPID(*pid);

    std::unique_lock lock(mu_);
    // Records stored by events are kept, and nothing is added once the table holds max_processes
    // records.
    if (table_.contains(*pid) || table_.size() >= static_cast<size_t>(config_.max_processes)) continue;
    ProcessInfo info{.pid = *pid,
                     .ppid = ppid,
                     .comm = comm.ok() ? std::string(base::TrimSpace(*comm)) : std::string(),
                     .exe_path = std::move(exe),
                     .started_at = clock_.Now()};
    MatchAgent(info);
    if (ppid != 0) InheritAgent(info);
    Store(std::move(info));
    ++count;
  }
  logger_.Info("tracker: seeded from /proc", {{"processes", count}});
}

}  // namespace orvel::sensor
