// GoogleTest helpers: the framework-free ones of test_support.h, and their
// forms that fail the test on error.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::sqlite::testing {

// Opens DBFile(dir) with `cfg` (its path replaced); fails the test on error.
inline std::unique_ptr<DB> OpenDB(const TempDir& dir, Config cfg = DefaultConfig()) {
  auto db = Open(dir, std::move(cfg));
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

// OpenDB with every migration applied.
inline std::unique_ptr<DB> OpenMigratedDB(const TempDir& dir, Config cfg = DefaultConfig()) {
  auto db = OpenMigrated(dir, std::move(cfg));
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

}  // namespace orvel::sqlite::testing
