/*
 * Tests schema application against fresh empty databases: a full run and a repeat, concurrent
 * runs, a failing file in the middle, and misnamed files refused before anything runs.
 */
#include "internal/storage/postgres/schema.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/storage/postgres/test_util.h"

namespace orvel::postgres {
namespace {

// A fresh 30-second deadline for each call.
base::Context Timeout() { return base::Context::WithTimeout(base::Context(), std::chrono::seconds(30)); }

std::shared_ptr<DB> EmptyDB() {
  auto db = testing::NewEmptyDB();
  EXPECT_TRUE(db.ok()) << db.error().message();
  // A failed open returns null so the caller's ASSERT_NE ends the test.
  return db.ok() ? *db : nullptr;
}

std::vector<std::string> Tables(DB& db) {
  auto rows = testing::Query(db,
                             "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                             "ORDER BY table_name");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const Row& r : rows->rows) out.push_back(r[0].value_or(""));
  }
  return out;
}

TEST(SchemaTest, AppliesEveryFileOnceAndAgainIsANoOp) {
  auto db = EmptyDB();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(ApplySchema(Timeout(), db->Pool()).ok());
  // Alphabetical, matching the ORDER BY in Tables.
  const std::vector<std::string> want = {"agents",      "approvals",  "audit_events", "calls",
                                         "detections",  "graph_edges", "graph_nodes", "incidents",
                                         "mcp_servers", "orvel_schema_version", "policies", "rules",
                                         "sessions",    "tenants",    "tool_snapshots", "tools",
                                         "users"};
  EXPECT_EQ(Tables(*db), want);
  auto before = AppliedSchemaVersions(Timeout(), db->Pool());
  ASSERT_TRUE(before.ok());
  // One recorded version per compiled-in file.
  EXPECT_EQ(before->size(), EmbeddedSchema().size());

  // Two programs starting at once: both succeed, each file runs once.
  base::Status a, b;
  // Both threads share one pool; the per-file advisory lock makes one wait, then find each version
  // recorded.
  std::thread t1([&] { a = ApplySchema(Timeout(), db->Pool()); });
  std::thread t2([&] { b = ApplySchema(Timeout(), db->Pool()); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(*AppliedSchemaVersions(Timeout(), db->Pool()), *before);
}

TEST(SchemaTest, AFailingFileIsUndoneWholeAndStopsTheRun) {
  auto db = EmptyDB();
  ASSERT_NE(db, nullptr);
  // Listed out of order: 0001 runs and commits first, 0002 fails after creating b and b2, and 0003
  // never runs.
  const SchemaFile files[] = {
      {"0002_b.sql", "CREATE TABLE b (id int); CREATE TABLE b2 (id int); SELECT no_such_function();"},
      {"0001_a.sql", "CREATE TABLE a (id int);"},
      {"0003_c.sql", "CREATE TABLE c (id int);"},
  };
  base::Status st = ApplySchemaFiles(Timeout(), db->Pool(), files);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 only matches at the start, so this is a prefix test on the wrapped
  // message.
  EXPECT_EQ(st.error().message().rfind("postgres schema: 0002_b.sql: ERROR: function no_such_function() does not exist",
                                       0),
            0u)
      << st.error().message();
  // b and b2 were rolled back with the failing statement.
  EXPECT_EQ(Tables(*db), (std::vector<std::string>{"a", "orvel_schema_version"}));
  EXPECT_EQ(*AppliedSchemaVersions(Timeout(), db->Pool()), std::vector<int64_t>{1});
}

TEST(SchemaTest, RefusesMisnamedFilesBeforeRunningAny) {
  auto db = EmptyDB();
  ASSERT_NE(db, nullptr);
  // Each breaks one rule: no leading digits, not .sql, version 0, '-' instead of '_'; 0001_a.sql
  // comes first yet must not run.
  for (std::string_view name : {"init.sql", "0001_init.txt", "0_x.sql", "0001-init.sql"}) {
    const SchemaFile files[] = {{"0001_a.sql", "CREATE TABLE a (id int);"}, {name, "SELECT 1;"}};
    base::Status st = ApplySchemaFiles(Timeout(), db->Pool(), files);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message(),
              "postgres schema: file \"" + std::string(name) + "\": name is not <version>_<name>.sql");
  }
  // 01 and 0001 both parse to version 1.
  const SchemaFile twice[] = {{"0001_a.sql", "SELECT 1;"}, {"01_b.sql", "SELECT 1;"}};
  EXPECT_FALSE(ApplySchemaFiles(Timeout(), db->Pool(), twice).ok());
  // Not even the version table exists, since no file ran.
  EXPECT_TRUE(Tables(*db).empty());
}

}  // namespace
}  // namespace orvel::postgres
