/*
 * Runs GRPCRecorder against a real gRPC server on a loopback port whose service is a fake. The
 * fake keeps every event it receives and answers with a status the test can set. The fixture
 * connects a real stub to it and uses a fixed ManualClock, so zero times and audit events get a
 * known millisecond value. The cases cover each kind mapping, the field and verdict mapping, the
 * payload JSON, how RPC and context errors come back, and a recorder with no client.
 */
#include "internal/events/grpc_recorder.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/base/uuid.h"
#include "pkg/proto/verdict_mapping.h"

namespace orvel::events {
namespace {

using google::protobuf::util::MessageDifferencer;
using tarnix::v1::Event;

// Keeps each published event; answers with a chosen status.
class FakeEventService final : public tarnix::v1::EventService::Service {
 public:
  // Server threads call this while the test reads received(), so both take the mutex. The ack
  // echoes the event's own id, which for a detection without a call is empty.
  grpc::Status PublishEvent(grpc::ServerContext*, const Event* event, tarnix::v1::EventAck* ack) override {
    std::lock_guard lock(mu_);
    received_.push_back(*event);
    ack->set_event_id(event->event_id());
    return answer_;
  }
  // Returns a copy taken under the lock, so the caller can keep it while more events arrive.
  std::vector<Event> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The new status applies to every publish after it, until it is changed again.
  void Answer(grpc::Status st) {
    std::lock_guard lock(mu_);
    answer_ = std::move(st);
  }

 private:
  std::mutex mu_;
  std::vector<Event> received_;
  grpc::Status answer_ = grpc::Status::OK;
};

// Builds a verdict with only decision and severity set; severity defaults to "high".
types::Verdict V(std::string decision, std::string severity = "high") {
  types::Verdict v;
  v.decision = std::move(decision);
  v.severity = std::move(severity);
  return v;
}

class GRPCRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the OS pick a free port, and BuildAndStart writes the chosen one into `port`
    // before the channel is made.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    // The recorder keeps a reference to clock_.
    recorder_ = NewGRPCRecorder(tarnix::v1::EventService::NewStub(channel), clock_);
  }
  // The server stops before the members are destroyed, so no RPC is still in flight when the
  // service goes away.
  void TearDown() override { server_->Shutdown(); }

  // When no event has arrived, this records a failure and returns an empty Event, so the checks
  // that follow fail instead of reading past an empty vector.
  Event Last() {
    auto got = service_.received();
    EXPECT_FALSE(got.empty());
    return got.empty() ? Event() : got.back();
  }

  // Members are destroyed in reverse order, so recorder_ goes before the clock it refers to, and
  // server_ before service_. This millisecond value is what every zero time and audit timestamp
  // must become.
  base::ManualClock clock_{base::Time::FromUnixMillis(1767323045123)};
  FakeEventService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<GRPCRecorder> recorder_;
};

TEST_F(GRPCRecorderTest, CallKinds) {
  struct Case {
    const char* method;
    std::optional<types::Verdict> verdict;
    tarnix::v1::EventKind want;
  };
  // These cases cover the edge cases: "deny" on tools/list stays LIST, "tools/List" differs in
  // case and counts as a call, "Deny" with a capital is not blocking, "hide" on a call is not
  // blocking, and a non-tools method with "deny" is blocked.
  const Case cases[] = {
      {"tools/list", V("hide"), tarnix::v1::EVENT_KIND_TOOLS_FILTERED},
      {"tools/list", V("allow"), tarnix::v1::EVENT_KIND_TOOLS_LIST},
      {"tools/list", std::nullopt, tarnix::v1::EVENT_KIND_TOOLS_LIST},
      {"tools/list", V("deny"), tarnix::v1::EVENT_KIND_TOOLS_LIST},
      {"tools/List", V("hide"), tarnix::v1::EVENT_KIND_TOOL_CALL},
      {"tools/call", V("require_approval"), tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED},
      {"tools/call", V("deny"), tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED},
      {"tools/call", V("quarantine"), tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED},
      {"tools/call", V("Deny"), tarnix::v1::EVENT_KIND_TOOL_CALL},
      {"tools/call", V("hide"), tarnix::v1::EVENT_KIND_TOOL_CALL},
      {"tools/call", std::nullopt, tarnix::v1::EVENT_KIND_TOOL_CALL},
      {"resources/read", V("deny"), tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.verdict ? c.verdict->decision : "none"));
    // Every case reuses the id "c-1"; the fake keeps duplicates, and Last() reads the newest one.
    CallRecord r{.id = "c-1", .method = c.method, .verdict = c.verdict};
    auto id = recorder_->RecordCall(base::Context(), r);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(Last().kind(), c.want);
    // The free function must agree with the kind that was actually sent.
    EXPECT_EQ(CallEventKind(r), c.want);
  }
}

TEST_F(GRPCRecorderTest, CallEventFields) {
  types::Verdict v = V("require_approval", "critical");
  v.reasons = {"r1", "r2"};
  v.redactions = {{"params.x", "\\d+", "***"}};
  v.risk_score = 87.5;
  CallRecord r{.id = "call-7",
               .session_id = "s",
               .tenant_id = "t",
               .agent_id = "a",
               .server_id = "srv",
               .method = "tools/call",
               .tool_name = "not sent",
               .request_payload = R"({"jsonrpc":"2.0"})",
               .response_payload = R"({"result":1})",
               .verdict = v,
               .duration_ms = 12,
               .called_at = base::Time::FromUnix(-1, 500'000'000)};
  auto id = recorder_->RecordCall(base::Context(), r);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "call-7");
  Event e = Last();
  EXPECT_EQ(e.event_id(), "call-7");
  EXPECT_EQ(e.tenant_id(), "t");
  EXPECT_EQ(e.agent_id(), "a");
  EXPECT_EQ(e.session_id(), "s");
  EXPECT_EQ(e.server_id(), "srv");
  EXPECT_EQ(e.timestamp(), -500);  // before 1970: negative milliseconds
  // Both payloads are set and the request payload is sent; tool_name and duration_ms go nowhere in
  // the event.
  EXPECT_EQ(e.payload_json(), R"({"jsonrpc":"2.0"})");
  // The verdict goes through the one wire mapping, every field carried.
  ASSERT_TRUE(e.has_verdict());
  // Comparing the whole message catches any verdict field that this direct mapping would carry and
  // the recorder did not.
  EXPECT_TRUE(MessageDifferencer::Equals(e.verdict(), proto::ToRPCVerdict(v))) << e.verdict().DebugString();
  EXPECT_EQ(e.verdict().decision(), tarnix::v1::DECISION_REQUIRE_APPROVAL);

  // No id: a new UUID is both the event id and the answer; no request
  // payload: the response goes instead; the zero time is now; no verdict
  // stays absent; unknown texts map to 0.
  auto fresh = recorder_->RecordCall(base::Context(), {.method = "tools/call", .response_payload = R"({"result":1})"});
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(base::Uuid::Parse(*fresh).ok()) << *fresh;
  e = Last();
  EXPECT_EQ(e.event_id(), *fresh);
  EXPECT_EQ(e.payload_json(), R"({"result":1})");
  // The record's called_at is the zero time, so the timestamp is the fixed clock's now.
  EXPECT_EQ(e.timestamp(), 1767323045123);
  EXPECT_FALSE(e.has_verdict());

  // An unrecognised decision spelling and an empty severity both reach the wire as their
  // UNSPECIFIED values.
  ASSERT_TRUE(recorder_->RecordCall(base::Context(), {.method = "m", .verdict = V("Deny", "")}).ok());
  EXPECT_EQ(Last().verdict().decision(), tarnix::v1::DECISION_UNSPECIFIED);
  EXPECT_EQ(Last().verdict().severity(), tarnix::v1::SEVERITY_UNSPECIFIED);
}

TEST_F(GRPCRecorderTest, DetectionEvents) {
  DetectionRecord r{.call_id = "call-9",
                    .session_id = "s",
                    .tenant_id = "t",
                    .server_id = "srv",
                    .verdict = V("deny"),
                    .evidence = std::map<std::string, base::Json>{{"z", 1}, {"a", "<b>"}},
                    .created_at = base::Time::FromUnixMillis(1700000000123)};
  auto id = recorder_->RecordDetection(base::Context(), r);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "call-9");
  Event e = Last();
  EXPECT_EQ(e.event_id(), "call-9");
  EXPECT_EQ(e.kind(), tarnix::v1::EVENT_KIND_DETECTION);
  EXPECT_EQ(e.tenant_id(), "t");
  // The recorder never sets agent_id on a detection.
  EXPECT_EQ(e.agent_id(), "");
  EXPECT_EQ(e.session_id(), "s");
  EXPECT_EQ(e.server_id(), "srv");
  EXPECT_EQ(e.timestamp(), 1700000000123);
  EXPECT_EQ(e.payload_json(), R"({"call_id":"call-9","evidence":{"a":"\u003cb\u003e","z":1}})");
  EXPECT_EQ(e.verdict().decision(), tarnix::v1::DECISION_DENY);

  // Without a call the event carries no id: the daemon stores the detection
  // without a call and acknowledges it with the detection's id (this fake
  // echoes the event's).
  auto fresh = recorder_->RecordDetection(base::Context(), {.tenant_id = "t"});
  ASSERT_TRUE(fresh.ok());
  // The fake echoes the empty event id, so the result is empty; a real daemon would acknowledge
  // with the detection's own id.
  EXPECT_EQ(*fresh, "");
  EXPECT_EQ(Last().event_id(), "");
  // An absent evidence map is written as JSON null.
  EXPECT_EQ(Last().payload_json(), R"({"call_id":"","evidence":null})");
  EXPECT_FALSE(Last().has_verdict());
}

TEST_F(GRPCRecorderTest, AuditEvents) {
  AuditRecord r{.tenant_id = "t",
                .actor_id = "agent-1",
                .actor_kind = "agent",
                .action = "sensor.event",
                .resource_kind = "process",
                .resource_id = "42",
                .payload = std::map<std::string, base::Json>{{"pid", 42}},
                .ip_address = "10.0.0.1"};
  ASSERT_TRUE(recorder_->RecordAudit(base::Context(), r).ok());
  Event e = Last();
  EXPECT_EQ(e.kind(), tarnix::v1::EVENT_KIND_SENSOR);
  EXPECT_TRUE(base::Uuid::Parse(e.event_id()).ok());
  EXPECT_EQ(e.tenant_id(), "t");
  EXPECT_EQ(e.agent_id(), "agent-1");
  EXPECT_EQ(e.session_id(), "");
  // The audit timestamp is the clock's now, because AuditRecord carries no time.
  EXPECT_EQ(e.timestamp(), 1767323045123);
  EXPECT_FALSE(e.has_verdict());
  // The keys appear in a fixed alphabetical order regardless of how the record was built.
  EXPECT_EQ(e.payload_json(),
            R"({"action":"sensor.event","actor_kind":"agent","ip_address":"10.0.0.1","payload":{"pid":42},)"
            R"("resource_id":"42","resource_kind":"process"})");

  // Near misses of "sensor.event", including a case change and the empty action, all map to AUDIT.
  for (const char* action : {"sensor.anomaly", "sensor.Event", "agent.start", ""}) {
    ASSERT_TRUE(recorder_->RecordAudit(base::Context(), {.action = action}).ok());
    EXPECT_EQ(Last().kind(), tarnix::v1::EVENT_KIND_AUDIT) << action;
  }
  // This is the last record, the empty action: empty texts are sent as "" and the absent payload
  // as null.
  EXPECT_EQ(Last().payload_json(),
            R"({"action":"","actor_kind":"","ip_address":"","payload":null,"resource_id":"","resource_kind":""})");
}

TEST_F(GRPCRecorderTest, FailuresReturnTheCallsError) {
  // The RPC error text comes back as "rpc error: code = <code> desc = <message>".
  service_.Answer(grpc::Status(grpc::StatusCode::INTERNAL, "record call: disk full"));
  auto id = recorder_->RecordCall(base::Context(), {.id = "c", .method = "tools/call"});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "rpc error: code = Internal desc = record call: disk full");
  auto det = recorder_->RecordDetection(base::Context(), {.call_id = "c"});
  ASSERT_FALSE(det.ok());
  EXPECT_FALSE(recorder_->RecordAudit(base::Context(), {.action = "a"}).ok());

  // A payload without a JSON form is refused before anything is sent.
  const size_t sent = service_.received().size();
  auto nan = std::map<std::string, base::Json>{{"x", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_FALSE(recorder_->RecordDetection(base::Context(), {.evidence = nan}).ok());
  EXPECT_FALSE(recorder_->RecordAudit(base::Context(), {.payload = nan}).ok());
  EXPECT_EQ(service_.received().size(), sent);

  // The caller's context bounds the call.
  service_.Answer(grpc::Status::OK);
  const base::Context done = base::Context::WithCancel(base::Context());
  // The context is cancelled before the call, so the RPC must fail with Canceled; rfind(..., 0) ==
  // 0 checks only the message's prefix.
  done.Cancel();
  auto cancelled = recorder_->RecordCall(done, {.method = "tools/call"});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message().rfind("rpc error: code = Canceled", 0), 0u) << cancelled.error().message();
  // A negative timeout gives a deadline that has already passed, so the RPC must fail with
  // DeadlineExceeded.
  auto late = recorder_->RecordCall(base::Context::WithTimeout(base::Context(), -std::chrono::seconds(1)),
                                    {.method = "tools/call"});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message().rfind("rpc error: code = DeadlineExceeded", 0), 0u) << late.error().message();
}

TEST(GRPCRecorderNoClientTest, SendsNothing) {
  // A null client makes every method a no-op. RecordCall returns the given id unchanged, even an
  // empty one, because no UUID is made. value_or("x") would show "x" if any of these returned an
  // error.
  GRPCRecorder recorder(nullptr);
  EXPECT_EQ(recorder.RecordCall(base::Context(), {.id = "keep"}).value_or("x"), "keep");
  EXPECT_EQ(recorder.RecordCall(base::Context(), {}).value_or("x"), "");
  EXPECT_EQ(recorder.RecordDetection(base::Context(), {.call_id = "c"}).value_or("x"), "c");
  EXPECT_TRUE(recorder.RecordAudit(base::Context(), {.action = "a"}).ok());
}

}  // namespace
}  // namespace orvel::events
