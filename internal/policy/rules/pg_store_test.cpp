/*
 * Tests PGStore against a schema database that starts with two tenants. Rule rows go in through a
 * helper that casts JSON text to jsonb and array literals to text[], and are then loaded through
 * the store or through an engine built on it. The cases cover ordering, NULL documents read as
 * empty, one wrong-shaped column failing the whole load, and engine reloads, including a failed
 * reload that keeps the earlier rules.
 */
#include "internal/policy/rules/pg_store.h"

#include <gtest/gtest.h>

#include "internal/policy/rules/engine.h"
#include "internal/storage/postgres/test_util.h"

namespace orvel::rules {
namespace {

using postgres::Value;

constexpr const char* kT1 = "7a1e0000-0000-4000-8000-000000000001";
constexpr const char* kT2 = "7a1e0000-0000-4000-8000-000000000002";

class PGStoreTest : public ::testing::Test {
 protected:
  // Rule rows reference tenants, so both are inserted first; each tenant's id, name and slug are
  // the same value.
  void SetUp() override {
    auto db = postgres::testing::NewSchemaDB();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    for (const char* t : {kT1, kT2}) Exec("INSERT INTO tenants (id, name, slug) VALUES ($1, $2, $3)", {t, t, t});
  }

  void Exec(std::string_view sql, const std::vector<Value>& params) {
    auto res = postgres::testing::Query(*db_, sql, params);
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().message();
  }
  // A rule row; NULL documents where a value is none. Returns its id.
  std::string Insert(const std::string& name, int priority, const std::string& created_at, Value scope, Value conditions,
                     Value any_of, Value action, Value tags, bool enabled = true, const std::string& tenant = kT1,
                     const std::string& source = "db") {
    // A default Value() binds SQL NULL; a literal such as {"a","b c"} becomes a two-element
    // text[]. Severity is always 'high', and created_at is set explicitly so ordering is
    // predictable.
    auto res = postgres::testing::Query(
        *db_,
        "INSERT INTO rules (tenant_id, name, enabled, priority, scope, conditions, any_of, action, severity, tags, "
        "source, created_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, $7::jsonb, $8::jsonb, 'high', $9::text[], "
        "$10, $11) RETURNING id::text",
        {tenant, name, enabled ? "true" : "false", std::to_string(priority), scope, conditions, any_of, action, tags,
         source, created_at});
    EXPECT_TRUE(res.ok()) << res.error().message();
    // An empty id on failure lets the test go on and fail on its own assertions.
    return res.ok() ? res->rows.at(0).at(0).value_or("") : "";
  }

  std::shared_ptr<postgres::DB> db_;
};

TEST_F(PGStoreTest, ReadsEnabledRowsInOrderWithNullDocumentsEmpty) {
  // "late" has the same priority as "bare" but a later created_at, so it sorts after it. "off" is
  // disabled and must not load, which leaves three rules.
  Insert("late", 5, "2026-01-02T10:00:01Z", "{}", "[]", Value(), R"({"decision":"deny"})", "{}");
  // This row has every document NULL, tenant kT2 and an empty source, to check the empty defaults,
  // the tenant fallback and the "db" source.
  Insert("bare", 5, "2026-01-02T10:00:00Z", Value(), Value(), Value(), Value(), "{}", true, kT2, "");
  const std::string first =
      Insert("first", 1, "2026-05-01T00:00:00Z", R"({"methods":["tools/call"],"tenant_ids":["t9"]})",
             R"([{"field":"result.text","op":"contains","value":"x","negate":true}])",
             R"([[{"field":"a","op":"exists"}]])", R"({"decision":"redact"})", R"({"a","b c"})");
  Insert("off", 0, "2026-01-01T00:00:00Z", "{}", "[]", Value(), "{}", "{}", false);

  auto rules = PGStore(db_->Pool()).LoadRules(base::Context());
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  // "first" has priority 1, the lowest among the enabled rows, so it leads.
  ASSERT_EQ(rules->size(), 3u);
  const Rule& r0 = (*rules)[0];
  EXPECT_EQ(r0.id, first);
  EXPECT_EQ(r0.name, "first");
  EXPECT_EQ(r0.scope.methods, std::vector<std::string>{"tools/call"});
  EXPECT_EQ(r0.scope.tenant_ids, std::vector<std::string>{"t9"});  // the scope's own tenants win
  ASSERT_EQ(r0.conditions.size(), 1u);
  EXPECT_TRUE(r0.conditions[0].negate);
  ASSERT_EQ(r0.any_of.size(), 1u);
  EXPECT_EQ(r0.action.decision, "redact");
  EXPECT_EQ(r0.tags, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(r0.severity, "high");

  const Rule& bare = (*rules)[1];
  EXPECT_EQ(bare.name, "bare");  // created first among equal priorities
  EXPECT_EQ(bare.scope.tenant_ids, std::vector<std::string>{kT2});
  EXPECT_TRUE(bare.conditions.empty());
  EXPECT_TRUE(bare.any_of.empty());
  EXPECT_TRUE(bare.tags.empty());
  EXPECT_EQ(bare.action.decision, "");
  EXPECT_EQ(bare.source, "db");
  EXPECT_TRUE(bare.enabled);
  EXPECT_EQ((*rules)[2].name, "late");
}

TEST_F(PGStoreTest, ADocumentOfTheWrongShapeFailsTheWholeLoad) {
  struct Case {
    const char* column;
    Value scope, conditions, any_of, action;
  };
  // Each case gives one column a JSON value of the wrong type. The "good" row has a lower priority
  // number and decodes first, so the failure shows that one bad row fails the load.
  const Case cases[] = {
      {"scope", R"("all")", "[]", Value(), "{}"},
      {"conditions", "{}", R"({"field":"x"})", Value(), "{}"},
      {"any_of", "{}", "[]", R"([{"field":"x"}])", "{}"},
      {"action", "{}", "[]", Value(), R"({"decision":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // This clears the previous case's rows, so only this case's bad row can fail.
    Exec("DELETE FROM rules", {});
    Insert("good", 1, "2026-01-01T00:00:00Z", "{}", "[]", Value(), "{}", "{}");
    const std::string id = Insert("bad", 2, "2026-01-01T00:00:00Z", c.scope, c.conditions, c.any_of, c.action, "{}");
    auto rules = PGStore(db_->Pool()).LoadRules(base::Context());
    ASSERT_FALSE(rules.ok());
    // rfind at position 0 checks that the message starts with the prefix naming the column and the
    // bad row's id.
    EXPECT_EQ(rules.error().message().rfind("rules store: decode " + std::string(c.column) + " for " + id + ": ", 0),
              0u)
        << rules.error().message();
  }
}

TEST_F(PGStoreTest, TheEngineReloadsFromTheServerDatabase) {
  auto engine = NewEngineWithStore(base::Context(), {}, std::shared_ptr<Store>(NewPGStore(db_->Pool())));
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // The count before any insert is seven. The inserted enabled row raises it to eight only after
  // Reload, which shows that Reload reads the store again.
  EXPECT_EQ((*engine)->RuleCount(), 7u);
  Insert("custom", 100, "2026-01-01T00:00:00Z", "{}", "[]", Value(), R"({"decision":"deny"})", "{}");
  ASSERT_TRUE((*engine)->Reload(base::Context()).ok());
  EXPECT_EQ((*engine)->RuleCount(), 8u);

  // A failing store keeps the engine's rules.
  Exec("ALTER TABLE rules RENAME TO rules_gone", {});
  // Renaming the table makes the store's query fail. The engine's "rules:" prefix wraps the
  // store's "query rules" text and the driver's message.
  auto st = (*engine)->Reload(base::Context());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("rules: rules store: query rules: ERROR: relation \"rules\" does not exist", 0),
            0u)
      << st.error().message();
  // The failed reload left the count unchanged.
  EXPECT_EQ((*engine)->RuleCount(), 8u);
}

}  // namespace
}  // namespace orvel::rules
