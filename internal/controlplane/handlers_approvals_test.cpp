/*
 * Drives the approvals REST routes against a fixture whose workflow keeps requests in the SQLite
 * approvals table and whose clock the test moves by hand. Submit goes through the workflow
 * directly, then HTTP calls list, read and decide. The list reads rows as stored, while reading or
 * deciding one request may first mark it expired, so the order of calls decides which statuses a
 * later list shows. Later Start calls bring the server up for another tenant claim, for production
 * mode, or without the SQLite handle, against the same stored rows.
 */
#include <gtest/gtest.h>

#include "internal/controlplane/handlers_test_util.h"

namespace orvel::controlplane::testing {
namespace {

class RestApprovalsTest : public RestTest {
 protected:
  // A pending request submitted through the workflow now; one second later
  // for the next.
  std::string Submit(const char* tenant, const char* tool) {
    approvals::Request r{.tenant_id = tenant, .agent_id = AgentOf(tenant), .tool_name = tool};
    r.verdict.decision = "require_approval";
    auto id = approvals_->Submit(base::Context(), r);
    EXPECT_TRUE(id.ok()) << id.error().message();
    clock_.Advance(std::chrono::seconds(1));
    return id.ok() ? *id : "";
  }
  // Lists every approval as tool=status pairs, newest first, so expiry can be watched without
  // reading single requests, since a single read marks an overdue request expired.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    const base::Json body = Body(Call("GET", "/api/v1/approvals"));
    for (const auto& a : body["approvals"]) {
      out.push_back(a["tool_name"].get<std::string>() + "=" + a["status"].get<std::string>());
    }
    return out;
  }
};

TEST_F(RestApprovalsTest, ListReadDecideAndExpire) {
  Start();
  // With no rows the SQLite-backed list writes an empty array, not null.
  EXPECT_EQ(Call("GET", "/api/v1/approvals").body, "{\"approvals\":[],\"total\":0}\n");
  const std::string a = Submit(kTenant, "a");
  const std::string b = Submit(kTenant, "b");
  const std::string c = Submit(kDemoTenant, "c");

  auto list = Call("GET", "/api/v1/approvals");
  base::Json body = Body(list);
  // Without tenant_id the total counts both tenants' requests: a, b and c.
  ASSERT_EQ(body["total"], 3) << list.body;
  const base::Json& newest = body["approvals"][0];
  // The last submission is the newest. Its expires_at is five minutes after created_at, and absent
  // session and server ids come out as empty strings.
  EXPECT_EQ(newest, (base::Json{{"agent_id", AgentOf(kDemoTenant)},
                                {"created_at", "2026-03-04T12:00:02Z"},
                                {"expires_at", "2026-03-04T12:05:02Z"},
                                {"id", c},
                                {"server_id", ""},
                                {"session_id", ""},
                                {"status", "pending"},
                                {"tenant_id", kDemoTenant},
                                {"tool_name", "c"}}));
  EXPECT_EQ(Body(Call("GET", std::string("/api/v1/approvals?tenant_id=") + kTenant))["total"], 2);
  // Newest first, the order is c, b, a, so offset 1 with limit 1 yields b.
  EXPECT_EQ(Body(Call("GET", "/api/v1/approvals?limit=1&offset=1"))["approvals"][0]["id"], b);

  auto one = Call("GET", "/api/v1/approvals/" + a);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Body(one)["tool_name"], "a");
  // A single read returns the workflow's whole request, including the verdict that Submit set,
  // which list rows do not carry.
  EXPECT_EQ(Body(one)["verdict"]["decision"], "require_approval");
  auto unknown = Call("GET", "/api/v1/approvals/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"approval not found\"}\n");

  // The body's decided_by never counts: the decider is the caller.
  auto decided = Call("POST", "/api/v1/approvals/" + a + "/decide",
                      R"({"status":"approved","decided_by":"mallory","notes":"ok","extra":[1]})");
  // Unknown members such as extra are accepted alongside the known ones.
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(Body(decided), (base::Json{{"request_id", a}, {"status", "approved"}}));
  auto row = db_->Pool().QueryRow(base::Context(),
                                  "SELECT status, decided_by, decided_by_subject, notes, decided_at FROM approvals "
                                  "WHERE id = ?",
                                  a);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text(0), "approved");
  // With no server database the decider is the authenticated subject itself, so decided_by and
  // decided_by_subject hold the same value.
  EXPECT_EQ(row->Text(1), "local");
  EXPECT_EQ(row->Text(2), "local");
  EXPECT_EQ(row->Text(3), "ok");
  EXPECT_FALSE(row->Text(4).empty());
  // Joins each audit row into tenant, action, resource kind and payload; the payload is split off
  // at its first brace.
  auto audit = Column("SELECT tenant_id || ' ' || action || ' ' || resource_kind || ' ' || payload FROM audit_events");
  ASSERT_EQ(audit.size(), 1u);
  auto payload = base::ParseJson(audit[0].substr(audit[0].find('{')));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(audit[0].substr(0, audit[0].find('{')), std::string(kTenant) + " approval.decided approval ");
  // decided_at is the clock after three one-second advances, and previous_status is the status
  // read just before the decision.
  EXPECT_EQ(*payload, (base::Json{{"status", "approved"},
                                  {"previous_status", "pending"},
                                  {"decided_by", "local"},
                                  {"decided_by_subject", "local"},
                                  {"decided_at", "2026-03-04T12:00:03Z"},
                                  {"notes", "ok"}}));

  auto again = Call("POST", "/api/v1/approvals/" + a + "/decide", R"({"status":"denied"})");
  EXPECT_EQ(again.status, 409);
  // The 409 carries the workflow's own error message, prefix included.
  EXPECT_EQ(again.body, "{\"error\":\"approvals: approval already decided\"}\n");

  // Past its expiry a pending request is listed as stored until it is read.
  clock_.Advance(std::chrono::minutes(6));
  // Six minutes puts b and c past their five-minute expiry, yet the list still shows them pending
  // because listing only reads.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"c=pending", "b=pending", "a=approved"}));
  // Reading b marks it expired as it is read, and the next list reflects that.
  EXPECT_EQ(Body(Call("GET", "/api/v1/approvals/" + b))["status"], "expired");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"c=pending", "b=expired", "a=approved"}));
  // Deciding c first reads it, which marks it expired, so the decision finds it already decided
  // and gets 409.
  auto late = Call("POST", "/api/v1/approvals/" + c + "/decide", R"({"status":"approved"})");
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"c=expired", "b=expired", "a=approved"}));

  // The pending card needs a server database.
  Submit(kTenant, "d");
  // Without a server database the pending card answers an empty list even with d pending.
  EXPECT_EQ(Call("GET", "/api/v1/dashboard/pending-approvals").body, "{\"approvals\":[],\"total\":0}\n");
}

TEST_F(RestApprovalsTest, DecisionBodiesAndRefusals) {
  Start();
  const std::string id = Submit(kTenant, "a");
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::string decide = "/api/v1/approvals/" + id + "/decide";
  // Decoding fails on an empty, truncated or non-object body, and on notes or decided_by of the
  // wrong type. A null body gets past decoding and fails at the status check, which is
  // case-sensitive and accepts only approved or denied. Unknown ids are only reached after the
  // body passes.
  for (const Case& c : std::vector<Case>{
           {decide, "", 400, "invalid request body"},
           {decide, "{", 400, "invalid request body"},
           {decide, "[]", 400, "invalid request body"},
           {decide, R"({"status":true})", 400, "invalid request body"},
           {decide, R"({"status":"approved","notes":{"a":1}})", 400, "invalid request body"},
           {decide, R"({"status":"approved","decided_by":7})", 400, "invalid request body"},
           {decide, "null", 400, "status must be 'approved' or 'denied'"},
           {decide, R"({"status":"expired"})", 400, "status must be 'approved' or 'denied'"},
           {decide, R"({"status":"APPROVED"})", 400, "status must be 'approved' or 'denied'"},
           {"/api/v1/approvals/nope/decide", R"({"status":"approved"})", 404, "approval not found"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = Call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // None of the refused calls changed the stored request.
  EXPECT_EQ(Column("SELECT status FROM approvals"), std::vector<std::string>{"pending"});

  // A caller of another tenant neither reads nor decides the request.
  Start({.claimed_tenant = kDemoTenant});
  auto read = Call("GET", "/api/v1/approvals/" + id);
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(read.body, "{\"error\":\"approval not found\"}\n");
  auto other = Call("POST", decide, R"({"status":"approved"})");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"error\":\"approval not found\"}\n");
  EXPECT_EQ(Call("GET", "/api/v1/approvals").body, "{\"approvals\":[],\"total\":0}\n");

  // Production mode without a tenant claim refuses the list, the card and the decision with 403
  // before any other check.
  Start({.production = true});
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/approvals"}, {"GET", "/api/v1/dashboard/pending-approvals"}, {"POST", decide}}) {
    auto res = Call(method, path, R"({"status":"approved"})");
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "{\"error\":\"authenticated tenant claim is required\"}\n") << path;
  }
  // The single read refuses with the same not-found body it gives a caller of another tenant.
  EXPECT_EQ(Call("GET", "/api/v1/approvals/" + id).body, "{\"error\":\"approval not found\"}\n");

  // Without the SQLite handle the list falls back to the workflow's pending
  // requests, oldest first, and writes an empty one as null.
  Start({.attach_sqlite = false});
  // The fallback still honours tenant_id, so the one pending request appears only under its own
  // tenant.
  auto fallback = Body(Call("GET", "/api/v1/approvals?tenant_id=" + std::string(kTenant)));
  EXPECT_EQ(fallback["total"], 1);
  EXPECT_EQ(fallback["approvals"][0]["id"], id);
  EXPECT_EQ(Call("GET", "/api/v1/approvals?tenant_id=" + std::string(kDemoTenant)).body,
            "{\"approvals\":null,\"total\":0}\n");
}

}  // namespace
}  // namespace orvel::controlplane::testing
