// The rule store over the daemon's SQLite database: the enabled rows of the
// `rules` table, whose list and record columns hold JSON text.
#pragma once

#include <memory>
#include <vector>

#include "internal/policy/rules/store.h"
#include "internal/storage/sqlite/handle.h"

namespace orvel::rules {

class SQLiteStore final : public Store {
 public:
  // `db` is the shared handle; it outlives the store.
  explicit SQLiteStore(sqlite::Handle& db) : db_(db) {}

  // The enabled rules by priority, then creation time, then identifier. A
  // rule whose scope names no tenant is scoped to its row's tenant; an empty
  // source reads "db". Any failure yields no rules.
  base::Result<std::vector<Rule>> LoadRules(const base::Context& ctx) override;

 private:
  sqlite::Handle& db_;
};

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db);

}  // namespace orvel::rules
