// Helpers for tests and benchmarks, free of any test framework: a temporary
// folder removed afterwards, and a database in it with every migration
// applied. test_util.h adds the GoogleTest forms.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/temp_dir.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/migrate.h"

namespace orvel::sqlite::testing {

// The temporary folder of every test (base/temp_dir.h).
using TempDir = base::testing::TempDir;

// The database file in `dir` that Open and OpenMigrated open.
inline std::string DBFile(const TempDir& dir) { return dir.File("test.db"); }

// Opens DBFile(dir) with `cfg` (its path replaced).
inline base::Result<std::unique_ptr<DB>> Open(const TempDir& dir, Config cfg = DefaultConfig()) {
  cfg.path = DBFile(dir);
  return NewDB(base::Context(), cfg);
}

// A database file with every migration applied, made once per program and
// copied by OpenMigrated: migrating takes far longer than copying a file.
inline const base::Result<std::string>& MigratedTemplate() {
  static const TempDir dir;
  static const base::Result<std::string> path = []() -> base::Result<std::string> {
    auto db = Open(dir);
    if (!db.ok()) return db.error();
    if (base::Status st = Run(base::Context(), (*db)->Pool(), kDirectionUp); !st.ok()) return st.error();
    // Everything into the main file, which is all that is copied.
    if (base::Status st = (*db)->Pool().ExecScript(base::Context(), "PRAGMA wal_checkpoint(TRUNCATE)"); !st.ok()) {
      return st.error();
    }
    if (base::Status st = (*db)->Close(); !st.ok()) return st.error();
    return DBFile(dir);
  }();
  return path;
}

// Opens DBFile(dir) with `cfg` (its path replaced) after copying a database
// with every migration applied there (an existing file is replaced).
inline base::Result<std::unique_ptr<DB>> OpenMigrated(const TempDir& dir, Config cfg = DefaultConfig()) {
  const auto& tmpl = MigratedTemplate();
  if (!tmpl.ok()) return tmpl.error();
  std::error_code ec;
  std::filesystem::copy_file(*tmpl, DBFile(dir), std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copy " + *tmpl + ": " + ec.message());
  return Open(dir, std::move(cfg));
}

}  // namespace orvel::sqlite::testing
