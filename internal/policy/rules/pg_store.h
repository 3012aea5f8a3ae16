// The rule store over a server database: the enabled rows of its `rules`
// table, whose record and list columns are JSON documents and whose tags are
// a text array.
#pragma once

#include <memory>
#include <vector>

#include "internal/policy/rules/store.h"
#include "internal/storage/postgres/pool.h"

namespace orvel::rules {

class PGStore final : public Store {
 public:
  // `pool` outlives the store.
  explicit PGStore(postgres::ConnPool& pool) : pool_(pool) {}

  // The enabled rules by priority, then creation time, then identifier. NULL
  // documents read as empty (an empty object for scope and action, an empty
  // list for conditions and any_of, no tags); a rule whose scope names no
  // tenant is scoped to its row's tenant; an empty source reads "db". Errors:
  // "rules store: query rules: %w", "rules store: scan rule: %w",
  // "rules store: decode <column> for <id>: %w". Any failure yields no rules.
  base::Result<std::vector<Rule>> LoadRules(const base::Context& ctx) override;

 private:
  postgres::ConnPool& pool_;
};

std::unique_ptr<PGStore> NewPGStore(postgres::ConnPool& pool);

}  // namespace orvel::rules
