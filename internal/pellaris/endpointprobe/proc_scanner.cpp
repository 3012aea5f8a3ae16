#include "internal/pellaris/endpointprobe/proc_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/pellaris/endpointprobe/signatures.h"
#include "internal/redact/mask.h"

namespace orvel::endpointprobe {
namespace {

// The bytes of a UTF-8 character after its first.
constexpr size_t kUTF8Tail = 3;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Reads up to `cap` bytes of a file below the proc folder; false when it
// cannot be opened or read (the process has ended or is not ours).
bool ReadAt(int dir, const char* rel, size_t cap, std::string& out) {
  out.clear();
  const base::UniqueFd f(::openat(dir, rel, O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return false;
  char buf[4096];
  while (out.size() < cap) {
    const size_t want = std::min(sizeof buf, cap - out.size());
    const ssize_t n = ::read(f.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    out.append(buf, static_cast<size_t>(n));
    // The proc files fill every read but the last: a short read is the end,
    // which saves a second call per file.
    if (static_cast<size_t>(n) < want) break;
  }
  return true;
}

struct ProcInfo {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint64_t start_time = 0;
  std::string name;  // executable base name, or the command name
};

// "pid (comm) state ppid ... starttime ...": the command name may hold
// blanks and parentheses, so the fields are counted after the last ")".
// `exited` tells a process that has ended and waits for its parent to reap
// it (a zombie: no command line, no executable, only its name). A process
// whose first thread alone has ended shows the same state, but its other
// threads still run: it is not one.
bool ParseStat(std::string_view stat, ProcInfo& info, std::string& comm, bool& exited) {
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  comm.assign(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  // Fields from 3 (state) on; ppid is field 4, num_threads field 20,
  // starttime field 22.
  bool zombie = false;
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (start == i) break;
    ++field;
    const std::string_view value = rest.substr(start, i - start);
    if (field == 3) {
      zombie = value == "Z" || value == "X";
    } else if (field == 20) {
      exited = zombie && std::strtol(std::string(value).c_str(), nullptr, 10) <= 1;
    } else if (field == 4) {
      info.ppid = static_cast<int32_t>(std::strtol(std::string(value).c_str(), nullptr, 10));
    } else if (field == 22) {
      info.start_time = std::strtoull(std::string(value).c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

// The arguments of a long command line, from its text as read (arguments
// ended by NUL; `whole` false when the reading stopped before its end),
// masked and cut to kMaxCmdlineBytes joined by blanks, between two
// characters: a cut never leaves the beginning of a secret that the whole
// line hides. A text read in part first loses its last argument, which may
// end inside a secret (the arguments before it are masked as the whole
// line's would be: what an argument hides never depends on the ones after
// it). Masking reads only the start that can reach the part kept
// (redact::MaskArgumentsPrefix).
std::vector<std::string> KeptArguments(std::string text, bool whole) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!whole) {
    const size_t last = text.rfind('\0');  // none: one argument, read in part
    text.resize(last == std::string::npos ? 0 : last);
  }
  if (text.empty()) return {};
  const std::string valid = base::ToValidUTF8(text);
  std::vector<std::string> args;
  for (size_t start = 0;;) {
    const size_t end = valid.find('\0', start);
    args.push_back(valid.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return redact::MaskArgumentsPrefix(std::move(args), kMaxCmdlineBytes);
}

// The arguments of a command line whose separators stood at `separators`;
// none for an empty one.
std::vector<std::string> Arguments(std::string_view cmdline, const std::vector<size_t>& separators) {
  std::vector<std::string> args;
  if (cmdline.empty()) return args;
  args.reserve(separators.size() + 1);
  size_t start = 0;
  for (size_t at : separators) {
    args.emplace_back(cmdline.substr(start, at - start));
    start = at + 1;
  }
  args.emplace_back(cmdline.substr(start));
  return args;
}

class ProcScanner final : public OSScanner {
 public:
  explicit ProcScanner(std::string root) : root_(std::move(root)) {}

  std::string HostOS() const override { return "linux"; }

  base::Result<std::vector<ProcessSnapshot>> Scan(const base::Context& ctx) override {
    if (ctx.Done()) return ctx.Err();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
    if (!dir) return base::Error::New("endpointprobe/linux: list pids: open " + root_ + ": " + base::ErrnoText(errno));
    const int dfd = ::dirfd(dir.get());

    // Pass 1: every process's ids, start time and name.
    std::vector<ProcInfo> procs;
    std::unordered_map<int32_t, size_t> by_pid;
    std::string text;
    std::string comm;
    char rel[64];
    size_t listed = 0;
    while (dirent* e = ::readdir(dir.get())) {
      if ((++listed & 255) == 0 && ctx.Done()) return ctx.Err();
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
      ProcInfo info{.pid = static_cast<int32_t>(pid)};
      std::snprintf(rel, sizeof rel, "%ld/stat", pid);
      bool exited = false;
      if (!ReadAt(dfd, rel, 4096, text) || !ParseStat(text, info, comm, exited) || exited) continue;
      std::snprintf(rel, sizeof rel, "%ld/exe", pid);
      char link[4096];
      const ssize_t n = ::readlinkat(dfd, rel, link, sizeof link);
      std::string_view path = n > 0 ? std::string_view(link, static_cast<size_t>(n)) : std::string_view();
      if (path.ends_with(" (deleted)")) path.remove_suffix(10);
      // Names are bytes: repaired here, before they reach a report.
      info.name = base::ToValidUTF8(StripExe(BaseName(path.empty() ? std::string_view(comm) : path)));
      by_pid.emplace(info.pid, procs.size());
      procs.push_back(std::move(info));
    }

    // Pass 2: command lines, one at a time; only matches are kept.
    std::vector<ProcessSnapshot> out;
    std::vector<size_t> separators;
    for (size_t i = 0; i < procs.size(); ++i) {
      if ((i & 255) == 255 && ctx.Done()) return ctx.Err();
      const ProcInfo& p = procs[i];
      std::string parent = ".";
      if (p.ppid > 0) {
        if (auto it = by_pid.find(p.ppid); it != by_pid.end()) parent = procs[it->second].name;
      }
      std::snprintf(rel, sizeof rel, "%d/cmdline", p.pid);
      // What a long line's masking reads, and one byte more to tell whether
      // the line went on.
      if (!ReadAt(dfd, rel, kMaxReadCmdlineBytes + 1, text)) continue;  // ended since pass 1
      const bool whole = text.size() <= kMaxReadCmdlineBytes;
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // Repaired with the NUL bytes in place, which are UTF-8 and keep the
      // arguments apart; a few bytes past the cap, so that a character that
      // starts before it is read whole and the cut falls before it.
      std::string cmdline =
          base::ToValidUTF8(std::string_view(text).substr(0, kMaxCmdlineBytes + kUTF8Tail), kMaxCmdlineBytes);
      separators.clear();
      for (size_t at = cmdline.find('\0'); at != std::string::npos; at = cmdline.find('\0', at + 1)) {
        separators.push_back(at);
        cmdline[at] = ' ';
      }
      if (!IsInterestingProcess(p.name, cmdline, parent)) continue;
      std::vector<std::string> args;
      if (text.size() <= kMaxCmdlineBytes) {
        args = Arguments(cmdline, separators);
      } else {
        // Longer than what is kept: masked, then cut.
        args = KeptArguments(std::move(text), whole);
        cmdline.clear();
        for (size_t a = 0; a < args.size(); ++a) cmdline += (a > 0 ? " " : "") + args[a];
      }
      out.push_back({.pid = p.pid,
                     .ppid = p.ppid,
                     .executable = p.name,
                     .cmdline = std::move(cmdline),
                     .parent_executable = std::move(parent),
                     .args = std::move(args),
                     .start_time = p.start_time});
    }
    return out;
  }

 private:
  const std::string root_;
};

}  // namespace

std::unique_ptr<OSScanner> NewProcScanner(std::string root) { return std::make_unique<ProcScanner>(std::move(root)); }

}  // namespace orvel::endpointprobe
