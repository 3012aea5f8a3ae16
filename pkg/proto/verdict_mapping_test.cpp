/*
 * Tests the verdict mapping in both directions. Tables check exact text against wire numbers,
 * including case and whitespace variants and out-of-range or negative numbers. A fully populated
 * record goes through real protobuf serialization and must come back equal. Unknown texts and
 * numbers must collapse to allow and info while the other fields survive. Decoded Event and
 * SubmitApprovalRequest messages without a verdict must read as allow and info.
 */
#include "pkg/proto/verdict_mapping.h"

#include <gtest/gtest.h>

#include <climits>

#include "tarnix/v1/approvals.pb.h"
#include "tarnix/v1/events.pb.h"

namespace orvel::proto {
namespace {

// Expected numbers are plain ints, so the test also pins the enum numbering: allow is 1 through
// monitor_only at 7.
TEST(VerdictMappingTest, DecisionTable) {
  struct Case {
    const char* text;
    int wire;
  } to_wire[] = {
      {"allow", 1},
      {"deny", 2},
      {"hide", 3},
      {"redact", 4},
      {"quarantine", 5},
      {"require_approval", 6},
      {"monitor_only", 7},
      // Exact, case-sensitive texts only.
      {"", 0},
      {"Allow", 0},
      {"DENY", 0},
      {" deny", 0},
      {"deny ", 0},
      {"block", 0},
      {"unspecified", 0},
  };
  // The input is printed in quotes so that a failure shows leading or trailing spaces.
  for (const Case& c : to_wire) EXPECT_EQ(ToRPCDecision(c.text), c.wire) << '"' << c.text << '"';

  // Every number other than 1 through 7 is expected to read as "allow", from 0 out to both int
  // limits.
  struct Back {
    int wire;
    const char* text;
  } from_wire[] = {
      {0, "allow"},
      {1, "allow"},
      {2, "deny"},
      {3, "hide"},
      {4, "redact"},
      {5, "quarantine"},
      {6, "require_approval"},
      {7, "monitor_only"},
      {8, "allow"},
      {9, "allow"},
      {-1, "allow"},
      {INT_MAX, "allow"},
      {INT_MIN, "allow"},
  };
  // Comparing a returned string with a const char* checks content, not pointers.
  for (const Back& c : from_wire) EXPECT_EQ(FromRPCDecision(c.wire), c.text) << c.wire;
}

// Mirrors the decision table with severity numbers 1 through 5; "critical " checks that trailing
// space is not trimmed.
TEST(VerdictMappingTest, SeverityTable) {
  struct Case {
    const char* text;
    int wire;
  } to_wire[] = {
      {"info", 1}, {"low", 2},  {"medium", 3}, {"high", 4}, {"critical", 5},
      {"", 0},     {"Info", 0}, {"HIGH", 0},   {"warn", 0}, {"critical ", 0},
  };
  for (const Case& c : to_wire) EXPECT_EQ(ToRPCSeverity(c.text), c.wire) << '"' << c.text << '"';

  struct Back {
    int wire;
    const char* text;
  } from_wire[] = {
      {0, "info"},     {1, "info"}, {2, "low"},   {3, "medium"},     {4, "high"},
      {5, "critical"}, {6, "info"}, {-2, "info"}, {INT_MAX, "info"},
  };
  // 0, 6, -2 and INT_MAX all hit TextOf's fallback to "info".
  for (const Back& c : from_wire) EXPECT_EQ(FromRPCSeverity(c.wire), c.text) << c.wire;
}

// Every field holds a non-default value, and lists hold two entries where order could be lost. A
// dropped or swapped field therefore shows up as inequality after the round trip. The patterns are
// opaque strings here; the mapping never evaluates them.
types::Verdict FullVerdict() {
  return types::Verdict{
      .decision = "require_approval",
      .severity = "critical",
      .reasons = {"first", "second"},
      .matched_rules = {"builtin-003", "r-2"},
      .semantic_labels = {"exfiltration"},
      .confidence = 0.85,
      .requires_approval = true,
      .redactions = {{"params.arguments.key", "(AKIA)[A-Z0-9]{16}", "${1}[REDACTED]"}, {"result.text", "\\d{4}", ""}},
      .incident_candidate = true,
      .evidence_refs = {"call:1", "call:2"},
      .risk_score = 0.42};
}

// The checks sample one entry per list, so a reversal is caught by the checks on entries at index
// 1.
TEST(VerdictMappingTest, EveryFieldIsCarriedBothWays) {
  types::Verdict record = FullVerdict();
  tarnix::v1::Verdict wire = ToRPCVerdict(record);

  EXPECT_EQ(wire.decision(), tarnix::v1::DECISION_REQUIRE_APPROVAL);
  EXPECT_EQ(wire.severity(), tarnix::v1::SEVERITY_CRITICAL);
  EXPECT_EQ(wire.reasons_size(), 2);
  EXPECT_EQ(wire.reasons(1), "second");
  EXPECT_EQ(wire.matched_rules(0), "builtin-003");
  EXPECT_EQ(wire.semantic_labels(0), "exfiltration");
  EXPECT_EQ(wire.confidence(), 0.85);
  EXPECT_TRUE(wire.requires_approval());
  ASSERT_EQ(wire.redactions_size(), 2);
  EXPECT_EQ(wire.redactions(0).field_path(), "params.arguments.key");
  EXPECT_EQ(wire.redactions(0).pattern(), "(AKIA)[A-Z0-9]{16}");
  EXPECT_EQ(wire.redactions(0).replacement(), "${1}[REDACTED]");
  EXPECT_EQ(wire.redactions(1).field_path(), "result.text");
  EXPECT_TRUE(wire.incident_candidate());
  EXPECT_EQ(wire.evidence_refs(1), "call:2");
  EXPECT_EQ(wire.risk_score(), 0.42);

  // Through the encoding and back to an equal record.
  tarnix::v1::Verdict decoded;
  // Parsing the serialized bytes checks that the fields survive the actual encoding, not just the
  // in-memory message.
  ASSERT_TRUE(decoded.ParseFromString(wire.SerializeAsString()));
  // This relies on types::Verdict having operator== over all fields, redactions included.
  EXPECT_EQ(FromRPCVerdict(&decoded), record);
}

TEST(VerdictMappingTest, UnknownValuesReadAsAllowAndInfo) {
  // A text outside the vocabulary goes out as 0 and comes back as the default.
  types::Verdict odd = FullVerdict();
  // The value differs from a real decision only by case.
  odd.decision = "Allow";
  odd.severity = "";
  tarnix::v1::Verdict wire = ToRPCVerdict(odd);
  EXPECT_EQ(wire.decision(), tarnix::v1::DECISION_UNSPECIFIED);
  EXPECT_EQ(wire.severity(), tarnix::v1::SEVERITY_UNSPECIFIED);
  // The wire message is passed by address without serializing, since only the number-to-text path
  // is under test.
  types::Verdict back = FromRPCVerdict(&wire);
  EXPECT_EQ(back.decision, "allow");
  EXPECT_EQ(back.severity, "info");
  EXPECT_EQ(back.reasons, odd.reasons) << "the other fields are still carried";

  // A number from a newer peer.
  wire.set_decision(static_cast<tarnix::v1::Decision>(9));
  // Casting to the enum type stores numbers without an enumerator; 9 and 6 lie just past each
  // table.
  wire.set_severity(static_cast<tarnix::v1::Severity>(6));
  back = FromRPCVerdict(&wire);
  EXPECT_EQ(back.decision, "allow");
  EXPECT_EQ(back.severity, "info");
}

TEST(VerdictMappingTest, MissingVerdictReadsAsAllowWithInfo) {
  const types::Verdict want{.decision = "allow", .severity = "info"};
  // The expected record has only decision and severity set, so every other field must come back
  // empty.
  EXPECT_EQ(FromRPCVerdict(nullptr), want);

  // As a receiver sees it: decoded messages that carry no verdict.
  tarnix::v1::Event event;
  // The event carries some content but no verdict, so has_verdict() is false after decoding.
  event.set_event_id("e-1");
  tarnix::v1::Event got_event;
  ASSERT_TRUE(got_event.ParseFromString(event.SerializeAsString()));
  // This is the calling pattern the header requires: pass nullptr rather than the default
  // instance.
  EXPECT_EQ(FromRPCVerdict(got_event.has_verdict() ? &got_event.verdict() : nullptr), want);

  tarnix::v1::SubmitApprovalRequest submit;
  submit.set_tenant_id("t");
  tarnix::v1::SubmitApprovalRequest got_submit;
  ASSERT_TRUE(got_submit.ParseFromString(submit.SerializeAsString()));
  // The same check for an approval request, a second message type that holds a verdict.
  EXPECT_EQ(FromRPCVerdict(got_submit.has_verdict() ? &got_submit.verdict() : nullptr), want);

  // An empty record (no decision, no severity) goes out with zeros.
  tarnix::v1::Verdict empty = ToRPCVerdict(types::Verdict{});
  EXPECT_EQ(empty.decision(), 0);
  EXPECT_EQ(empty.severity(), 0);
  // Zero and empty fields are not emitted, so an all-zero verdict encodes to nothing. That is why
  // callers must check has_verdict to tell it from an absent one.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace orvel::proto
