/*
 * Tests SQLiteStore against a migrated database in a temporary directory. Each fixture seeds
 * tenants t1 and t2, and Insert writes one rule row with JSON column texts. The cases cover load
 * order, the error for each bad JSON column, rows that are too deep or not UTF-8, a missing table,
 * and rules loaded into the engine next to the built-in rules.
 */
#include "internal/policy/rules/sqlite_store.h"

#include <gtest/gtest.h>

#include "internal/policy/rules/engine.h"
#include "internal/storage/sqlite/db.h"
#include "internal/storage/sqlite/test_util.h"

namespace orvel::rules {
namespace {

class SQLiteStoreTest : public ::testing::Test {
 protected:
  // Insert writes rows for tenant t1 or t2, so both tenants are created first.
  void SetUp() override {
    db_ = sqlite::testing::OpenMigratedDB(dir_);
    ASSERT_NE(db_, nullptr);
    for (const char* tenant : {"t1", "t2"}) {
      ASSERT_TRUE(
          db_->Pool().Exec(ctx_, "INSERT INTO tenants (id, name, slug) VALUES (?, ?, ?)", tenant, tenant, tenant).ok());
    }
  }

  // Inserts a row; the JSON columns take the given texts (NULL for any_of
  // when absent).
  void Insert(const std::string& id, int64_t priority, const std::string& created_at, const std::string& scope = "{}",
              const std::string& conditions = "[]", std::optional<std::string> any_of = std::nullopt,
              const std::string& action = R"({"decision":"deny"})", const std::string& tags = "[]",
              const std::string& source = "db", int enabled = 1, const std::string& tenant = "t1") {
    // The description is always bound as NULL, so the COALESCE to '' is exercised. The severity is
    // fixed at 'high', and an absent any_of binds NULL.
    auto res = db_->Pool().Exec(ctx_,
                                "INSERT INTO rules (id, tenant_id, name, description, enabled, priority, scope, "
                                "conditions, any_of, action, severity, tags, source, created_at) "
                                "VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, 'high', ?, ?, ?)",
                                id, tenant, "rule " + id, enabled, priority, scope, conditions, any_of, action, tags,
                                source, created_at);
    ASSERT_TRUE(res.ok()) << res.error().message();
  }

  base::Context ctx_;
  sqlite::testing::TempDir dir_;
  // Declared last, db_ is destroyed before dir_.
  std::unique_ptr<sqlite::DB> db_;
};

// The expected order is "first" at priority 1, then the priority-5 rows by instant. "early" is
// stored in the space-separated form, and "late" carries a half-second fraction past it. Equal
// instants fall back to id, so same-a comes before same-b.
TEST_F(SQLiteStoreTest, ReadsEnabledRowsInOrder) {
  // Same priority: creation instants decide, whatever form each row stored,
  // and the identifier settles equal instants.
  Insert("late", 5, "2026-01-02T10:00:00.5Z");
  Insert("early", 5, "2026-01-02 10:00:00");
  Insert("same-b", 5, "2026-01-02T10:00:01Z");
  Insert("same-a", 5, "2026-01-02T10:00:01Z");
  Insert("first", 1, "2026-05-01T00:00:00Z", R"({"methods":["tools/call"],"tenant_ids":["t9"]})",
         R"([{"field":"result.text","op":"gt","value":1000000,"negate":true}])", R"([[{"field":"a","op":"exists"}]])",
         R"({"decision":"redact","redactions":[{"field_path":"result.text","pattern":"x","replacement":"y"}]})",
         R"(["t"])", "");
  // "off" has the lowest priority, so it would come first if disabled rows were not filtered out.
  Insert("off", 0, "2026-01-01T00:00:00Z", "{}", "[]", std::nullopt, "{}", "[]", "db", 0);

  SQLiteStore store(db_->Pool());
  auto rules = store.LoadRules(ctx_);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *rules) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "early", "late", "same-a", "same-b"}));

  const Rule& first = (*rules)[0];
  EXPECT_EQ(first.name, "rule first");
  EXPECT_EQ(first.description, "");
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.scope.tenant_ids, std::vector<std::string>{"t9"});  // the scope's own list stays
  // The integer operand in the stored JSON reads back as a float.
  EXPECT_TRUE(first.conditions[0].value.is_number_float());
  EXPECT_TRUE(first.conditions[0].negate);
  ASSERT_EQ(first.any_of.size(), 1u);
  EXPECT_EQ(first.action.redactions.size(), 1u);
  EXPECT_EQ(first.severity, "high");
  EXPECT_EQ(first.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(first.source, "db");  // empty column

  const Rule& early = (*rules)[1];
  EXPECT_EQ(early.scope.tenant_ids, std::vector<std::string>{"t1"});  // from the row
  EXPECT_TRUE(early.any_of.empty());
  EXPECT_EQ(early.action.decision, "deny");
}

// Each case starts from an empty table with a good row "ok" ahead of the bad row "r". One bad row
// fails the whole load, and the message names the column and the rule id.
TEST_F(SQLiteStoreTest, DecodeAndQueryFailures) {
  struct Case {
    const char* name;
    std::string scope, conditions;
    std::optional<std::string> any_of;
    std::string action, tags;
    const char* want;
  } cases[] = {
      {"empty scope", "", "[]", std::nullopt, "{}", "[]",
       "rules sqlite store: decode scope for r: unexpected end of JSON input"},
      {"conditions object", "{}", "{}", std::nullopt, "{}", "[]",
       "rules sqlite store: decode conditions for r: json: cannot unmarshal object into Go value of type "
       "[]rules.Condition"},
      {"any_of not json", "{}", "[]", "[[", "{}", "[]",
       "rules sqlite store: decode any_of for r: unexpected end of JSON input"},
      {"action list", "{}", "[]", std::nullopt, "[]", "[]",
       "rules sqlite store: decode action for r: json: cannot unmarshal array into Go value of type rules.RuleAction"},
      {"tags of numbers", "{}", "[]", std::nullopt, "{}", "[1]",
       "rules sqlite store: decode tags for r: json: cannot unmarshal number into Go value of type string"},
  };
  SQLiteStore store(db_->Pool());
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Pool().Exec(ctx_, "DELETE FROM rules").ok());
    Insert("ok", 1, "2026-01-01T00:00:00Z");
    Insert("r", 2, "2026-01-01T00:00:00Z", c.scope, c.conditions, c.any_of, c.action, c.tags);
    auto got = store.LoadRules(ctx_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// Rows written by another program: whatever they hold, the load answers an
// error or a rule, and the daemon starts.
TEST_F(SQLiteStoreTest, OddRowsAreReadOrRefusedNeverFatal) {
  SQLiteStore store(db_->Pool());
  // 100000 nested arrays, to hit the decoder's depth limit; the load returns an error instead of
  // recursing that deep.
  const std::string deep =
      R"([{"field":"f","op":"eq","value":)" + std::string(100000, '[') + std::string(100000, ']') + "}]";
  Insert("deep", 1, "2026-01-01T00:00:00Z", "{}", deep);
  auto got = store.LoadRules(ctx_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "rules sqlite store: decode conditions for deep: json: exceeded max depth");

  // A Latin-1 text reads with U+FFFD in place of the byte; a null among
  // the tags reads as an empty tag.
  ASSERT_TRUE(db_->Pool().Exec(ctx_, "DELETE FROM rules").ok());
  // The "\xE9" byte on its own is not valid UTF-8; the expectation shows it read back as U+FFFD.
  Insert("latin1", 1, "2026-01-01T00:00:00Z", "{}", "[{\"field\":\"f\",\"op\":\"eq\",\"value\":\"caf\xE9\"}]",
         std::nullopt, R"({"decision":"deny"})", R"(["a",null])");
  got = store.LoadRules(ctx_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].conditions.at(0).value, "caf\uFFFD");
  EXPECT_EQ((*got)[0].tags, (std::vector<std::string>{"a", ""}));
}

TEST_F(SQLiteStoreTest, MissingTable) {
  // The query failure is wrapped with the "query" prefix.
  ASSERT_TRUE(db_->Pool().ExecScript(ctx_, "DROP TABLE rules").ok());
  EXPECT_EQ(NewSQLiteStore(db_->Pool())->LoadRules(ctx_).error().message(),
            "rules sqlite store: query: no such table: rules");
}

// RuleCount is 9: the two rows plus seven built-in rules. Only db-rule matches for t1, because
// other-tenant takes t2 from its row as its scope.
TEST_F(SQLiteStoreTest, FeedsTheEngine) {
  Insert("db-rule", 1, "2026-01-01T00:00:00Z", R"({"methods":["custom"]})");
  Insert("other-tenant", 1, "2026-01-01T00:00:00Z", R"({"methods":["custom"]})", "[]", std::nullopt,
         R"({"decision":"deny"})", "[]", "db", 1, "t2");
  auto engine = NewEngineWithStore(ctx_, {}, NewSQLiteStore(db_->Pool()));
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  EXPECT_EQ((*engine)->RuleCount(), 9u);
  auto matches = (*engine)->Evaluate(ctx_, EvalRequest{.method = "custom", .tenant_id = "t1"});
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].rule->id, "db-rule");
}

}  // namespace
}  // namespace orvel::rules
