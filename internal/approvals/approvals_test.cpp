// The records' JSON forms, the predefined errors and the bus names.
#include "internal/approvals/approvals.h"

#include <gtest/gtest.h>

namespace orvel::approvals {
namespace {

// Sets every member, times with sub-second parts included, so the written form covers every
// optional member.
Request FullRequest() {
  Request r;
  r.id = "r1";
  r.tenant_id = "t1";
  r.agent_id = "a1";
  r.session_id = "s1";
  r.server_id = "srv";
  r.tool_name = "exec";
  r.raw_payload = "{\"x\":1}";
  r.verdict.decision = "require_approval";
  r.verdict.severity = "high";
  r.verdict.confidence = 0.5;
  r.status = "approved";
  // 120000000 ns is written as ".12" with trailing zeros dropped, decided_at's 1 ns as
  // ".000000001", and a whole second gets no fraction.
  r.created_at = base::Time::FromCivil(2026, 1, 2, 3, 4, 5, 120000000);
  r.expires_at = base::Time::FromCivil(2026, 1, 2, 3, 9, 5);
  r.decided_by = "local";
  r.decided_at = base::Time::FromCivil(2026, 1, 2, 3, 5, 0, 1);
  r.notes = "ok";
  return r;
}

TEST(RecordsTest, RequestJsonFormAndBack) {
  const Request full = FullRequest();
  auto json = base::ToJson(full);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"id":"r1","tenant_id":"t1","agent_id":"a1","session_id":"s1","server_id":"srv","tool_name":"exec",)"
            R"("raw_payload":"eyJ4IjoxfQ==","verdict":{"decision":"require_approval","severity":"high",)"
            R"("confidence":0.5},"status":"approved","created_at":"2026-01-02T03:04:05.12Z",)"
            R"("expires_at":"2026-01-02T03:09:05Z","decided_by":"local",)"
            R"("decided_at":"2026-01-02T03:05:00.000000001Z","notes":"ok"})");
  // Reading the written form back gives an equal record, fractions and payload included.
  auto back = Request::FromJson(*base::ParseJson(*json));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);

  // Empty optional members are left out; no payload is null.
  Request bare;
  // With only id and status set, the empty id fields are still written; tool_name, decided_by,
  // notes and decided_at are left out, and zero times appear as year 1.
  bare.id = "r2";
  bare.status = "pending";
  EXPECT_EQ(*base::ToJson(bare),
            R"({"id":"r2","tenant_id":"","agent_id":"","session_id":"","server_id":"","raw_payload":null,)"
            R"("verdict":{"decision":"","severity":"","confidence":0},"status":"pending",)"
            R"("created_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"})");
  // The null payload and year-1 times read back to the same empty values.
  auto bare_back = Request::FromJson(*base::ParseJson(*base::ToJson(bare)));
  ASSERT_TRUE(bare_back.ok());
  EXPECT_EQ(*bare_back, bare);
}

TEST(RecordsTest, RequestReaderRefusesMalformedMembers) {
  // Each text breaks one member: a payload that is not base64, an unparseable time, a number for a
  // string, an array for the verdict, and an array for the whole record.
  for (const char* text : {R"({"raw_payload":"not base64!"})", R"({"created_at":"yesterday"})", R"({"status":7})",
                           R"({"verdict":[]})", R"([])"}) {
    EXPECT_FALSE(Request::FromJson(*base::ParseJson(text)).ok()) << text;
  }
}

TEST(RecordsTest, DecisionJsonFormAndBack) {
  // Empty subject and notes are left out of the written form; once they are filled in, the record
  // still round-trips.
  Decision d{"r1", "t1", "denied", "local", "", "", base::Time::FromCivil(2026, 1, 2, 3, 4, 5)};
  EXPECT_EQ(*base::ToJson(d), R"({"request_id":"r1","tenant_id":"t1","status":"denied","decided_by":"local",)"
                              R"("timestamp":"2026-01-02T03:04:05Z"})");
  d.decided_by_subject = "sub";
  d.notes = "no";
  auto back = Decision::FromJson(*base::ParseJson(*base::ToJson(d)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, d);
}

TEST(RecordsTest, ErrorsAndNames) {
  EXPECT_EQ(ErrAlreadyDecided().message(), "approval already decided");
  EXPECT_EQ(ErrNotFound().message(), "tarnix: approval request not found");
  EXPECT_EQ(ErrTimedOut().message(), "tarnix: approval request timed out");
  EXPECT_EQ(ErrDenied().message(), "tarnix: approval denied by reviewer");
  // Identity, not text.
  EXPECT_FALSE(base::Error::New("approval already decided").Is(ErrAlreadyDecided()));
  EXPECT_TRUE(base::Error::Wrap(ErrAlreadyDecided(), "approvals").Is(ErrAlreadyDecided()));

  EXPECT_EQ(ApprovalKey("abc"), "tarnix:approval:abc");
  EXPECT_EQ(ApprovalDecisionChannel("abc"), "tarnix:approval:decision:abc");
}

}  // namespace
}  // namespace orvel::approvals
