// Helpers for tests and benchmarks, free of any test framework: a temporary
// folder removed afterwards, and a database in it with every migration
// applied. test_util.h adds the GoogleTest forms.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"

namespace orvel::sqlite::testing {

// A new folder under the system's temporary folder, removed with everything
// in it on destruction. The program stops when the folder cannot be made.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-sqlite-XXXXXX").string();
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

// The database file in `dir` that Open and OpenMigrated open.
inline std::string DBFile(const TempDir& dir) { return dir.File("test.db"); }

// Opens DBFile(dir) with `cfg` (its path replaced).
inline base::Result<std::unique_ptr<DB>> Open(const TempDir& dir, Config cfg = DefaultConfig()) {
  cfg.path = DBFile(dir);
  return NewDB(base::Context(), cfg);
}

// Opens DBFile(dir) with `cfg` (its path replaced) and applies every
// migration.
inline base::Result<std::unique_ptr<DB>> OpenMigrated(const TempDir& dir, Config cfg = DefaultConfig()) {
  auto db = Open(dir, std::move(cfg));
  if (!db.ok()) return db.error();
  if (base::Status st = Run(base::Context(), (*db)->Pool(), kDirectionUp); !st.ok()) return st.error();
  return db;
}

}  // namespace orvel::sqlite::testing
