// GoogleTest helpers: the framework-free ones of test_support.h, and their
// forms that fail the test on error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/handle.h"
#include "internal/storage/sqlite/test_support.h"

namespace orvel::sqlite::testing {

// The context of the calls that nothing cancels.
inline const base::Context kCtx;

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

// The first column of every row as text; fails the test on error.
inline std::vector<std::string> TextColumn(base::Result<Rows> rows) {
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  while (rows->Next()) out.push_back(rows->Text(0));
  EXPECT_TRUE(rows->Err().ok()) << rows->Err().message();
  return out;
}

}  // namespace orvel::sqlite::testing
