/*
 * Converts verdicts between the text-based types::Verdict record and the tarnix::v1::Verdict
 * protobuf message. Decisions and severities go through two constant tables of wire-number and
 * text pairs, which WireOf searches by text and TextOf searches by number. Every other field is
 * copied one by one, and repeated fields keep their order. FromRPCVerdict takes a pointer so that
 * a caller can pass nullptr for an absent message.
 */
#include "pkg/proto/verdict_mapping.h"

#include <cstddef>
#include <string>

namespace orvel::proto {
namespace {

// One table entry pairing an enumerator with its vocabulary text; both lookups compare whole
// entries one at a time.
template <typename Wire>
struct Name {
  Wire wire;
  std::string_view text;
};

// Keep allow first: TextOf falls back to entry 0, so the first row is what 0 and every unlisted
// number read as.
constexpr Name<tarnix::v1::Decision> kDecisions[] = {
    {tarnix::v1::DECISION_ALLOW, types::kDecisionAllow},
    {tarnix::v1::DECISION_DENY, types::kDecisionDeny},
    {tarnix::v1::DECISION_HIDE, types::kDecisionHide},
    {tarnix::v1::DECISION_REDACT, types::kDecisionRedact},
    {tarnix::v1::DECISION_QUARANTINE, types::kDecisionQuarantine},
    {tarnix::v1::DECISION_REQUIRE_APPROVAL, types::kDecisionRequireApproval},
    {tarnix::v1::DECISION_MONITOR_ONLY, types::kDecisionMonitorOnly},
};

// Keep info first for the same reason: unknown severity numbers read as entry 0's text.
constexpr Name<tarnix::v1::Severity> kSeverities[] = {
    {tarnix::v1::SEVERITY_INFO, types::kSeverityInfo},         {tarnix::v1::SEVERITY_LOW, types::kSeverityLow},
    {tarnix::v1::SEVERITY_MEDIUM, types::kSeverityMedium},     {tarnix::v1::SEVERITY_HIGH, types::kSeverityHigh},
    {tarnix::v1::SEVERITY_CRITICAL, types::kSeverityCritical},
};

// The wire number of `text`, or 0 (UNSPECIFIED) when it has none.
template <typename Wire, std::size_t N>
Wire WireOf(const Name<Wire> (&names)[N], std::string_view text) {
  for (const Name<Wire>& n : names) {
    if (n.text == text) return n.wire;
  }
  // Wire{} value-initializes the enum to 0. For example, "Allow" differs from "allow" by case, so
  // it matches no entry and goes out as 0.
  return Wire{};
}

// The text of `number`, or the first entry's (allow, info) when it has none.
template <typename Wire, std::size_t N>
std::string TextOf(const Name<Wire> (&names)[N], int number) {
  for (const Name<Wire>& n : names) {
    // The unscoped protobuf enum converts to int for this comparison, so any raw number can be
    // looked up. For example, 9, -1 and INT_MIN match nothing and fall through.
    if (n.wire == number) return std::string(n.text);
  }
  // No table holds 0, so UNSPECIFIED also lands here along with numbers from a newer peer.
  return std::string(names[0].text);
}

}  // namespace

tarnix::v1::Decision ToRPCDecision(std::string_view decision) { return WireOf(kDecisions, decision); }

tarnix::v1::Severity ToRPCSeverity(std::string_view severity) { return WireOf(kSeverities, severity); }

// Callers pass a message's enum getter straight in; it converts to int without a cast.
types::Decision FromRPCDecision(int decision) { return TextOf(kDecisions, decision); }

types::Severity FromRPCSeverity(int severity) { return TextOf(kSeverities, severity); }

// The message starts empty, so each appended list ends up exactly equal to the record's list.
tarnix::v1::Verdict ToRPCVerdict(const types::Verdict& verdict) {
  tarnix::v1::Verdict out;
  out.set_decision(ToRPCDecision(verdict.decision));
  out.set_severity(ToRPCSeverity(verdict.severity));
  out.mutable_reasons()->Add(verdict.reasons.begin(), verdict.reasons.end());
  out.mutable_matched_rules()->Add(verdict.matched_rules.begin(), verdict.matched_rules.end());
  out.mutable_semantic_labels()->Add(verdict.semantic_labels.begin(), verdict.semantic_labels.end());
  out.set_confidence(verdict.confidence);
  out.set_requires_approval(verdict.requires_approval);
  // Each redaction becomes its own new submessage, in record order.
  for (const types::Redaction& r : verdict.redactions) {
    tarnix::v1::Redaction* wire = out.add_redactions();
    wire->set_field_path(r.field_path);
    wire->set_pattern(r.pattern);
    wire->set_replacement(r.replacement);
  }
  out.set_incident_candidate(verdict.incident_candidate);
  out.mutable_evidence_refs()->Add(verdict.evidence_refs.begin(), verdict.evidence_refs.end());
  out.set_risk_score(verdict.risk_score);
  return out;
}

types::Verdict FromRPCVerdict(const tarnix::v1::Verdict* verdict) {
  // Only decision and severity are set; every other field keeps its default-initialized empty or
  // zero value.
  if (verdict == nullptr) {
    return types::Verdict{.decision = types::Decision(types::kDecisionAllow),
                          .severity = types::Severity(types::kSeverityInfo)};
  }
  // Designated initializers must follow the struct's declaration order. Redactions is left out
  // here and filled by the loop below.
  types::Verdict out{
      .decision = FromRPCDecision(verdict->decision()),
      .severity = FromRPCSeverity(verdict->severity()),
      .reasons = {verdict->reasons().begin(), verdict->reasons().end()},
      .matched_rules = {verdict->matched_rules().begin(), verdict->matched_rules().end()},
      .semantic_labels = {verdict->semantic_labels().begin(), verdict->semantic_labels().end()},
      .confidence = verdict->confidence(),
      .requires_approval = verdict->requires_approval(),
      .incident_candidate = verdict->incident_candidate(),
      .evidence_refs = {verdict->evidence_refs().begin(), verdict->evidence_refs().end()},
      .risk_score = verdict->risk_score(),
  };
  // redactions_size() returns int; reserving the count avoids regrowth during the push_backs.
  out.redactions.reserve(static_cast<std::size_t>(verdict->redactions_size()));
  for (const tarnix::v1::Redaction& r : verdict->redactions()) {
    // The braces build a Redaction aggregate in field_path, pattern, replacement order.
    out.redactions.push_back({r.field_path(), r.pattern(), r.replacement()});
  }
  return out;
}

}  // namespace orvel::proto
