// Servers, policies, rules and the tenant data routes as the daemon answers
// them: without a server database.
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_cases_test_util.h"
#include "internal/controlplane/handlers_test_util.h"

namespace orvel::controlplane {
namespace {

using testing::kTenant;

// kLocal has neither production mode nor a claim. kLocalInProduction adds production mode.
// kTenantClaim adds a tenant claim outside production.
enum class Identity { kLocal, kLocalInProduction, kTenantClaim };

class RegistryTest : public testing::RestTest {
 protected:
  // Restarts the daemon with the options for the identity, then checks every case against it.
  void Run(Identity identity, const std::vector<testing::AnswerCase>& cases) {
    Start({.production = identity == Identity::kLocalInProduction,
           .claimed_tenant = identity == Identity::kTenantClaim ? kTenant : ""});
    testing::ExpectAnswers([this](auto&&... a) { return Call(a...); }, cases);
  }
};

// The answer a route gives when a request passes validation but needs the server database.
constexpr std::string_view kNoDB = "database not configured";

TEST_F(RegistryTest, LocalIdentityInDevelopment) {
  // Reads answer with empty lists, and a single server with 404. Writes check the body's shape and
  // required fields first, and only then report the missing database.
  Run(Identity::kLocal,
      {
          {"GET", "/api/v1/servers?tenant_id=t1&limit=5&offset=2", "", 200, R"({"servers":[],"total":0})"},
          {"GET", "/api/v1/servers/any-id", "", 404, "server not found"},
          {"GET", "/api/v1/servers/any-id/tools", "", 200, R"({"tools":[],"total":0})"},
          {"GET", "/api/v1/servers/any-id/diffs", "", 200, R"({"diffs":[],"total":0})"},
          {"POST", "/api/v1/servers", R"({"name":"files"})", 400, "name and tenant_id are required"},
          {"POST", "/api/v1/servers", "null", 400, "name and tenant_id are required"},
          {"POST", "/api/v1/servers", R"({"name":"files","tenant_id":"t1","trust_score":-1})", 503, std::string(kNoDB)},
          {"POST", "/api/v1/servers", "", 400, "invalid request body"},
          {"POST", "/api/v1/servers", "{", 400, "invalid request body"},
          {"POST", "/api/v1/servers", R"({"name":5,"tenant_id":"t1"})", 400, "invalid request body"},
          {"POST", "/api/v1/servers", R"({"name":"f","tenant_id":"t1","trust_score":"high"})", 400,
           "invalid request body"},

          {"GET", "/api/v1/policies?tenant_id=t1", "", 200, R"({"policies":[],"total":0})"},
          {"POST", "/api/v1/policies", R"({"name":"p"})", 400, "name and tenant_id are required"},
          {"POST", "/api/v1/policies", R"({"tenant_id":"t1"})", 400, "name and tenant_id are required"},
          {"POST", "/api/v1/policies", R"({"name":"p","tenant_id":"t1","mode":"dry_run"})", 503, std::string(kNoDB)},
          {"POST", "/api/v1/policies", R"({"name":"p","mode":1})", 400, "invalid request body"},
          {"PATCH", "/api/v1/policies/p1", R"({"mode":"monitor_only","unknown":1})", 503, std::string(kNoDB)},
          {"PATCH", "/api/v1/policies/p1", "[1]", 400, "invalid request body"},
          {"DELETE", "/api/v1/policies/p1", "", 503, std::string(kNoDB)},

          {"GET", "/api/v1/rules", "", 200, R"({"rules":[],"total":0})"},
          // The console's creation sends no tenant.
          {"POST", "/api/v1/rules",
           R"({"name":"r","description":"d","severity":"high","enabled":true,"trigger_type":"regex",)"
           R"("pattern":"x","action_text":"deny"})",
           400, "tenant_id is required"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1"})", 400, "action.decision is required"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action":null,"action_text":""})", 400,
           "action.decision is required"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action":5})", 400, "invalid action"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action":{"decision":5}})", 400, "invalid action"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action":5,"action_text":"deny"})", 400, "invalid action"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action_text":"block"})", 503, std::string(kNoDB)},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action":"DENY"})", 503, std::string(kNoDB)},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action":{"decision":""},"action_text":"hide"})", 503,
           std::string(kNoDB)},
          {"POST", "/api/v1/rules",
           R"({"tenant_id":"t1","action":{"decision":"DENY"},"scope":{"methods":["tools/call"]},)"
           R"("conditions":[{"field":"tool.name","op":"eq","value":"x"}],"any_of":[[{"field":"a","op":"b"}]],)"
           R"("priority":0,"enabled":null,"tags":["a"],"policy_id":""})",
           503, std::string(kNoDB)},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","priority":"high","action_text":"deny"})", 400,
           "invalid request body"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","priority":1.5,"action_text":"deny"})", 400,
           "invalid request body"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","enabled":"yes","action_text":"deny"})", 400,
           "invalid request body"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","conditions":{"field":"x"},"action_text":"deny"})", 400,
           "invalid request body"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","scope":{"methods":"all"},"action_text":"deny"})", 400,
           "invalid request body"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","any_of":[{"field":"x"}],"action_text":"deny"})", 400,
           "invalid request body"},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","tags":[1],"action_text":"deny"})", 400,
           "invalid request body"},
          {"PATCH", "/api/v1/rules/r1", R"({"enabled":false})", 503, std::string(kNoDB)},
          {"PATCH", "/api/v1/rules/r1", "nope", 400, "invalid request body"},
          {"DELETE", "/api/v1/rules/r1", "", 503, std::string(kNoDB)},

          {"GET", "/api/v1/tenant/export", "", 400, "tenant_id required"},
          {"GET", "/api/v1/tenant/export?tenant_id=t1", "", 400, "tenant_id required"},
          {"GET", "/api/v1/tenant/usage?tenant_id=t1", "", 400, "tenant_id required"},
          {"DELETE", "/api/v1/tenant/data?confirm=true&tenant_id=t1", "", 400, "tenant_id required"},
      });
}

TEST_F(RegistryTest, LocalIdentityInProduction) {
  // In production every route needs a claim. Only POST bodies are parsed before that check.
  const std::string claim = "authenticated tenant claim is required";
  Run(Identity::kLocalInProduction,
      {
          {"GET", "/api/v1/servers", "", 403, claim},
          {"GET", "/api/v1/servers/any-id", "", 403, claim},
          {"GET", "/api/v1/servers/any-id/tools", "", 403, claim},
          {"GET", "/api/v1/servers/any-id/diffs", "", 403, claim},
          // Creations read their body first.
          {"POST", "/api/v1/servers", "{", 400, "invalid request body"},
          {"POST", "/api/v1/servers", R"({"name":"files","tenant_id":"t1"})", 403, claim},
          {"GET", "/api/v1/policies", "", 403, claim},
          {"POST", "/api/v1/policies", "[]", 400, "invalid request body"},
          {"POST", "/api/v1/policies", R"({"name":"p","tenant_id":"t1"})", 403, claim},
          {"PATCH", "/api/v1/policies/p1", "nope", 403, claim},
          {"DELETE", "/api/v1/policies/p1", "", 403, claim},
          {"GET", "/api/v1/rules", "", 403, claim},
          {"POST", "/api/v1/rules", R"({"tenant_id":"t1","action_text":"deny"})", 403, claim},
          {"PATCH", "/api/v1/rules/r1", "nope", 403, claim},
          {"DELETE", "/api/v1/rules/r1", "", 403, claim},
          {"GET", "/api/v1/tenant/export", "", 403, claim},
          {"GET", "/api/v1/tenant/usage", "", 403, claim},
          {"DELETE", "/api/v1/tenant/data?confirm=true", "", 403, claim},
      });
}

TEST_F(RegistryTest, ATenantClaim) {
  // The claim fills in a missing tenant_id in a body. A tenant_id that differs from the claim is
  // refused.
  const std::string mismatch = "tenant_id does not match token claims";
  const std::string scope = "tenant scope mismatch";  // the group's tenant-scope step, before any handler
  Run(Identity::kTenantClaim,
      {
          {"GET", "/api/v1/tenant/usage", "", 200,
           R"({"limit":{"daily":10000,"monthly":100000},"plan":"","tenant_id":"00000000-0000-0000-0000-000000000001",)"
           R"("usage":{"daily":1,"monthly":1,"reset_daily":"2026-03-05T00:00:00Z",)"
           R"("reset_monthly":"2026-04-01T00:00:00Z"}})"},
          {"GET", "/api/v1/servers?tenant_id=other", "", 403, scope},
          {"GET", "/api/v1/servers?tenant_id=" + std::string(kTenant), "", 200, R"({"servers":[],"total":0})"},
          {"POST", "/api/v1/servers", R"({"name":"files","tenant_id":"other"})", 403, mismatch},
          {"POST", "/api/v1/servers", R"({"name":"files"})", 503, std::string(kNoDB)},
          {"POST", "/api/v1/policies", R"({"name":"p"})", 503, std::string(kNoDB)},
          {"GET", "/api/v1/rules?tenant_id=other", "", 403, scope},
          {"POST", "/api/v1/rules", R"({"action_text":"deny"})", 503, std::string(kNoDB)},
          {"GET", "/api/v1/tenant/export", "", 503, std::string(kNoDB)},
          {"DELETE", "/api/v1/tenant/data", "", 400, "missing ?confirm=true"},
          {"DELETE", "/api/v1/tenant/data?confirm=TRUE", "", 400, "missing ?confirm=true"},
          {"DELETE", "/api/v1/tenant/data?confirm=yes", "", 400, "missing ?confirm=true"},
          {"DELETE", "/api/v1/tenant/data?confirm=1", "", 400, "missing ?confirm=true"},
          {"DELETE", "/api/v1/tenant/data?confirm=true", "", 503, std::string(kNoDB)},
      });
  // The usage counts the tenant's requests so far, this one included.
  auto usage = Body(Call("GET", "/api/v1/tenant/usage"))["usage"];
  // The fourteen requests above, rejected ones included, plus this one make 15.
  EXPECT_EQ(usage["daily"], 15);
}

}  // namespace
}  // namespace orvel::controlplane
