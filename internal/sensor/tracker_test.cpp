/*
 * Tests the tracker through its public calls: agent matching and inheritance, exit marking and pid
 * reuse, eviction under load, and reading a fake process folder. Small helpers build events.
 * FakeProc writes status, comm and exe entries under a temporary directory that a tracker reaches
 * through proc_root. Trackers not testing the folder use "/nonexistent", so every parent read they
 * make returns 0.
 */
#include "internal/sensor/tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/storage/sqlite/test_support.h"

namespace orvel::sensor {
namespace {

using std::chrono::seconds;
using Agent = std::pair<std::string, std::string>;

// Exec events default to no path, no arguments and a zero timestamp.
Event ExecEvent(uint32_t pid, uint32_t ppid, std::string comm, std::string exe = "", std::vector<std::string> args = {},
                base::Time t = {}) {
  return Event{
      .kind = "process_exec", .timestamp = t, .pid = pid, .ppid = ppid, .comm = comm, .exe_path = exe, .args = args};
}
Event Exit(uint32_t pid, base::Time t) { return Event{.kind = "process_exit", .timestamp = t, .pid = pid}; }
// A connection carries no path or arguments, so it can match only by comm against a one-element
// command.
Event Connect(uint32_t pid, std::string comm = "curl") {
  return Event{
      .kind = "tcp_connect", .pid = pid, .comm = comm, .dst_addr = *IPAddr::Parse("10.0.0.1"), .dst_port = 443};
}

// A process folder of our own: <root>/<pid>/{status,comm,exe}.
class FakeProc {
 public:
  // Each entry is written only when its text is non-empty, so a missing status, comm or exe link
  // can be set up; the link's target need not exist.
  void Add(uint32_t pid, const std::string& status, const std::string& comm = "", const std::string& exe = "") {
    const std::string dir = root() + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    if (!status.empty()) std::ofstream(dir + "/status") << status;
    if (!comm.empty()) std::ofstream(dir + "/comm") << comm;
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir + "/exe");
  }
  std::string root() const { return dir_.path(); }

 private:
  sqlite::testing::TempDir dir_;
};

TEST(TrackerTest, AttributesProcessesToTheFirstMatchingAgent) {
  Tracker tracker({.proc_root = "/nonexistent"});
  // Registration order decides between agents that both match.
  tracker.RegisterAgent("fs", "filesystem", {"npx", "-y", "@modelcontextprotocol/server-filesystem", "/home/u"}, "npx");
  // py-a and py-b share the last path element "python3", so both match the same processes.
  tracker.RegisterAgent("py-a", "first python", {}, "/usr/bin/python3");
  tracker.RegisterAgent("py-b", "second python", {}, "/opt/python3");
  tracker.RegisterAgent("git", "git server", {"uvx", "mcp-server-git", "--repository"}, "uvx");
  tracker.RegisterAgent("url", "remote", {}, "");  // declared by URL only: matches nothing
  // Re-registering keeps the place (py-a still first) and replaces the fields.
  tracker.RegisterAgent("py-a", "python renamed", {}, "/usr/bin/python3");

  // Case 101 fails because its arguments lack "@modelcontextprotocol/server-filesystem" and its
  // path ends in "node". Case 103 matches both python agents and gets py-a. Case 104 matches git
  // by comm "uvx" and both further elements. Case 105 matches git by the path element "uvx" alone.
  struct Case {
    const char* name;
    Event event;
    std::string agent;
    std::string agent_name;
  } cases[] = {
      {"command: program and every further element in the arguments",
       ExecEvent(100, 1, "npx", "/usr/bin/node",
                 {"npx", "-y", "@modelcontextprotocol/server-filesystem", "/home/u/work"}),
       "fs", "filesystem"},
      {"command with an argument missing", ExecEvent(101, 1, "npx", "/usr/bin/node", {"npx", "-y", "other-server"}), "",
       ""},
      {"same executable name: the first registered", ExecEvent(103, 1, "python3", "/srv/venv/bin/python3"), "py-a",
       "python renamed"},
      {"further elements in any order",
       ExecEvent(104, 1, "uvx", "/usr/bin/python3.11", {"uvx", "--repository", "/r", "mcp-server-git"}), "git",
       "git server"},
      {"executable name alone is enough", ExecEvent(105, 1, "whatever", "/home/u/.local/bin/uvx"), "git", "git server"},
      {"no match", ExecEvent(106, 1, "vim", "/usr/bin/vim"), "", ""},
      {"first mention by a connection", Connect(107, "python3"), "", ""},  // no path, no command to match
  };
  // All cases share one tracker, and each names parent 1, which is never recorded, so no case can
  // inherit an agent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.HandleEvent(c.event);
    auto info = tracker.Lookup(c.event.pid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->agent_id, c.agent);
    EXPECT_EQ(info->agent_name, c.agent_name);
  }
  // Re-registering py-a added no entry, so five agents remain and py-a is still second after fs.
  ASSERT_EQ(tracker.Agents().size(), 5u);
  EXPECT_EQ(tracker.Agents()[1].agent_name, "python renamed");
}

TEST(TrackerTest, ChildrenInheritTheirParentsAgent) {
  Tracker tracker({.proc_root = "/nonexistent"});
  tracker.RegisterAgent("fs", "filesystem", {"mcp-fs"}, "mcp-fs");
  tracker.HandleEvent(ExecEvent(10, 1, "mcp-fs", "/usr/bin/mcp-fs"));
  tracker.HandleEvent(ExecEvent(11, 10, "sh", "/bin/sh"));
  // 12 inherits through 11, which had already inherited fs from 10 when it was stored.
  tracker.HandleEvent(ExecEvent(12, 11, "curl", "/usr/bin/curl"));
  tracker.HandleEvent(ExecEvent(13, 99, "curl", "/usr/bin/curl"));  // parent never seen

  EXPECT_EQ(tracker.Lookup(11)->agent_id, "fs");
  EXPECT_EQ(tracker.Lookup(12)->agent_id, "fs");
  EXPECT_EQ(tracker.Lookup(13)->agent_id, "");
  EXPECT_EQ(tracker.Lookup(10)->children, std::vector<uint32_t>{11});
  EXPECT_EQ(tracker.LookupAgent(12), Agent("fs", "filesystem"));
  EXPECT_EQ(tracker.LookupAgent(13), Agent());
  EXPECT_EQ(tracker.LookupAgent(404), Agent());

  // The walk up ends at 0 and 1 (even when they have an agent) and in a loop.
  tracker.HandleEvent(ExecEvent(1, 0, "mcp-fs", "/usr/bin/mcp-fs"));
  EXPECT_EQ(tracker.Lookup(1)->agent_id, "fs");
  // pid 1 has fs by its own match, yet the walk stops before looking 1 up.
  EXPECT_EQ(tracker.LookupAgent(1), Agent());
  tracker.HandleEvent(ExecEvent(20, 21, "a"));
  // 20 and 21 name each other as parents; the walk ends after at most as many steps as there are
  // records.
  tracker.HandleEvent(ExecEvent(21, 20, "b"));
  EXPECT_EQ(tracker.LookupAgent(20), Agent());

  // The enricher's view: own agent, else the nearest ancestor's; parent's name and path.
  Attribution a = tracker.Attribute(12);
  EXPECT_EQ(a.agent_id, "fs");
  EXPECT_TRUE(a.own_record);
  EXPECT_EQ(a.parent_comm, "sh");
  EXPECT_EQ(a.parent_exe, "/bin/sh");
  // An unrecorded pid gives no own record, no parent fields and no agent.
  EXPECT_FALSE(tracker.Attribute(404).own_record);
}

TEST(TrackerTest, ExitsMarkAndExecsReplace) {
  base::ManualClock clock;
  Tracker tracker({.proc_root = "/nonexistent"}, clock);
  const base::Time t = clock.Now();
  // The exit comes before any exec, so there is nothing to mark and no record appears.
  tracker.HandleEvent(Exit(5, t));  // no record: nothing
  EXPECT_EQ(tracker.Size(), 0u);

  tracker.HandleEvent(ExecEvent(5, 1, "old", "", {"a"}, t));
  tracker.HandleEvent(ExecEvent(6, 5, "child", "", {}, t));
  tracker.HandleEvent(Exit(5, t.Add(seconds(3))));
  auto info = tracker.Lookup(5);
  EXPECT_TRUE(info->exited);
  EXPECT_EQ(info->exited_at, t.Add(seconds(3)));
  EXPECT_EQ(info->started_at, t);
  // 5 is exited and 6 is live, so exactly one record is active.
  EXPECT_EQ(tracker.ActiveCount(), 1u);

  // The identifier reused: a fresh record without children or exit mark.
  tracker.HandleEvent(ExecEvent(5, 1, "new", "/bin/new", {}, t.Add(seconds(4))));
  info = tracker.Lookup(5);
  EXPECT_EQ(info->comm, "new");
  EXPECT_FALSE(info->exited);
  EXPECT_TRUE(info->children.empty());
  // Storing the new 5 dropped the old record and its exited key, so both records now count as
  // active.
  EXPECT_EQ(tracker.ActiveCount(), 2u);

  // Connections and TLS record a process once, stamped with the clock;
  // other kinds record nothing.
  clock.Advance(seconds(9));
  tracker.HandleEvent(Connect(7));
  tracker.HandleEvent(Event{.kind = "tls_write", .pid = 7, .comm = "changed"});
  tracker.HandleEvent(Event{.kind = "file_open", .pid = 8});
  // The TLS event only moved 7 in recency, so the comm from its first mention stays.
  EXPECT_EQ(tracker.Lookup(7)->comm, "curl");
  EXPECT_EQ(tracker.Lookup(7)->started_at, clock.Now());
  // file_open is not a tracked kind, so 8 is never recorded.
  EXPECT_FALSE(tracker.Lookup(8).has_value());
}

TEST(TrackerTest, EvictsExitedFirstThenTheLeastRecentlySeen) {
  base::ManualClock clock;
  const base::Time t = clock.Now();
  Tracker tracker({.max_processes = 5, .proc_root = "/nonexistent"}, clock);
  // Pids 1 to 5 fill the table of five; parent 0 is never recorded, so no child lists change.
  for (uint32_t pid = 1; pid <= 5; ++pid) tracker.HandleEvent(ExecEvent(pid, 0, "p"));
  // Exits out of order: 4 exited earliest, then 2.
  tracker.HandleEvent(Exit(2, t.Add(seconds(20))));
  tracker.HandleEvent(Exit(4, t.Add(seconds(10))));
  tracker.HandleEvent(Exit(3, t.Add(seconds(30))));
  // Six records exceed five, and exited_ orders 4 (10 s), 2 (20 s), 3 (30 s), so 4 leaves.
  tracker.HandleEvent(ExecEvent(6, 0, "p"));
  EXPECT_EQ(tracker.Size(), 5u);
  EXPECT_FALSE(tracker.Lookup(4).has_value());
  // 7 evicts 2, the next earliest exit, so 3 remains.
  tracker.HandleEvent(ExecEvent(7, 0, "p"));
  EXPECT_FALSE(tracker.Lookup(2).has_value());
  EXPECT_TRUE(tracker.Lookup(3).has_value());

  // No exited record left after 8: the least recently mentioned live one
  // goes (1, unless an event mentioned it again).
  tracker.HandleEvent(ExecEvent(8, 0, "p"));
  EXPECT_FALSE(tracker.Lookup(3).has_value());
  // Touching 1 makes 5 the least recently mentioned, so 9 evicts 5.
  tracker.HandleEvent(Connect(1));
  tracker.HandleEvent(ExecEvent(9, 0, "p"));
  EXPECT_TRUE(tracker.Lookup(1).has_value());
  EXPECT_FALSE(tracker.Lookup(5).has_value());
  EXPECT_EQ(tracker.Size(), 5u);
  EXPECT_EQ(tracker.ActiveCount(), 5u);
}

TEST(TrackerTest, TablesStayBoundedUnderAFlood) {
  Tracker tracker({.max_processes = 1000, .max_agents = 50, .max_children = 100, .proc_root = "/nonexistent"});
  tracker.RegisterAgent("fs", "filesystem", {"mcp-fs"}, "");
  tracker.HandleEvent(ExecEvent(2, 0, "mcp-fs"));
  // Distinct processes that never exit, half of them children of one parent,
  // and connections from processes never seen starting.
  for (uint32_t i = 0; i < 100000; ++i) {
    // Odd i records a child of 3, and even i records an unseen pid whose parent read fails and
    // gives 0.
    tracker.HandleEvent(i % 2 ? ExecEvent(1000 + i, 3, "worker") : Connect(1000 + i));
    // Mentioning 2 about every hundred events keeps it far from the front of lru_, which holds
    // 1000.
    if (i % 100 == 0) tracker.HandleEvent(Connect(2, "mcp-fs"));  // the agent stays active
    // 3 is recorded only from the second iteration, and children join its list only while it is
    // recorded.
    if (i == 1) tracker.HandleEvent(ExecEvent(3, 0, "parent"));
  }
  // With "fs" first, 501 distinct ids against a cap of 50 leave agent-450 through agent-499.
  for (int i = 0; i < 500; ++i) tracker.RegisterAgent("agent-" + std::to_string(i), "n", {"x"}, "");
  EXPECT_EQ(tracker.Size(), 1000u);
  EXPECT_EQ(tracker.Lookup(2)->agent_id, "fs");  // the active agent survived the flood
  // The earliest pids were evicted long ago, while the last exec is still present.
  EXPECT_FALSE(tracker.Lookup(1000).has_value());
  EXPECT_TRUE(tracker.Lookup(1000 + 99999).has_value());
  EXPECT_EQ(tracker.Agents().size(), 50u);
  EXPECT_EQ(tracker.Agents().front().agent_id, "agent-450");  // the earliest registered left first
  // The parent (evicted by now or not) kept at most 100 children, the newest.
  tracker.HandleEvent(ExecEvent(3, 0, "parent"));
  for (uint32_t i = 0; i < 300; ++i) tracker.HandleEvent(ExecEvent(500000 + i, 3, "w"));
  auto parent = tracker.Lookup(3);
  ASSERT_TRUE(parent.has_value());
  ASSERT_EQ(parent->children.size(), 100u);
  // 300 children against a cap of 100 keep only the newest: 500200 through 500299.
  EXPECT_EQ(parent->children.front(), 500200u);
  EXPECT_EQ(parent->children.back(), 500299u);
}

TEST(TrackerTest, ReadsParentsAndSeedsFromTheProcessFolder) {
  FakeProc proc;
  // The status texts cover a real zero parent, a PPid line after other lines, blanks around the
  // value, a sign, no value and a number beyond 32 bits.
  proc.Add(1, "Name:\tinit\nPPid:\t0\n", "init\n", "/sbin/init");
  proc.Add(300, "Name:\tnode\nUmask:\t0022\nPPid:\t1\n", "mcp-fs\n", "/usr/bin/node");
  proc.Add(301, "PPid:  300  \n", "sh\n");  // no exe link: not readable
  proc.Add(302, "PPid:\t-5\n");             // no number
  proc.Add(303, "PPid:\n");
  proc.Add(304, "PPid:\t4294967296\n");  // beyond 32 bits
  // A non-numeric folder and a numbered plain file, both of which seeding skips.
  std::filesystem::create_directories(proc.root() + "/self-not-a-pid");
  std::ofstream(proc.root() + "/42") << "a file, not a folder";

  base::ManualClock clock;
  auto sink = std::make_shared<base::CapturingSink>();
  Tracker tracker({.proc_root = proc.root()}, clock, base::Logger(sink, base::LogLevel::kDebug));
  struct Case {
    uint32_t pid;
    uint32_t ppid;
  } cases[] = {{1, 0}, {300, 1}, {301, 300}, {302, 0}, {303, 0}, {304, 0}, {999, 0}};
  // 999 has no folder at all and reads as 0, like each malformed value.
  for (const auto& c : cases) EXPECT_EQ(tracker.ReadPPID(c.pid), c.ppid) << c.pid;

  tracker.RegisterAgent("fs", "filesystem", {"mcp-fs"}, "");
  // Recording 302 before seeding means seeding leaves its comm and path alone.
  tracker.HandleEvent(ExecEvent(302, 0, "already", "/bin/already"));  // recorded before seeding: kept
  tracker.SeedFromProc();
  auto line = sink->Find("tracker: seeded from /proc");
  ASSERT_TRUE(line.has_value());
  // Folders 1, 300, 301, 303 and 304 are added and 302 is already recorded, so five are counted
  // and six records exist.
  EXPECT_EQ(line->Find("processes")->Text(), "5");
  EXPECT_EQ(tracker.Size(), 6u);
  auto node = tracker.Lookup(300);
  EXPECT_EQ(node->comm, "mcp-fs");
  EXPECT_EQ(node->exe_path, "/usr/bin/node");
  // The comm "mcp-fs\n" is trimmed and equals the fs program, so 300 matches though its path ends
  // in "node".
  EXPECT_EQ(node->agent_id, "fs");
  EXPECT_EQ(node->started_at, clock.Now());
  EXPECT_EQ(tracker.Lookup(301)->agent_id, "fs");  // inherited from the parent seeded before it
  // 301 has no exe link, so reading the link fails and the path stays empty.
  EXPECT_EQ(tracker.Lookup(301)->exe_path, "");
  EXPECT_EQ(tracker.Lookup(302)->comm, "already");

  // A connection of an unseen process reads its parent from the folder.
  proc.Add(400, "PPid:\t300\n");
  tracker.HandleEvent(Connect(400));
  // The new status file gives parent 300, which carries fs, so 400 inherits it.
  EXPECT_EQ(tracker.Lookup(400)->ppid, 300u);
  EXPECT_EQ(tracker.Lookup(400)->agent_id, "fs");

  // A root that does not exist makes the listing fail; the failure is logged at debug level, which
  // this logger captures.
  Tracker missing({.proc_root = proc.root() + "/absent"}, clock, base::Logger(sink, base::LogLevel::kDebug));
  missing.SeedFromProc();
  EXPECT_TRUE(sink->Find("tracker: /proc seed failed").has_value());
  EXPECT_EQ(missing.Size(), 0u);
}

}  // namespace
}  // namespace orvel::sensor
