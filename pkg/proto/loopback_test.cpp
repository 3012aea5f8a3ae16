// The generated services and stubs over a real loopback gRPC connection,
// with test doubles for one unary and one server-streaming method, and the
// library's health service beside them.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/proto/health.h"
#include "pkg/proto/verdict_mapping.h"
#include "tarnix/v1/events.grpc.pb.h"
#include "tarnix/v1/policy.grpc.pb.h"

namespace orvel::proto {
namespace {

using google::protobuf::util::MessageDifferencer;

// Records each published event and acknowledges it with its identifier.
class FakeEventService final : public tarnix::v1::EventService::Service {
 public:
  // Called on a server thread, so the record is taken under mu_; an empty event_id is answered
  // with "generated", which the bare event in the unary test relies on.
  grpc::Status PublishEvent(grpc::ServerContext*, const tarnix::v1::Event* event, tarnix::v1::EventAck* ack) override {
    std::lock_guard lock(mu_);
    received_.push_back(*event);
    ack->set_event_id(event->event_id().empty() ? "generated" : event->event_id());
    return grpc::Status::OK;
  }

  // Returns a copy taken under the lock, so the test reads a whole list while the server may still
  // be running.
  std::vector<tarnix::v1::Event> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::vector<tarnix::v1::Event> received_;
};

// Streams three full snapshots for the requested tenant, then ends.
class FakePolicyService final : public tarnix::v1::PolicyService::Service {
 public:
  grpc::Status StreamPolicyUpdates(grpc::ServerContext*, const tarnix::v1::StreamPolicyUpdatesRequest* request,
                                   grpc::ServerWriter<tarnix::v1::PolicyUpdate>* writer) override {
    // An empty tenant ends the stream at once with INVALID_ARGUMENT and no message, which the
    // refusal case expects.
    if (request->tenant_id().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "tenant_id required"};
    for (int64_t seq = 1; seq <= 3; ++seq) {
      tarnix::v1::PolicyUpdate update;
      update.set_tenant_id(request->tenant_id());
      update.set_sequence(seq);
      update.mutable_full_snapshot()->set_tenant_id(request->tenant_id());
      // Versions run from 1700000000001 to 1700000000003, one for each sequence number.
      update.mutable_full_snapshot()->set_version(1700000000000 + seq);
      update.mutable_full_snapshot()->set_rules_json("[]");
      // Write fails once the client has gone or cancelled; the loop then stops early and the call
      // still returns OK.
      if (!writer->Write(update)) break;
    }
    return grpc::Status::OK;
  }
};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before BuildAndStart, or the server would not answer the health service that the
    // health test calls.
    EnableHealthService();
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port; BuildAndStart writes the chosen port into port,
    // which is why it is checked only after the build.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&events_);
    builder.RegisterService(&policy_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    // The client connects to the port the server actually bound.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // Shutdown waits up to 5 s for running calls, then cancels whatever remains.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Every call is bounded, so a fault fails the test instead of hanging it.
  static std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  FakeEventService events_;
  FakePolicyService policy_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(LoopbackTest, UnaryCallCarriesEveryFieldUnchanged) {
  auto stub = tarnix::v1::EventService::NewStub(channel_);

  tarnix::v1::Event full;
  full.set_event_id("7c0e1f7a-9d1b-4a43-b1a5-0f4f3c2b9e11");
  full.set_kind(tarnix::v1::EVENT_KIND_TOOL_CALL_BLOCKED);
  full.set_tenant_id("00000000-0000-0000-0000-000000000001");
  full.set_agent_id("00000000-0000-0000-0000-000000000002");
  full.set_session_id("s-1");
  full.set_server_id("srv-1");
  full.set_timestamp(1700000000123);
  // The length 2 is given explicitly because the literal starts with a zero byte, which would
  // otherwise end the string; payload_json is a bytes field, so these bytes must come back
  // unchanged.
  full.set_payload_json(std::string(R"({"jsonrpc":"2.0","method":"tools/call"})") + std::string("\0\xff", 2));
  // The same verdict is written out again below and compared after the round trip, so ToRPCVerdict
  // followed by FromRPCVerdict must give back these exact values.
  types::Verdict verdict{.decision = "deny",
                         .severity = "high",
                         .reasons = {"matched"},
                         .confidence = 0.9,
                         .redactions = {{"a.b", "x+", "*"}},
                         .risk_score = 0.75};
  *full.mutable_verdict() = ToRPCVerdict(verdict);

  tarnix::v1::Event bare;  // no identifier, unknown kind, no verdict
  // 42 is not one of the listed EventKind values; proto3 keeps such a number as it is, which the
  // check on got[1].kind() relies on.
  bare.set_kind(static_cast<tarnix::v1::EventKind>(42));

  tarnix::v1::EventAck ack;
  // Context() returns a temporary that lives until the end of the full expression, so it covers
  // the whole blocking call.
  grpc::Status status = stub->PublishEvent(Context().get(), full, &ack);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(ack.event_id(), full.event_id());
  status = stub->PublishEvent(Context().get(), bare, &ack);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(ack.event_id(), "generated");

  std::vector<tarnix::v1::Event> got = events_.received();
  ASSERT_EQ(got.size(), 2u);
  // MessageDifferencer::Equals compares every field, so any field lost or changed on the wire
  // fails here.
  EXPECT_TRUE(MessageDifferencer::Equals(got[0], full)) << got[0].DebugString();
  EXPECT_EQ(FromRPCVerdict(&got[0].verdict()), (types::Verdict{.decision = "deny",
                                                               .severity = "high",
                                                               .reasons = {"matched"},
                                                               .confidence = 0.9,
                                                               .redactions = {{"a.b", "x+", "*"}},
                                                               .risk_score = 0.75}));
  // kind() is compared as a number because 42 has no enumerator name.
  EXPECT_EQ(got[1].kind(), 42);
  EXPECT_FALSE(got[1].has_verdict());
}

TEST_F(LoopbackTest, ServerStreamDeliversUpdatesInOrderThenEnds) {
  auto stub = tarnix::v1::PolicyService::NewStub(channel_);
  tarnix::v1::StreamPolicyUpdatesRequest request;
  request.set_tenant_id("t-1");
  request.set_agent_id("a-1");

  auto ctx = Context();
  // A streaming reader uses its context until Finish, so the context is held in a named variable
  // here instead of a temporary.
  auto reader = stub->StreamPolicyUpdates(ctx.get(), request);
  std::vector<int64_t> sequences;
  tarnix::v1::PolicyUpdate update;
  // Read returns false once the server ends the stream; Finish then gives the stream's status.
  while (reader->Read(&update)) {
    EXPECT_EQ(update.tenant_id(), "t-1");
    ASSERT_TRUE(update.has_full_snapshot());
    EXPECT_FALSE(update.has_incremental_change());
    EXPECT_EQ(update.full_snapshot().rules_json(), "[]");
    sequences.push_back(update.sequence());
  }
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(sequences, (std::vector<int64_t>{1, 2, 3}));

  // A refusal arrives as the stream's status, with no message before it.
  auto refused_ctx = Context();
  // A default request has an empty tenant_id, which the fake refuses.
  auto refused = stub->StreamPolicyUpdates(refused_ctx.get(), tarnix::v1::StreamPolicyUpdatesRequest());
  EXPECT_FALSE(refused->Read(&update));
  status = refused->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "tenant_id required");
}

TEST_F(LoopbackTest, MethodsWithoutAnImplementationAnswerUnimplemented) {
  auto stub = tarnix::v1::EventService::NewStub(channel_);
  tarnix::v1::BatchAck ack;
  // The fake overrides only PublishEvent; the generated base class answers every other method with
  // UNIMPLEMENTED.
  grpc::Status status = stub->PublishBatch(Context().get(), tarnix::v1::EventBatch(), &ack);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(LoopbackTest, HealthServiceAnswersForTheServerOnly) {
  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;

  // An empty service name asks about the server as a whole, which the library's service reports as
  // SERVING.
  grpc::Status status = health->Check(Context().get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  request.set_service("tarnix.v1.EventService");
  status = health->Check(Context().get(), request, &response);
  // No status was ever set for this name, so the library fails the call with NOT_FOUND instead of
  // answering with a status.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace orvel::proto
