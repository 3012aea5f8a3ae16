// Event ingestion's session kinds and the approver of a decision with a
// server database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/controlplane/pg_grpc_test_util.h"

namespace orvel::controlplane::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kNewSession = "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f31";

class GRPCPGTest : public PGGRPCTest {
 protected:
  grpc::Status Publish(int kind, std::string payload, std::string session = kNewSession) {
    tarnix::v1::Event ev;
    ev.set_event_id("ev-1");
    ev.set_tenant_id(kTenant);
    ev.set_agent_id(kAgent);
    ev.set_session_id(std::move(session));
    ev.set_server_id(kServer);
    ev.set_kind(static_cast<tarnix::v1::EventKind>(kind));
    ev.set_payload_json(std::move(payload));
    tarnix::v1::EventAck ack;
    auto ctx = Call();
    return events_->PublishEvent(ctx.get(), ev, &ack);
  }
};

TEST_F(GRPCPGTest, SessionKindsSaveTheSessionFilledFromTheEvent) {
  Start();
  ASSERT_TRUE(Publish(1, R"({"ClientInfo":{"name":"cli","version":"2"},"State":2})").ok());
  EXPECT_EQ(pg_db_
                .Query("SELECT tenant_id::text, agent_id::text, mcp_server_id::text, external_id, state, client_name "
                       "FROM sessions WHERE id = $1",
                       {kNewSession})
                .rows.at(0),
            (postgres::Row{kTenant, kAgent, kServer, kNewSession, "ready", "cli"}));
  ASSERT_TRUE(Publish(3, R"({"State":3,"QuarantineReason":"exfiltration"})").ok());
  EXPECT_EQ(pg_db_.Text("SELECT state || ' ' || quarantine_reason FROM sessions WHERE id = $1", {kNewSession}),
            "quarantined exfiltration");

  // Nothing to save: an empty payload, or one that is not a session record.
  for (std::string payload : {"", "not json", R"({"State":"ready"})"}) {
    EXPECT_TRUE(Publish(2, payload, "5b0c1a52-7c1e-4d3a-9a57-0d1f1c1e2f32").ok()) << payload;
  }
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM sessions"), "2");  // the seeded one and the new one

  // A session record's name or text past its size is refused by name
  // before it is saved.
  const std::string name(kMaxNameBytes + 1, 'n');
  for (const auto& [payload, field] : std::vector<std::pair<std::string, std::string>>{
           {R"({"State":1,"Transport":")" + name + R"("})", "payload_json.Transport"},
           {R"({"State":1,"ClientInfo":{"name":")" + name + R"("}})", "payload_json.ClientInfo.name"},
           {R"({"State":3,"QuarantineReason":")" + std::string(kMaxTextBytes + 1, 'q') + R"("})",
            "payload_json.QuarantineReason"}}) {
    SCOPED_TRACE(field);
    grpc::Status refused = Publish(1, payload, "6c1d2b63-8d2f-4e4b-8b68-1e2f2d2f3043");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(refused.error_message(), ::testing::StartsWith(field + " longer than "));
  }
  EXPECT_EQ(pg_db_.Text("SELECT count(*) FROM sessions"), "2");

  // A session whose identifier the database cannot hold is refused by name,
  // and counts as rejected in a batch.
  grpc::Status st = Publish(1, R"({"State":1})", "s-not-a-uuid");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), R"(record session: session store: save: session_id "s-not-a-uuid" is not a UUID)");
  tarnix::v1::EventBatch batch;
  auto* bad = batch.add_events();
  bad->set_tenant_id(kTenant);
  bad->set_agent_id(kAgent);
  bad->set_session_id("s-not-a-uuid");
  bad->set_kind(tarnix::v1::EVENT_KIND_SESSION_STARTED);
  bad->set_payload_json("{}");
  tarnix::v1::BatchAck ack;
  auto ctx = Call();
  ASSERT_TRUE(events_->PublishBatch(ctx.get(), batch, &ack).ok());
  EXPECT_EQ(ack.rejected(), 1);
  EXPECT_EQ(ack.accepted(), 0);
}

// Events the daemon's SQLite file keeps are kept in the server database
// too; one naming an identifier its uuid columns cannot hold is refused as
// the caller's input, by name, never as the daemon's failure.
TEST_F(GRPCPGTest, EventsAreKeptOrRefusedByTheIdentifierAtFault) {
  Start();
  struct Case {
    std::string name;
    int kind;
    std::string payload, session;
    grpc::StatusCode code;
    std::string message;  // the error; or, when stored, the SQL reading the row back
    std::string want;     // what that SQL gives
  };
  const std::vector<Case> cases = {
      {"a tool call whose arguments hold \\u0000", 4,
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"w","arguments":{"data":"a\u0000b"}}})", kSession,
       grpc::StatusCode::OK, "SELECT request_payload #>> '{}' FROM calls",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"w","arguments":{"data":"a\u0000b"}}})"},
      {"a tools list that is not JSON", 7, "{not json", kSession, grpc::StatusCode::OK,
       "SELECT jsonb_typeof(request_payload) || ' ' || (request_payload #>> '{}') FROM calls", "string {not json"},
      {"an audit entry from localhost", 10, R"({"action":"agent.note","ip_address":"localhost"})", kSession,
       grpc::StatusCode::OK,
       "SELECT action || ' ' || (payload ->> 'ip_address') || ' ' || coalesce(host(ip_address), 'NULL') FROM "
       "audit_events WHERE action = 'agent.note'",
       "agent.note localhost NULL"},
      {"an audit entry whose note holds \\u0000", 10, R"({"action":"agent.note","note":"a\u0000b"})", kSession,
       grpc::StatusCode::OK, "SELECT jsonb_typeof(payload) FROM audit_events WHERE action = 'agent.note'", "string"},
      {"a tool call in a session that is not a UUID", 4, R"({"jsonrpc":"2.0"})", "sess-1",
       grpc::StatusCode::INVALID_ARGUMENT, R"(record call: events: insert call: session_id "sess-1" is not a UUID)"},
      {"a detection in a session that is not a UUID", 9, "{}", "sess-1", grpc::StatusCode::INVALID_ARGUMENT,
       R"(record detection: events: insert detection: session_id "sess-1" is not a UUID)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pg_db_.Exec("DELETE FROM detections");
    pg_db_.Exec("DELETE FROM calls");
    pg_db_.Exec("DELETE FROM audit_events");
    tarnix::v1::Event ev;
    ev.set_tenant_id(kTenant);
    ev.set_agent_id(kAgent);
    ev.set_session_id(c.session);
    ev.set_kind(static_cast<tarnix::v1::EventKind>(c.kind));
    ev.set_payload_json(c.payload);
    if (c.kind == 9) {
      ev.mutable_verdict()->set_decision(tarnix::v1::DECISION_DENY);
    }
    tarnix::v1::EventAck ack;
    auto ctx = Call();
    grpc::Status st = events_->PublishEvent(ctx.get(), ev, &ack);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code != grpc::StatusCode::OK) {
      EXPECT_EQ(st.error_message(), c.message);
    } else {
      EXPECT_EQ(pg_db_.Text(c.message), c.want);
    }
  }
}

// Decide takes the subject's user in the request's tenant as the decider;
// without one it is refused, and a failing lookup decides nothing.
TEST_F(GRPCPGTest, DecideTakesTheSubjectsProvisionedUserAsTheDecider) {
  Start({.authenticator = true});  // the caller is the subject "svc" of kTenant
  auto submit = [&] {
    tarnix::v1::SubmitApprovalRequest req;
    req.set_tenant_id(kTenant);
    tarnix::v1::SubmitApprovalResponse res;
    auto ctx = Call(10s, true);
    EXPECT_TRUE(approvals_->SubmitApproval(ctx.get(), req, &res).ok());
    return res.request_id();
  };
  auto decide = [&](const std::string& id) {
    tarnix::v1::DecideRequest req;
    req.set_request_id(id);
    req.set_decision(tarnix::v1::APPROVAL_STATUS_APPROVED);
    tarnix::v1::DecideResponse res;
    auto ctx = Call(10s, true);
    return approvals_->Decide(ctx.get(), req, &res);
  };
  const std::string id = submit();
  grpc::Status st = decide(id);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(),
            "approver is not provisioned; ensure the SSO user has been synced via /api/v1/users before deciding "
            "approvals");
  auto warned = log_->Find("approvals: approver not provisioned");
  ASSERT_TRUE(warned.has_value());
  ASSERT_NE(warned->Find("subject"), nullptr);
  ASSERT_NE(warned->Find("tenant"), nullptr);
  EXPECT_EQ(warned->Find("subject")->Text(), "svc");
  EXPECT_EQ(warned->Find("tenant")->Text(), kTenant);
  EXPECT_EQ((*workflow_->Get(base::Context(), id))->status, "pending");

  // Users named by the subject: another tenant's does not count; of two in
  // this tenant, the older one decides.
  const std::string older = "0b000000-0000-4000-8000-000000000001";
  const std::string newer = "0b000000-0000-4000-8000-000000000002";
  pg_db_.Exec(
      "INSERT INTO users (id, tenant_id, email, external_id, created_at) VALUES "
      "($1, $3, 'a@orvel.example', 'svc', '2026-01-01T00:00:00Z'), "
      "($2, $3, 'b@orvel.example', 'svc', '2026-01-02T00:00:00Z'), "
      "(gen_random_uuid(), $4, 'c@orvel.example', 'svc', '2025-01-01T00:00:00Z')",
      {older, newer, kTenant, kOtherTenant});
  ASSERT_TRUE(decide(id).ok());
  auto got = workflow_->Get(base::Context(), id);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->status, "approved");
  EXPECT_EQ((*got)->decided_by, older);
  EXPECT_EQ(pg_db_.Text("SELECT actor_id::text || ' ' || (payload->>'decided_by') FROM audit_events "
                        "WHERE action = 'approval.decided'"),
            older + " " + older);

  // A lookup that fails is Internal, and decides nothing.
  const std::string second = submit();
  pg_db_.Exec("ALTER TABLE users RENAME TO people");
  st = decide(second);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(),
              HasSubstr("resolve approver: approvals: resolve approver by external_id: ERROR: relation \"users\""));
  EXPECT_EQ((*workflow_->Get(base::Context(), second))->status, "pending");
}

}  // namespace
}  // namespace orvel::controlplane::testing
