/*
 * Loads the enabled rules from the SQLite `rules` table. It refuses NULL in required columns, and
 * decodes the JSON text of the scope, condition, any_of, action and tag columns into a Rule. The
 * query's ORDER BY fixes the rule order, and the first bad row ends the load with an error naming
 * its column and rule id.
 */
#include "internal/policy/rules/sqlite_store.h"

#include <string>
#include <utility>

#include "internal/policy/rules/column_decode.h"

namespace orvel::rules {
namespace {

// Creation times are ordered as instants (time_key), whatever form each row
// stored; the identifier settles rows created in the same instant, so that
// rules of equal priority keep one order from one start to the next.
constexpr std::string_view kSelectEnabled =
    "SELECT id, tenant_id, name, COALESCE(description, ''), enabled, priority, scope, conditions, "
    "COALESCE(any_of, '[]'), action, severity, tags, source "
    "FROM rules WHERE enabled = 1 ORDER BY priority ASC, time_key(created_at) ASC, id ASC";

// Column names by SELECT position, used only in the NULL error; the order must match
// kSelectEnabled.
constexpr const char* kColumns[] = {"id",         "tenant_id", "name",   "description", "enabled", "priority", "scope",
                                    "conditions", "any_of",    "action", "severity",    "tags",    "source"};

}  // namespace

// A JSON null gives an empty tag list, and a null element gives an empty tag. Any other non-string
// fails with the unmarshal message.
base::Result<std::vector<std::string>> ReadTags(const base::Json& j) {
  std::vector<std::string> tags;
  if (j.is_null()) return tags;
  if (!j.is_array()) {
    return base::UnmarshalError(j, "Go value of type []string");
  }
  for (const auto& e : j) {
    if (e.is_null()) {
      tags.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      return base::UnmarshalError(e, "Go value of type string");
    }
    tags.push_back(e.get<std::string>());
  }
  return tags;
}


base::Result<std::vector<Rule>> SQLiteStore::LoadRules(const base::Context& ctx) {
  auto rows = db_.Query(ctx, kSelectEnabled);
  if (!rows.ok()) return base::Error::Wrap(rows.error(), "rules sqlite store: query");
  constexpr std::string_view kPrefix = "rules sqlite store";
  std::vector<Rule> rules;
  while (rows->Next()) {
    // Columns 3 and 8 are not checked, since the query wraps them in COALESCE. Columns 4 and 5 are
    // read as Bool and Int64 without a NULL check.
    for (int col : {0, 1, 2, 6, 7, 9, 10, 11, 12}) {
      if (rows->IsNull(col)) {
        return base::Error::New(std::string("rules sqlite store: scan rule: column ") + kColumns[col] + " is NULL");
      }
    }
    Rule r;
    r.id = rows->Text(0);
    const std::string tenant = rows->Text(1);
    r.name = rows->Text(2);
    r.description = rows->Text(3);
    r.enabled = rows->Bool(4);
    r.priority = rows->Int64(5);
    // The decodes run in column order and stop at the first failure, so the error names the first
    // bad column.
    base::Status st = DecodeColumn(rows->TextView(6), kPrefix, "scope", r.id, RuleScope::FromJson, r.scope);
    if (st.ok()) st = DecodeColumn(rows->TextView(7), kPrefix, "conditions", r.id, ConditionsFromJson, r.conditions);
    if (st.ok()) st = DecodeColumn(rows->TextView(8), kPrefix, "any_of", r.id, AnyOfFromJson, r.any_of);
    if (st.ok()) st = DecodeColumn(rows->TextView(9), kPrefix, "action", r.id, RuleAction::FromJson, r.action);
    if (st.ok()) st = DecodeColumn(rows->TextView(11), kPrefix, "tags", r.id, ReadTags, r.tags);
    if (!st.ok()) return st.error();
    // The row's tenant is applied only when the scope itself lists no tenants.
    if (r.scope.tenant_ids.empty() && !tenant.empty()) r.scope.tenant_ids = {tenant};
    r.severity = rows->Text(10);
    r.source = rows->Text(12);
    if (r.source.empty()) r.source = "db";
    rules.push_back(std::move(r));
  }
  // A failure while stepping rows is detected only after the loop ends.
  if (!rows->Err().ok()) return base::Error::Wrap(rows->Err(), "rules sqlite store: iterate");
  return rules;
}

std::unique_ptr<SQLiteStore> NewSQLiteStore(sqlite::Handle& db) { return std::make_unique<SQLiteStore>(db); }

}  // namespace orvel::rules
