// The one mapping between the verdict vocabulary and its wire form, used by
// the daemon (both ways) and the agent (text to wire).
//
// Decisions and severities map by exact, case-sensitive text. A text outside
// the vocabulary, the empty text included, goes on the wire as 0
// (UNSPECIFIED); 0 and numbers without a name read back as "allow" and
// "info". Wire numbers are identities, not ranks.
#pragma once

#include <string_view>

#include "pkg/types/verdict.h"
#include "tarnix/v1/verdict.pb.h"

namespace orvel::proto {

tarnix::v1::Decision ToRPCDecision(std::string_view decision);
tarnix::v1::Severity ToRPCSeverity(std::string_view severity);

// Take the raw number: enumerations are open, so a message may hold any.
types::Decision FromRPCDecision(int decision);
types::Severity FromRPCSeverity(int severity);

// The record as a wire message; every other field is carried over in order.
// A record that is absent stays absent: leave the message field unset.
tarnix::v1::Verdict ToRPCVerdict(const types::Verdict& verdict);

// The wire message as a record. A missing message (nullptr) reads as decision
// "allow", severity "info" and every other field empty. Callers pass
// `msg.has_verdict() ? &msg.verdict() : nullptr`, never the default instance,
// so that an absent verdict and one of zeros stay apart.
types::Verdict FromRPCVerdict(const tarnix::v1::Verdict* verdict);

}  // namespace orvel::proto
