// A proc folder made of real files for the scanner in tests: stat lines,
// command lines and exe links under a temporary folder.
//
//   testing::ProcFixture proc;
//   proc.Add(200, "Cursor", 1, 7000, "/opt/cursor/Cursor", "Cursor\0--no-sandbox\0"s);
//   auto scanner = NewProcScanner(proc.root());
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir.h"

namespace orvel::endpointprobe::testing {

class ProcFixture {
 public:
  // A process: its stat line (`comm` in parentheses, `state`, `ppid`,
  // `threads`, start time), its command line as given (arguments ended by
  // NUL; none written when empty) and, unless `exe` is empty, its exe link
  // to `exe`.
  void Add(int pid, const std::string& comm, int ppid, uint64_t start, const std::string& exe,
           const std::string& cmdline, char state = 'S', int threads = 1) {
    const std::filesystem::path d = std::filesystem::path(root_.path()) / std::to_string(pid);
    std::filesystem::create_directories(d);
    std::ofstream(d / "stat") << pid << " (" << comm << ") " << state << " " << ppid
                              << " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 " << threads << " 0 " << start << " 1000 0\n";
    if (!cmdline.empty()) std::ofstream(d / "cmdline", std::ios::binary) << cmdline;
    if (!exe.empty()) std::filesystem::create_symlink(exe, d / "exe");
  }
  const std::string& root() const { return root_.path(); }

 private:
  base::testing::TempDir root_;
};

}  // namespace orvel::endpointprobe::testing
