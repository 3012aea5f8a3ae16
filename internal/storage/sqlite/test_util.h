// Test helpers: a temporary folder removed afterwards and a database in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/storage/sqlite/db.h"

namespace orvel::sqlite::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-sqlite-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opens <dir>/test.db with `cfg` (its path replaced); fails the test on error.
inline std::unique_ptr<DB> OpenDB(const TempDir& dir, Config cfg = DefaultConfig()) {
  cfg.path = dir.File("test.db");
  auto db = NewDB(base::Context(), cfg);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

}  // namespace orvel::sqlite::testing
