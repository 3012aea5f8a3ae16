// Event ingestion's session kinds with a server database.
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
  EXPECT_EQ(pg_db_.Query("SELECT tenant_id::text, agent_id::text, mcp_server_id::text, external_id, state, client_name "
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

  // A save the database refuses fails the event, and counts as rejected in a batch.
  grpc::Status st = Publish(1, R"({"State":1})", "s-not-a-uuid");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(st.error_message(), HasSubstr("record session: session store: save s-not-a-uuid: ERROR: invalid input"));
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

}  // namespace
}  // namespace orvel::controlplane::testing
