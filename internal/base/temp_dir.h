// A temporary folder for tests and benchmarks, free of any test framework.
//
//   base::testing::TempDir dir;                 // /tmp/orvel-XXXXXX
//   std::ofstream(dir.File("pack.yaml")) << text;
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvel::base::testing {

// A new folder under the system's temporary folder, removed with everything
// in it on destruction. The program stops when the folder cannot be made.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror(("mkdtemp " + tmpl).c_str());
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace orvel::base::testing
