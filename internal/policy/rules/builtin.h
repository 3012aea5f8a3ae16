// The rule engine's start-up tables: the four phrase sets, the seven
// built-in rules and the 21 named secret patterns.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "internal/policy/rules/rule.h"

namespace orvel::rules {

inline constexpr std::string_view kSuspiciousToolPhrases = "suspicious_tool_phrases";
inline constexpr std::string_view kExfiltrationPhrases = "exfiltration_phrases";
inline constexpr std::string_view kExfiltrationURLHosts = "exfiltration_url_hosts";
inline constexpr std::string_view kHiddenInstructionPhrases = "hidden_instruction_phrases";

struct PhraseSetSpec {
  std::string_view name;
  std::span<const std::string_view> phrases;
};

// The phrase sets in registration order.
std::span<const PhraseSetSpec> BuiltinPhraseSets();

// The seven built-in rules in table order (a fresh copy each call).
std::vector<Rule> BuiltinRules();

struct SecretPattern {
  std::string_view name;
  // RE2 syntax. Group 1, when the pattern has one, spans the secret
  // characters that evidence masks; a pattern without a group finds a
  // marker (a header line, a member) rather than key material.
  std::string_view pattern;
};

// The 21 secret patterns in table order.
std::span<const SecretPattern> SecretPatterns();

}  // namespace orvel::rules
