// The database schema and its migrations.
//
// The schema is built by numbered migration files compiled into the program
// (migrations/NNN_name.sql). Each file holds an up section and a down
// section, each opened by an annotation line:
//
//   -- +orvel Up
//   CREATE TABLE ...;
//   -- +orvel Down
//   DROP TABLE ...;
//
// A section is one statement block, sent to SQLite whole. Each migration is
// applied or rolled back in its own transaction together with its row in the
// version table (orvel_db_version): a failing migration is undone whole and
// the run stops there, while migrations applied before it stay applied.
//
//   if (auto st = sqlite::Run(ctx, db->Pool(), sqlite::kDirectionUp); !st.ok()) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::sqlite {

// What Run does. The empty text means "up"; any other text is unknown.
using Direction = std::string_view;
inline constexpr Direction kDirectionUp = "up";          // apply every pending migration, lowest first
inline constexpr Direction kDirectionDown = "down";      // roll back the highest applied one
inline constexpr Direction kDirectionRedo = "redo";      // roll back the highest applied one and apply it again
inline constexpr Direction kDirectionReset = "reset";    // roll back every applied one, highest first
inline constexpr Direction kDirectionStatus = "status";  // read the state of every migration

// Runs the compiled-in migrations in `direction`. Errors:
//   "sqlite migrations: build provider: %w"   the migration files are malformed
//   "sqlite migrations: redo (down): %w"      the rollback step of redo failed
//   "sqlite migrations: %s failed: %w"        the operation failed (%s: the direction)
//   "sqlite migrations: unknown direction %q"
base::Status Run(const base::Context& ctx, Handle& db, Direction direction);

// One migration file: its name ("001_init.sql") and its text.
struct MigrationFile {
  std::string_view name;
  std::string_view text;
};

// The files compiled into the program, in version order.
std::span<const MigrationFile> EmbeddedMigrations();

// Run over the given files instead of the compiled-in ones.
base::Status RunMigrations(const base::Context& ctx, Handle& db, Direction direction,
                           std::span<const MigrationFile> files);

// The state of one migration.
struct MigrationState {
  int64_t version = 0;
  std::string name;  // the file name
  bool applied = false;
  std::string applied_at;  // SQLite's "YYYY-MM-DD HH:MM:SS"; empty while pending
};

// The state of every given migration, in version order; changes nothing
// (a database without a version table has every migration pending).
base::Result<std::vector<MigrationState>> ReadMigrationStatus(const base::Context& ctx, Handle& db,
                                                              std::span<const MigrationFile> files);

}  // namespace orvel::sqlite
