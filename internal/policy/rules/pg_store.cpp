/*
 * Loads the enabled rules from the server database in one query and turns each row into a Rule.
 * SQL COALESCE turns NULL JSON documents into empty ones, the remaining required columns are
 * checked for NULL, and the JSON columns go through DecodeColumn under a shared error prefix. The
 * first bad row or column ends the load with an error and no rules.
 */
#include "internal/policy/rules/pg_store.h"

#include <string>
#include <utility>

#include "internal/policy/rules/column_decode.h"

namespace orvel::rules {
namespace {

// Columns are read by position below, so this select list must keep the order of kColumns.
constexpr std::string_view kSelectEnabled =
    "SELECT id::text, tenant_id::text, name, COALESCE(description, ''), priority, "
    "COALESCE(scope, '{}'::jsonb)::text, COALESCE(conditions, '[]'::jsonb)::text, "
    "COALESCE(any_of, '[]'::jsonb)::text, COALESCE(action, '{}'::jsonb)::text, severity, "
    "COALESCE(array_to_json(array_remove(tags, NULL)), '[]'::json)::text, source "
    "FROM rules WHERE enabled ORDER BY priority ASC, created_at ASC, id ASC";

constexpr const char* kColumns[] = {"id",     "tenant_id", "name",     "description", "priority", "scope",
                                    "conditions", "any_of", "action", "severity",    "tags",     "source"};

}  // namespace

base::Result<std::vector<Rule>> PGStore::LoadRules(const base::Context& ctx) {
  auto lease = pool_.Acquire(ctx);
  if (!lease.ok()) return base::Error::Wrap(lease.error(), "rules store: query rules");
  auto res = (*lease)->Exec(ctx, kSelectEnabled);
  if (!res.ok()) return base::Error::Wrap(res.error(), "rules store: query rules");
  constexpr std::string_view kPrefix = "rules store";
  std::vector<Rule> rules;
  rules.reserve(res->rows.size());
  for (const postgres::Row& row : res->rows) {
    // These are the positions of id, tenant_id, name, priority, severity and source, the columns
    // without a COALESCE, which are dereferenced below.
    for (int col : {0, 1, 2, 4, 9, 11}) {
      if (!row.at(col)) {
        return base::Error::New(std::string("rules store: scan rule: column ") + kColumns[col] + " is NULL");
      }
    }
    Rule r;
    r.id = *row[0];
    const std::string& tenant = *row[1];
    r.name = *row[2];
    r.description = row[3].value_or("");
    r.enabled = true;
    // Priority arrives as text, e.g. "5" parses to 5; a non-numeric value fails the whole load.
    auto priority = base::ParseInt(*row[4]);
    if (!priority.ok()) return base::Error::Wrap(priority.error(), "rules store: scan rule");
    r.priority = *priority;
    // Each decode runs only if the ones before it succeeded, so the first failing column's error
    // is the one returned.
    base::Status st = DecodeColumn(*row[5], kPrefix, "scope", r.id, RuleScope::FromJson, r.scope);
    if (st.ok()) st = DecodeColumn(*row[6], kPrefix, "conditions", r.id, ConditionsFromJson, r.conditions);
    if (st.ok()) st = DecodeColumn(*row[7], kPrefix, "any_of", r.id, AnyOfFromJson, r.any_of);
    if (st.ok()) st = DecodeColumn(*row[8], kPrefix, "action", r.id, RuleAction::FromJson, r.action);
    if (st.ok()) st = DecodeColumn(row[10].value_or("[]"), kPrefix, "tags", r.id, ReadTags, r.tags);
    if (!st.ok()) return st.error();
    // E.g. scope {} on a row of tenant T yields tenant_ids {T}, while a scope that names tenants
    // keeps its own list; this must run after the scope decode.
    if (r.scope.tenant_ids.empty() && !tenant.empty()) r.scope.tenant_ids = {tenant};
    r.severity = *row[9];
    r.source = *row[11];
    if (r.source.empty()) r.source = "db";
    rules.push_back(std::move(r));
  }
  return rules;
}

std::unique_ptr<PGStore> NewPGStore(postgres::ConnPool& pool) { return std::make_unique<PGStore>(pool); }

}  // namespace orvel::rules
