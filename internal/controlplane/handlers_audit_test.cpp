/*
 * Checks GET /api/v1/audit against SQLite rows inserted by hand or by the recorder. It covers the
 * newest-first order as instants across both stored time forms, tenant filtering, the exact JSON
 * of a page, clamping of limit and offset, and the answers for a missing tenant claim, no attached
 * database and a dropped table. SetUp seeds four rows before each test, and each test calls Start
 * itself after any rows of its own.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_test_util.h"

namespace orvel::controlplane {
namespace {

using testing::kDemoTenant;
using testing::kTenant;

// A fixed actor id, stored only on c-0630, so its "user:<id>" actor can be checked.
constexpr std::string_view kActor = "5f1c2a9e-8d1b-4c3e-9a7f-0b6d2e4c8a11";

class AuditListTest : public testing::RestTest {
 protected:
  void SetUp() override {
    // Both stored forms on one date: as text every RFC 3339 row sorts
    // before every "date blank time" row, whatever the hour.
    Insert("a-0900", kTenant, "system", std::nullopt, "event.publish", std::nullopt, "2025-06-02 09:00:00");
    Insert("b-1000", kTenant, "agent", std::nullopt, "agent.registered", "agent", "2025-06-02T10:00:00Z");
    // 08:30 at +02:00 is 06:30 UTC, so c-0630 is the oldest of the four and the full order by
    // instant is b, d, a, c. Each id carries its UTC time.
    Insert("c-0630", kDemoTenant, "user", std::string(kActor), "approval.decided", "approval",
           "2025-06-02T08:30:00+02:00");
    Insert("d-0930", kTenant, "system", std::nullopt, "rule.created", "rule", "2025-06-02 09:30:00.5");
  }

  void Insert(std::string_view id, std::string_view tenant, std::string_view kind, std::optional<std::string> actor,
              std::string_view action, std::optional<std::string> resource_kind, std::string_view created_at) {
    // resource_id is "<id>-res" only when a resource kind is given, else NULL, which the list
    // writes as an empty string (see a-0900).
    std::optional<std::string> resource_id;
    if (resource_kind) resource_id = std::string(id) + "-res";
    Exec(
        "INSERT INTO audit_events (id, tenant_id, actor_id, actor_kind, action, resource_kind, resource_id, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, tenant, actor, kind, action, resource_kind, resource_id, created_at);
  }

  // Returns the ids of one page in order, checking for status 200 and that total equals the number
  // of entries on the page.
  std::vector<std::string> Ids(const std::string& path) {
    auto res = Call("GET", path);
    EXPECT_EQ(res.status, 200) << res.body;
    base::Json body = Body(res);
    std::vector<std::string> ids;
    for (const auto& e : body["entries"]) ids.push_back(e["id"].get<std::string>());
    EXPECT_EQ(body["total"], ids.size());
    return ids;
  }
};

TEST_F(AuditListTest, EveryTenantNewestFirstAsInstants) {
  Start();
  EXPECT_EQ(Ids("/api/v1/audit"), (std::vector<std::string>{"b-1000", "d-0930", "a-0900", "c-0630"}));
  EXPECT_EQ(Ids("/api/v1/audit?tenant_id=" + std::string(kTenant)),
            (std::vector<std::string>{"b-1000", "d-0930", "a-0900"}));
  EXPECT_EQ(Ids("/api/v1/audit?tenant_id=" + std::string(kDemoTenant)), std::vector<std::string>{"c-0630"});
  EXPECT_EQ(Ids("/api/v1/audit?tenant_id=nobody"), std::vector<std::string>{});

  // Entries in field order; times in their stored zone; the actor's missing
  // id reads "system".
  auto res = Call("GET", "/api/v1/audit?limit=2&offset=1");
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  // Offset 1 skips b-1000 and limit 2 keeps d-0930 and a-0900. Total counts the page, not every
  // row.
  EXPECT_EQ(res.body,
            "{\"entries\":["
            "{\"id\":\"d-0930\",\"tenant_id\":\"00000000-0000-0000-0000-000000000001\",\"actor\":\"system:system\","
            "\"action\":\"rule.created\",\"resource_type\":\"rule\",\"resource_id\":\"d-0930-res\","
            "\"created_at\":\"2025-06-02T09:30:00.5Z\"},"
            "{\"id\":\"a-0900\",\"tenant_id\":\"00000000-0000-0000-0000-000000000001\",\"actor\":\"system:system\","
            "\"action\":\"event.publish\",\"resource_type\":\"\",\"resource_id\":\"\","
            "\"created_at\":\"2025-06-02T09:00:00Z\"}],\"total\":2}\n");
  base::Json all = Body(Call("GET", "/api/v1/audit"));
  EXPECT_EQ(all["entries"][0]["actor"], "agent:system");
  EXPECT_EQ(all["entries"][3]["actor"], "user:" + std::string(kActor));
  EXPECT_EQ(all["entries"][3]["created_at"], "2025-06-02T08:30:00+02:00");
}

TEST_F(AuditListTest, RowsTheRecorderWrote) {
  auto recorder = events::NewSQLiteRecorder(db_->Pool(), clock_);
  ASSERT_TRUE(
      recorder->RecordAudit(base::Context(), {.tenant_id = std::string(kDemoTenant), .action = "event.publish"}).ok());
  // SQLite's julianday of 'yesterday' is NULL, and NULLs sort last under DESC, so c-0630 falls
  // below the recorder's row.
  Exec("UPDATE audit_events SET created_at = 'yesterday' WHERE id = 'c-0630'");
  Start();
  base::Json body = Body(Call("GET", "/api/v1/audit?tenant_id=" + std::string(kDemoTenant)));
  ASSERT_EQ(body["total"], 2);
  EXPECT_EQ(body["entries"][0]["actor"], "system:system");
  EXPECT_EQ(body["entries"][0]["resource_type"], "");
  // An unreadable time is the zero time, and comes after every real one.
  EXPECT_EQ(body["entries"][1]["id"], "c-0630");
  EXPECT_EQ(body["entries"][1]["created_at"], "0001-01-01T00:00:00Z");
}

TEST_F(AuditListTest, PaginationIsClamped) {
  // Adds 250 bulk rows on 2024-01-01. bulk-i is at 00:MM:SS with i/60 minutes and i%60 seconds, so
  // bulk-250 is at 00:04:10. All are older than the four SetUp rows, giving 254 rows in all.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO audit_events (id, tenant_id, action, created_at) "
      "SELECT printf('bulk-%03d', i), ?, 'bulk', printf('2024-01-01 00:%02d:%02d', i / 60, i % 60) FROM n",
      kTenant);
  Start();
  // Positions run b, d, a, c, then bulk-250 down to bulk-001, so position p from 4 up holds
  // bulk-(254 − p). Offset 250 starts at bulk-004 and leaves four rows, and offset 254 is past the
  // end. Limit is cut to 200 and raised to 1, "abc" gives the default 50, "7x" gives 7, and a
  // negative offset counts from 0.
  struct Case {
    std::string query;
    size_t want;
    std::string first;
  } cases[] = {
      {"", 50, "b-1000"},
      {"?limit=500", 200, "b-1000"},
      {"?limit=0", 1, "b-1000"},
      {"?limit=-3", 1, "b-1000"},
      {"?limit=abc", 50, "b-1000"},
      {"?limit=7x", 7, "b-1000"},
      {"?limit=200&offset=250", 4, "bulk-004"},
      {"?offset=254", 0, ""},
      {"?offset=9999", 0, ""},
      {"?limit=1&offset=-5", 1, "b-1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto ids = Ids("/api/v1/audit" + c.query);
    EXPECT_EQ(ids.size(), c.want);
    if (!ids.empty()) {
      EXPECT_EQ(ids[0], c.first);
    }
  }
}

TEST_F(AuditListTest, TenantRulesAndFailures) {
  // In production mode without a claimed tenant both paths are refused, even the one naming a
  // tenant.
  Start({.production = true});
  for (std::string path : {std::string("/api/v1/audit"), "/api/v1/audit?tenant_id=" + std::string(kTenant)}) {
    auto res = Call("GET", path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "{\"error\":\"authenticated tenant claim is required\"}\n");
  }

  // With neither a server database nor SQLite attached, the handler answers an empty list, not an
  // error.
  Start({.attach_sqlite = false});
  auto none = Call("GET", "/api/v1/audit");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"entries\":[],\"total\":0}\n");

  Start();
  // The failed query is answered as a generic 500 that carries no database message.
  Exec("DROP TABLE audit_events");
  auto failed = Call("GET", "/api/v1/audit");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"database query failed\"}\n");
}

}  // namespace
}  // namespace orvel::controlplane
