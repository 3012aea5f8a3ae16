/*
 * Table tests for the shared handler helpers. Each case feeds a request, JSON value, row or text
 * through one helper and compares the result with the expected output, including the edge cases
 * the helpers handle: clamped or unreadable paging values, tenant scoping in development versus
 * production, timestamp forms that are refused, fallback decisions, HTML-escaped JSON answers and
 * dropped server rows.
 */
#include "internal/controlplane/helpers.h"

#include <gtest/gtest.h>

#include "internal/auth/claims.h"

namespace orvel::controlplane {
namespace {

TEST(HelpersTest, Pagination) {
  struct Case {
    std::string query;
    int64_t limit, offset;
  };
  // "%2030" decodes to " 30" and reads as 30 after the leading blank; the twenty-digit limit
  // overflows 64 bits, so it is unreadable and keeps 50.
  const Case cases[] = {
      {"", 50, 0},
      {"limit=0", 1, 0},
      {"limit=1000", 200, 0},
      {"limit=abc", 50, 0},
      {"limit=25xyz", 25, 0},
      {"limit=%2030", 30, 0},
      {"limit=-7", 1, 0},
      {"limit=+7", 7, 0},
      {"limit=", 50, 0},
      {"offset=-5", 50, -5},
      {"offset=10&limit=5", 5, 10},
      {"offset=x", 50, 0},
      {"limit=99999999999999999999", 50, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto req = httpserver::Request::Make("GET", "/api/v1/calls?" + c.query);
    const Pagination p = ParsePagination(*req);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.offset, c.offset);
  }
}

TEST(HelpersTest, ScopedTenantInDevelopmentAndProduction) {
  const std::string def = "00000000-0000-0000-0000-000000000001";
  const base::EnvLookup dev = base::MapEnv({});
  // The environment value has surrounding blanks and a capital letter and still counts as
  // production, as the refusals below show.
  const base::EnvLookup prod = base::MapEnv({{"ORVEL_ENV", " Production "}});
  auto local = httpserver::Request::Make("GET", "/");
  // The same identity the REST rig stamps: subject "local", role admin, no tenant, so development
  // passes `requested` through unchanged.
  auth::WithLocalSubject(*local, "local", "", {"admin"});
  EXPECT_EQ(*ScopedTenantID(*local, def, dev), def);
  EXPECT_EQ(*ScopedTenantID(*local, "", dev), "");
  EXPECT_TRUE(ScopedTenantID(*local, def, prod).error().Is(ErrTenantClaimRequired()));
  EXPECT_EQ(ScopedTenantID(*local, "", prod).error().message(), "authenticated tenant claim is required");

  auto tenant_a = httpserver::Request::Make("GET", "/");
  auth::WithLocalSubject(*tenant_a, "u", "A", {});
  // With a tenant claim, production no longer refuses, and an empty `requested` becomes the claim.
  EXPECT_EQ(*ScopedTenantID(*tenant_a, "", prod), "A");
  EXPECT_EQ(*ScopedTenantID(*tenant_a, "A", dev), "A");
  EXPECT_EQ(ScopedTenantID(*tenant_a, "B", dev).error().message(), "tenant_id does not match token claims");

  EXPECT_EQ(TenantAndPlanFromClaims(*tenant_a), (std::pair<std::string, std::string>{"A", ""}));
  EXPECT_EQ(AuthenticatedSubject(*local), "local");
  // Re-stamps the request with a whitespace-only subject, which must then count as absent.
  auth::WithLocalSubject(*local, " \t", "", {});
  EXPECT_FALSE(AuthenticatedSubject(*local));
  EXPECT_FALSE(AuthenticatedSubject(*httpserver::Request::Make("GET", "/")));
}

TEST(HelpersTest, StoredTimes) {
  // "+00:00" comes back as "Z" because the offset is zero; ".120" loses its trailing zero when
  // formatted; every rejected form gives the zero time.
  const std::pair<std::string, std::string> cases[] = {
      {"2026-01-02 03:04:05", "2026-01-02T03:04:05Z"},
      {"2026-01-02 03:04:05.120", "2026-01-02T03:04:05.12Z"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.123456789+02:00", "2026-01-02T03:04:05.123456789+02:00"},
      {"2026-01-02T03:04:05-05:30", "2026-01-02T03:04:05-05:30"},
      {"2026-01-02 03:04:05+02:00", "2026-01-02T03:04:05+02:00"},
      {"2026-01-02 03:04:05.5-01:00", "2026-01-02T03:04:05.5-01:00"},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"2026-01-02T03:04:05", "0001-01-01T00:00:00Z"},   // a T form needs its zone
      {"2026-01-02 03:04:05Z", "0001-01-01T00:00:00Z"},  // a blank form takes no Z
      {"2026-02-30 00:00:00", "0001-01-01T00:00:00Z"},
      {"2026-01-02 03:04:05.1234567890", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [stored, written] : cases) EXPECT_EQ(ParseSQLiteTimestamp(stored).Format(), written) << stored;
  // The instant is stored in UTC: 05:04:05 at +02:00 is 03:04:05 UTC.
  EXPECT_EQ(ParseSQLiteTimestamp("2026-01-02T05:04:05+02:00").time, base::Time::FromCivil(2026, 1, 2, 3, 4, 5));
}

TEST(HelpersTest, DecisionsAndRuleActions) {
  EXPECT_EQ(PolicyDecision("DENY"), "deny");
  EXPECT_EQ(PolicyDecision("Monitor_Only"), "monitor_only");
  EXPECT_EQ(PolicyDecision("block"), "allow");
  EXPECT_EQ(PolicyDecision(""), "allow");

  struct Case {
    std::string raw, fallback, decision, error;
  };
  // "42" and {"decision":7} parse as JSON but do not decode as an action; an empty raw value with
  // an empty fallback leaves the decision empty, not "allow".
  const Case cases[] = {
      {"\"Require_Approval\"", "", "require_approval", ""},
      {" null ", "hide", "hide", ""},
      {"", "", "", ""},
      {R"({"decision":"deny","annotations":{"a":"b"}})", "hide", "deny", ""},
      {R"({"decision":""})", "REDACT", "redact", ""},
      {"42", "", "", "invalid action"},
      {"\"unterminated", "", "", "invalid action"},
      {R"({"decision":7})", "", "", "invalid action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto a = DecodeRuleAction(c.raw, c.fallback);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message(), c.error);
    } else {
      ASSERT_TRUE(a.ok()) << a.error().message();
      EXPECT_EQ(a->decision, c.decision);
    }
  }
}

TEST(HelpersTest, JSONAnswersAndUpdateClauses) {
  httpserver::Response res;
  WriteJSON(res, 201, base::Json{{"status", "ok"}, {"component", "<control-plane> & co"}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"component\":\"\\u003ccontrol-plane\\u003e \\u0026 co\",\"status\":\"ok\"}\n");

  const std::string_view allowed[] = {"name", "priority", "policy_id", "enabled"};
  // tenant_id is not allowed and gets no number; the blank policy_id becomes nullopt; the booleans
  // and numbers become their JSON text.
  const auto clauses = BuildUpdateClauses(
      base::Json{{"name", "n"}, {"priority", 5}, {"policy_id", "  "}, {"enabled", false}, {"tenant_id", "x"}}, allowed);
  EXPECT_EQ(clauses.assignments,
            (std::vector<std::string>{"enabled = $1", "name = $2", "policy_id = $3", "priority = $4"}));
  EXPECT_EQ(clauses.values, (std::vector<std::optional<std::string>>{"false", "n", std::nullopt, "5"}));
  // Anything that is not an object, such as an array, yields no assignments.
  EXPECT_TRUE(BuildUpdateClauses(base::Json::array(), allowed).assignments.empty());
}

TEST(HelpersTest, ServerRowsOfTheServerDatabase) {
  postgres::QueryResult rows;
  // A NULL URL must come out as "", and the blank-form last_seen must be rewritten as RFC 3339
  // with "Z".
  rows.rows.push_back(
      {"s-1", "t-1", "files", std::nullopt, "stdio", "0.75", "active", "2026-01-02T03:04:05Z", "2026-01-02 03:05:00"});
  // The non-numeric trust score makes this row unreadable, so only one server is expected.
  rows.rows.push_back(
      {"s-2", "t-1", "bad", "", "stdio", "not a number", "active", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"});
  const auto servers = CollectServerRows(rows);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(
      *base::ToJson(servers[0]),
      R"({"first_seen_at":"2026-01-02T03:04:05Z","id":"s-1","last_seen_at":"2026-01-02T03:05:00Z","name":"files",)"
      R"("status":"active","tenant_id":"t-1","transport":"stdio","trust_score":0.75,"url":""})");
}

}  // namespace
}  // namespace orvel::controlplane
