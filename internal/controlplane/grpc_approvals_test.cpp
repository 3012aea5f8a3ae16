/*
 * Drives the approval service end to end through a client stub: bounded submissions, watches of
 * decisions, deciding with and without an authenticated subject, and paging pending requests. Each
 * test first calls Start with its options (bounds, waits, authenticator, workflow). It then
 * decides or creates requests directly through workflow_, out of the service's sight, and checks
 * both the RPC answers and the stored rows through the SQL helpers. Watches are read to their end
 * with Drain. WaitForInitialMetadata is used where a test needs a watch already waiting, because
 * the server sends that metadata only once a watch is counted and has its deadline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "internal/controlplane/grpc_test_util.h"

namespace orvel::controlplane {
namespace {

using namespace std::chrono_literals;

using tarnix::v1::ApprovalDecision;
using ::testing::HasSubstr;
using testing::kOtherTenant;
using testing::kTenant;

// Helpers shared by the approval tests; each is used only after Start, since they rely on
// approvals_, workflow_ and clock_.
class ApprovalsTest : public testing::GRPCTest {
 protected:
  // Submits one write_file request for kTenant with a require-approval, high-severity verdict and
  // fails the test on a non-OK status; a timeout of 0 leaves the expiry to the workflow.
  std::string Submit(int64_t timeout_seconds = 0, tarnix::v1::SubmitApprovalResponse* out = nullptr) {
    tarnix::v1::SubmitApprovalRequest req;
    req.set_tenant_id(kTenant);
    req.set_agent_id(testing::kAgent);
    req.set_tool_name("write_file");
    req.set_raw_payload(R"({"path":"/etc/hosts"})");
    req.set_timeout_seconds(timeout_seconds);
    req.mutable_verdict()->set_decision(tarnix::v1::DECISION_REQUIRE_APPROVAL);
    req.mutable_verdict()->set_severity(tarnix::v1::SEVERITY_HIGH);
    tarnix::v1::SubmitApprovalResponse res;
    auto ctx = Call();
    grpc::Status st = approvals_->SubmitApproval(ctx.get(), req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The response is copied only when asked for; the id is returned either way, empty if the call
    // failed.
    if (out != nullptr) *out = res;
    return res.request_id();
  }

  // An open watch: the server waits for the decision once Open returns.
  struct Watch {
    // Held by pointer so the ClientContext keeps its address when a Watch moves into a vector,
    // since the call made with it needs it until Finish.
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReader<ApprovalDecision>> reader;

    // Every message, then the status.
    std::vector<ApprovalDecision> Drain(grpc::Status* status) {
      // Read returns false once the server has ended the stream, and Finish then gives its status;
      // a refused watch yields an empty list.
      std::vector<ApprovalDecision> got;
      ApprovalDecision d;
      while (reader->Read(&d)) got.push_back(d);
      *status = reader->Finish();
      return got;
    }
  };
  Watch Open(const std::string& id, const std::string& tenant = kTenant,
             std::optional<base::Duration> deadline = std::nullopt) {
    Watch w;
    w.ctx = std::make_unique<grpc::ClientContext>();
    // Without a deadline only the server ends the watch; tests expecting a refusal pass one so
    // that a wrong answer fails instead of hanging.
    if (deadline) w.ctx->set_deadline(std::chrono::system_clock::now() + *deadline);
    tarnix::v1::WatchDecisionRequest req;
    req.set_request_id(id);
    req.set_tenant_id(tenant);
    w.reader = approvals_->WatchDecision(w.ctx.get(), req);
    return w;
  }

  // The watch ends with one EXPIRED message for `id`, decided now by nobody.
  void ExpectExpired(Watch& w, const std::string& id) {
    grpc::Status st;
    auto got = w.Drain(&st);
    EXPECT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].request_id(), id);
    EXPECT_EQ(got[0].status(), tarnix::v1::APPROVAL_STATUS_EXPIRED);
    // An expiry carries no decider and no notes.
    EXPECT_EQ(got[0].decided_by(), "");
    EXPECT_EQ(got[0].notes(), "");
    // The server stamps clock_.Now() when the watch expires, so equality needs the test clock to
    // stand still until this check.
    EXPECT_EQ(got[0].decided_at(), clock_.Now().UnixMillis());
  }

  // Decides on the workflow itself, bypassing the gRPC Decide and its subject check, so tests
  // without an authenticator can settle a request.
  void DecideThroughWorkflow(const std::string& id, approvals::ApprovalStatus status) {
    approvals::Decision d{.request_id = id, .status = status, .decided_by = "alice", .notes = "looked fine"};
    base::Status st = workflow_->Decide(base::Context(), d);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
};

TEST_F(ApprovalsTest, SubmitSetsTheExpiry) {
  Start();
  tarnix::v1::SubmitApprovalResponse res;
  const std::string id = Submit(0, &res);
  // With a timeout of 0 the expiry comes from the workflow: 300 s after now, read back through the
  // response.
  EXPECT_EQ(res.expires_at(), clock_.Now().Add(300s).UnixMillis());
  auto stored = workflow_->Get(base::Context(), id);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->tenant_id, kTenant);
  EXPECT_EQ((*stored)->tool_name, "write_file");
  // The wire verdict is stored in string form: DECISION_REQUIRE_APPROVAL as require_approval,
  // SEVERITY_HIGH as high.
  EXPECT_EQ((*stored)->verdict.decision, "require_approval");
  EXPECT_EQ((*stored)->verdict.severity, "high");
  // A positive timeout below the bound is taken as is: 60 s after now.
  Submit(60, &res);
  EXPECT_EQ(res.expires_at(), clock_.Now().Add(60s).UnixMillis());
}

// What a request may carry is bounded: oversized identifiers, names,
// texts and payloads are refused before anything is kept; a time-out past
// the longest is cut to it, and the answer says so; a tenant at its bound
// of pending requests is refused ResourceExhausted until one is decided,
// while another tenant is not.
TEST_F(ApprovalsTest, SubmitLimits) {
  // A bound of 3 pending requests per tenant keeps the ResourceExhausted case short.
  Start({.max_pending = 3});
  auto request = [] {
    tarnix::v1::SubmitApprovalRequest req;
    req.set_tenant_id(kTenant);
    req.set_tool_name("write_file");
    return req;
  };
  auto submit = [&](const tarnix::v1::SubmitApprovalRequest& req, tarnix::v1::SubmitApprovalResponse* res) {
    auto ctx = Call();
    return approvals_->SubmitApproval(ctx.get(), req, res);
  };
  const std::string name(kMaxNameBytes + 1, 'n');
  const std::string names = std::to_string(kMaxNameBytes);
  struct Case {
    std::function<void(tarnix::v1::SubmitApprovalRequest&)> change;
    std::string message;
  };
  // Each field goes one byte past its bound, except tool_name at 3 MiB, which is still reported
  // against the name bound; a verdict label is named with its index.
  const std::vector<Case> refused = {
      {[&](auto& r) { r.set_tenant_id(name); }, "tenant_id longer than " + names + " bytes"},
      {[&](auto& r) { r.set_agent_id(name); }, "agent_id longer than " + names + " bytes"},
      {[&](auto& r) { r.set_session_id(name); }, "session_id longer than " + names + " bytes"},
      {[&](auto& r) { r.set_server_id(name); }, "server_id longer than " + names + " bytes"},
      {[&](auto& r) { r.set_tool_name(std::string(3 << 20, 't')); }, "tool_name longer than " + names + " bytes"},
      {[&](auto& r) { r.mutable_verdict()->add_semantic_labels(name); },
       "verdict.semantic_labels[0] longer than " + names + " bytes"},
      {[&](auto& r) { r.set_raw_payload(std::string(kMaxApprovalPayloadBytes + 1, 'p')); },
       "raw_payload longer than " + std::to_string(kMaxApprovalPayloadBytes) + " bytes"},
  };
  // Each case changes one field of a valid request, so the message pins down which check fired.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    tarnix::v1::SubmitApprovalRequest req = request();
    c.change(req);
    tarnix::v1::SubmitApprovalResponse res;
    grpc::Status st = submit(req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // All refusals come before the workflow is reached, so no row was written.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM approvals"), 0);

  // The longest time-out and the largest payload are taken; a longer
  // time-out expires at the longest.
  tarnix::v1::SubmitApprovalResponse res;
  tarnix::v1::SubmitApprovalRequest longest = request();
  longest.set_raw_payload(std::string(kMaxApprovalPayloadBytes, 'p'));
  // INT32_MAX seconds is cut to kMaxApprovalTimeout rather than refused, and a payload of exactly
  // the bound is kept whole.
  longest.set_timeout_seconds(std::numeric_limits<int32_t>::max());
  ASSERT_TRUE(submit(longest, &res).ok());
  EXPECT_EQ(res.expires_at(), clock_.Now().Add(kMaxApprovalTimeout).UnixMillis());
  const std::string first = res.request_id();
  EXPECT_EQ(Int("SELECT length(raw_payload) FROM approvals WHERE id = ?", first),
            static_cast<int64_t>(kMaxApprovalPayloadBytes));
  // With first, these two bring kTenant to 3 pending, the bound.
  ASSERT_TRUE(submit(request(), &res).ok());
  ASSERT_TRUE(submit(request(), &res).ok());

  // The fourth is refused; its message carries the store's own error chain after the "submit
  // approval: " prefix.
  grpc::Status full = submit(request(), &res);
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), std::string("submit approval: approvals: db persist: approvals sqlite: save "
                                              "request: tenant ") +
                                      kTenant + " holds 3 pending requests, the most it may");
  // Reaching the bound is not logged as a persistence failure.
  EXPECT_FALSE(log_->Find("approvals: db persist failed"));
  tarnix::v1::SubmitApprovalRequest other = request();
  other.set_tenant_id(kOtherTenant);
  // kOtherTenant has its own count, so it is accepted while kTenant is full.
  EXPECT_TRUE(submit(other, &res).ok());
  // Denying first leaves kTenant 2 pending, room for one more.
  DecideThroughWorkflow(first, "denied");
  EXPECT_TRUE(submit(request(), &res).ok());
  // Rows: 3 for kTenant, 1 for kOtherTenant and 1 after the denial; the refused one was never
  // stored, so 5.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM approvals"), 5);
}

// Watches decided later receive exactly one message each, and the stream
// ends; a watch of a settled request answers at once.
TEST_F(ApprovalsTest, AWatchReceivesTheDecisionOnce) {
  Start();
  // The same checks run for approved and for denied, each on a fresh request.
  for (const auto& [status, wire] : std::vector<std::pair<std::string, tarnix::v1::ApprovalStatus>>{
           {"approved", tarnix::v1::APPROVAL_STATUS_APPROVED}, {"denied", tarnix::v1::APPROVAL_STATUS_DENIED}}) {
    SCOPED_TRACE(status);
    const std::string id = Submit();
    std::vector<Watch> watches;
    for (int i = 0; i < 3; ++i) {
      watches.push_back(Open(id));
      // Waiting for this makes the decision below reach watches that already wait, not ones that
      // find the request settled at their lookup.
      watches.back().reader->WaitForInitialMetadata();
    }
    DecideThroughWorkflow(id, status);
    for (Watch& w : watches) {
      grpc::Status st;
      auto got = w.Drain(&st);
      EXPECT_TRUE(st.ok()) << st.error_message();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].request_id(), id);
      EXPECT_EQ(got[0].status(), wire);
      EXPECT_EQ(got[0].decided_by(), "alice");
      EXPECT_EQ(got[0].notes(), "looked fine");
      EXPECT_EQ(got[0].decided_at(), clock_.Now().UnixMillis());
    }
    // Settled already: answered at once.
    Watch late = Open(id, "", 10s);
    grpc::Status st;
    auto got = late.Drain(&st);
    EXPECT_TRUE(st.ok());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status(), wire);
    EXPECT_EQ(got[0].decided_by(), "alice");
  }
}

// A request that expires ends its watch with one EXPIRED message, also for
// a client without a deadline.
TEST_F(ApprovalsTest, AWatchEndsWhenItsRequestExpires) {
  Start();
  // A 1 s timeout puts the expiry one second ahead; with no client deadline, only the server's
  // deadline at that expiry can end the watch.
  const std::string id = Submit(1);
  Watch w = Open(id);
  ExpectExpired(w, id);
}

TEST_F(ApprovalsTest, WatchRefusals) {
  Start();
  const std::string id = Submit();
  struct Case {
    std::string name;
    std::string id, tenant;
    grpc::StatusCode code;
    std::string message;
  };
  // Empty and oversized ids are refused before the store is read; the tenant mismatch is found
  // only after the lookup.
  const std::vector<Case> cases = {
      {"no request", "", kTenant, grpc::StatusCode::INVALID_ARGUMENT, "request_id is required"},
      {"another tenant's request", id, kOtherTenant, grpc::StatusCode::PERMISSION_DENIED, "tenant scope mismatch"},
      {"a request_id too long", std::string(kMaxNameBytes + 1, 'r'), kTenant, grpc::StatusCode::INVALID_ARGUMENT,
       "request_id longer than " + std::to_string(kMaxNameBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends the stream with no message.
    Watch w = Open(c.id, c.tenant, 10s);
    grpc::Status st;
    EXPECT_TRUE(w.Drain(&st).empty());
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

// A watch of a request known nowhere ends with one EXPIRED message after
// the workflow's time-out (shortened here), long before its client's
// deadline. A request that appears meanwhile is waited on until its expiry.
TEST_F(ApprovalsTest, AWatchOfAnUnknownRequestEnds) {
  // Unknown requests wait 300 ms here, far below the 30 s client deadlines used below.
  Start({.unknown_watch_wait = 300ms});
  // A 256-byte id passes the name check and is waited on like any other unknown id.
  for (const std::string& id : {std::string("no-such-request"), std::string(256, 'r')}) {
    SCOPED_TRACE(id.size());
    Watch w = Open(id, kTenant, 30s);
    ExpectExpired(w, id);
  }

  // Watched before it exists, so the watch first counts as unknown, with the 300 ms wait.
  Watch w = Open("made-later", kTenant, 30s);
  w.reader->WaitForInitialMetadata();  // the watch waits
  approvals::Request req;
  req.id = "made-later";
  req.tenant_id = kTenant;
  req.tool_name = "write_file";
  ASSERT_TRUE(workflow_->Submit(base::Context(), req).ok());
  // After 600 ms the unknown wait is over; Expire found the request pending and moved the deadline
  // to its own expiry instead of ending the watch, so the decision below still reaches it.
  std::this_thread::sleep_for(600ms);  // past the wait for an unknown request
  DecideThroughWorkflow("made-later", std::string(approvals::kStatusApproved));
  grpc::Status st;
  auto got = w.Drain(&st);
  EXPECT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status(), tarnix::v1::APPROVAL_STATUS_APPROVED);
  EXPECT_EQ(got[0].decided_by(), "alice");
}

// Many waiting watches hold no server thread: events are still served.
TEST_F(ApprovalsTest, ManyOpenWatchesDoNotStarveOtherCalls) {
  Start();
  const std::string id = Submit();
  std::vector<Watch> watches;
  // All 200 must count as waiting under the default per-tenant bound, since each must send initial
  // metadata below.
  for (int i = 0; i < 200; ++i) watches.push_back(Open(id));
  for (Watch& w : watches) w.reader->WaitForInitialMetadata();
  // Each publish must finish within its 5 s deadline while 200 watches stay open.
  for (int i = 0; i < 20; ++i) {
    tarnix::v1::Event ev;
    ev.set_kind(tarnix::v1::EVENT_KIND_AUDIT);
    ev.set_tenant_id(kTenant);
    tarnix::v1::EventAck ack;
    auto ctx = Call(5s);
    ASSERT_TRUE(events_->PublishEvent(ctx.get(), ev, &ack).ok());
  }
  DecideThroughWorkflow(id, std::string(approvals::kStatusApproved));
  // One decision ends all 200 watches with one message each.
  for (Watch& w : watches) {
    grpc::Status st;
    EXPECT_EQ(w.Drain(&st).size(), 1u);
  }
}

// The watches that wait are bounded by the tenant of the request watched
// (a quarter of the connection cap here: 2), those of requests known
// nowhere all together, whatever tenant they name; a watch that ends gives
// its place back.
TEST_F(ApprovalsTest, OpenWatchesAreBoundedByTenant) {
  // With 8 connections, kTenant and the unknown requests together may each hold 2 waiting watches.
  Start({.max_connections = 8});
  const std::string id = Submit();
  std::vector<Watch> held;
  // Two watches of id fill kTenant's count; nowhere-1 and nowhere-2 fill the shared count of
  // unknown requests.
  for (const std::string& watched : {id, id, std::string("nowhere-1"), std::string("nowhere-2")}) {
    held.push_back(Open(watched));
    held.back().reader->WaitForInitialMetadata();
  }
  const std::string unknown_full =
      "watch decision: 2 watches of requests known nowhere are open, the most there may be";
  struct Case {
    std::string name;
    std::string id, tenant;
    std::string message;
  };
  // An unknown request has no tenant to count under, so nowhere-4 of another tenant and nowhere-5
  // of none hit the shared count too.
  const std::vector<Case> cases = {
      {"the tenant's third", id, kTenant,
       std::string("watch decision: tenant ") + kTenant + " holds 2 open watches, the most it may"},
      {"the third known nowhere", "nowhere-3", kTenant, unknown_full},
      {"known nowhere, of another tenant", "nowhere-4", kOtherTenant, unknown_full},
      {"known nowhere, of no tenant", "nowhere-5", "", unknown_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch w = Open(c.id, c.tenant, 10s);
    grpc::Status st;
    EXPECT_TRUE(w.Drain(&st).empty());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), c.message);
  }

  // Another tenant's request has a count of its own.
  approvals::Request other;
  other.id = "of-the-other-tenant";
  other.tenant_id = kOtherTenant;
  other.tool_name = "write_file";
  ASSERT_TRUE(workflow_->Submit(base::Context(), other).ok());
  // This request is known, so its watch counts under kOtherTenant, still at 0.
  Watch of_other = Open(other.id, kOtherTenant);
  of_other.reader->WaitForInitialMetadata();

  // Once a watch has ended, a new one waits in its place (the end is
  // counted when its call is done: tried until then). A refusal ends a
  // call at once; a watch that waits, at its client's deadline.
  held[0].ctx->TryCancel();
  // Cancelling ends held[0], but its place is given back only when the server handles the done
  // event, possibly after the client sees the end.
  grpc::Status ended;
  held[0].Drain(&ended);
  grpc::Status again;
  // Retried until a watch is counted: a refused one ends at once with RESOURCE_EXHAUSTED, a
  // counted one only at its 1 s deadline; 20 s bounds the retries.
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < give_up && again.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED;) {
    Watch w = Open(id, kTenant, 1s);
    EXPECT_TRUE(w.Drain(&again).empty());
  }
  EXPECT_EQ(again.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << again.error_message();
  // held[1] kept its place throughout and receives this decision.
  DecideThroughWorkflow(id, std::string(approvals::kStatusApproved));
  grpc::Status decided;
  auto got = held[1].Drain(&decided);
  EXPECT_TRUE(decided.ok()) << decided.error_message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status(), tarnix::v1::APPROVAL_STATUS_APPROVED);
  // The other tenant's watch still waits and ends with the denial.
  DecideThroughWorkflow(other.id, std::string(approvals::kStatusDenied));
  grpc::Status st;
  EXPECT_EQ(of_other.Drain(&st).size(), 1u);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(ApprovalsTest, DecideChecksAndTheDecisionWithASubject) {
  // With an authenticator, calls made with Call(10s, true) carry the subject that Decide requires.
  Start({.authenticator = true});
  // Submitted with the service token (the guard needs one).
  tarnix::v1::SubmitApprovalRequest submit;
  submit.set_tenant_id(kTenant);
  tarnix::v1::SubmitApprovalResponse submitted;
  {
    auto ctx = Call(10s, true);
    ASSERT_TRUE(approvals_->SubmitApproval(ctx.get(), submit, &submitted).ok());
  }
  const std::string id = submitted.request_id();
  // The tenant defaults to empty, in which case Decide takes the request's own tenant.
  auto decide = [&](std::string request_id, tarnix::v1::ApprovalStatus decision, std::string tenant = "") {
    tarnix::v1::DecideRequest req;
    req.set_request_id(std::move(request_id));
    req.set_tenant_id(std::move(tenant));
    req.set_decision(decision);
    req.set_notes("ok by me");
    tarnix::v1::DecideResponse res;
    auto ctx = Call(10s, true);
    return approvals_->Decide(ctx.get(), req, &res);
  };
  struct Case {
    std::string name;
    grpc::Status st;
    grpc::StatusCode code;
    std::string message;
  };
  // The cases run as the vector is built, before the denial below, so the request is still
  // pending; the scope check precedes the decision check, and an unknown id passes both, ending as
  // INTERNAL with the workflow's not-found message.
  const std::vector<Case> cases = {
      {"no request id", decide("", tarnix::v1::APPROVAL_STATUS_APPROVED), grpc::StatusCode::INVALID_ARGUMENT,
       "request_id is required"},
      {"pending", decide(id, tarnix::v1::APPROVAL_STATUS_PENDING), grpc::StatusCode::INVALID_ARGUMENT,
       "decision must be APPROVED or DENIED"},
      {"expired", decide(id, tarnix::v1::APPROVAL_STATUS_EXPIRED), grpc::StatusCode::INVALID_ARGUMENT,
       "decision must be APPROVED or DENIED"},
      {"other tenant", decide(id, tarnix::v1::APPROVAL_STATUS_APPROVED, kOtherTenant),
       grpc::StatusCode::PERMISSION_DENIED, "tenant scope mismatch"},
      {"unknown request", decide("99999999-9999-4999-8999-999999999999", tarnix::v1::APPROVAL_STATUS_APPROVED),
       grpc::StatusCode::INTERNAL, "decide approval: tarnix: approval request not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.st.error_code(), c.code) << c.st.error_message();
    EXPECT_EQ(c.st.error_message(), c.message);
  }
  ASSERT_TRUE(decide(id, tarnix::v1::APPROVAL_STATUS_DENIED).ok());
  auto got = workflow_->Get(base::Context(), id);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->status, "denied");
  EXPECT_EQ((*got)->decided_by, "svc");
  EXPECT_EQ((*got)->notes, "ok by me");
  // The audit row holds the status before and after: pending, then denied.
  EXPECT_EQ(Text("SELECT json_extract(payload, '$.previous_status') || ' ' || json_extract(payload, '$.status') "
                 "FROM audit_events WHERE action = 'approval.decided'"),
            "pending denied");
  // A second decision on a settled request is refused as ABORTED through ErrAlreadyDecided.
  grpc::Status again = decide(id, tarnix::v1::APPROVAL_STATUS_APPROVED);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_THAT(again.error_message(), HasSubstr("decide approval: "));
}

// Without an identity, as in the daemon, Decide stops at the subject and
// the request stays pending.
TEST_F(ApprovalsTest, WithoutASubjectNothingIsDecided) {
  Start();
  const std::string id = Submit();
  tarnix::v1::DecideRequest req;
  req.set_request_id(id);
  req.set_decision(tarnix::v1::APPROVAL_STATUS_APPROVED);
  tarnix::v1::DecideResponse res;
  auto ctx = Call();
  // Without an authenticator the call has no claims, so Decide stops before deciding.
  grpc::Status st = approvals_->Decide(ctx.get(), req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "authenticated subject is required");
  EXPECT_EQ((*workflow_->Get(base::Context(), id))->status, "pending");
}

TEST_F(ApprovalsTest, ListPending) {
  Start();
  for (int i = 0; i < 55; ++i) Submit();
  auto list = [&](std::string tenant, int limit, int offset, tarnix::v1::ListPendingResponse* res) {
    tarnix::v1::ListPendingRequest req;
    req.set_tenant_id(std::move(tenant));
    req.set_limit(limit);
    req.set_offset(offset);
    auto ctx = Call();
    return approvals_->ListPending(ctx.get(), req, res);
  };
  tarnix::v1::ListPendingResponse res;
  // A limit of 0 takes the default page of 50; total counts this answer's items, not all 55.
  ASSERT_TRUE(list(kTenant, 0, 0, &res).ok());
  EXPECT_EQ(res.items_size(), 50);
  EXPECT_EQ(res.total(), 50);
  const auto& item = res.items(0);
  EXPECT_EQ(item.tenant_id(), kTenant);
  EXPECT_EQ(item.tool_name(), "write_file");
  EXPECT_EQ(item.status(), tarnix::v1::APPROVAL_STATUS_PENDING);
  EXPECT_EQ(item.expires_at() - item.created_at(), 300'000);
  res.Clear();
  // Offset 50 leaves 5 of the 55.
  ASSERT_TRUE(list(kTenant, 10, 50, &res).ok());
  EXPECT_EQ(res.total(), 5);
  // With a workflow configured an empty tenant is refused; without one ListPending answers OK
  // before this check.
  grpc::Status st = list("", 0, 0, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "tenant_id is required");

  // One answer holds at most 1000 items, whatever the limit asks; the rest
  // is read with the offset.
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO approvals (id, tenant_id, tool_name, expires_at, created_at) "
       "SELECT 'bulk-' || i, ?, 'bulk', ?, ? FROM n",
       kTenant, clock_.Now().Add(300s).FormatRFC3339Nano(), clock_.Now().Add(1s).FormatRFC3339Nano());
  // With the bulk rows, 1055 are pending: INT32_MAX and 1001 are capped to 1000, offset 1000
  // leaves 55, and limit 0 means 50 but offset 1040 leaves only 15.
  for (const auto& [limit, offset, want] : std::vector<std::tuple<int, int, int>>{
           {std::numeric_limits<int32_t>::max(), 0, 1000}, {1001, 0, 1000}, {1000, 1000, 55}, {0, 1040, 15}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << limit << " offset " << offset);
    res.Clear();
    ASSERT_TRUE(list(kTenant, limit, offset, &res).ok());
    EXPECT_EQ(res.items_size(), want);
    EXPECT_EQ(res.total(), want);
  }
}

TEST_F(ApprovalsTest, WithoutAWorkflow) {
  Start({.workflow = false});
  tarnix::v1::SubmitApprovalRequest submit;
  submit.set_tenant_id(kTenant);
  tarnix::v1::SubmitApprovalResponse submitted;
  auto ctx = Call();
  grpc::Status st = approvals_->SubmitApproval(ctx.get(), submit, &submitted);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "approval workflow not configured");
  // The watch is refused before it waits, so it ends with no message.
  Watch w = Open("x", kTenant, 10s);
  EXPECT_TRUE(w.Drain(&st).empty());
  EXPECT_EQ(st.error_message(), "approval workflow not configured");
  tarnix::v1::ListPendingRequest lreq;  // no tenant: no workflow is checked first
  tarnix::v1::ListPendingResponse lres;
  auto lctx = Call();
  EXPECT_TRUE(approvals_->ListPending(lctx.get(), lreq, &lres).ok());
  EXPECT_EQ(lres.total(), 0);
}

}  // namespace
}  // namespace orvel::controlplane
