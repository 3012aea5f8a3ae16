// The gateway's table of secrets to hide in text: seven patterns (cloud and
// service credentials, web tokens, password assignments), each with the
// text that replaces a match.
//
// Patterns are RE2 (linear time, unanchored). A match takes the whole run
// of key characters, so no part of a secret stays visible after it; rows
// that find an assignment (NAME=value) keep the name and separator, their
// first capture, and hide only the value (a quoted value up to its closing
// quote). Replacements are in RE2's rewrite form, "\\1" standing for the
// first capture:
//
//   for (const auto& rule : gateway::RedactionRules()) {
//     RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
//   }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace orvel::gateway {

struct RedactionRule {
  std::unique_ptr<const RE2> pattern;
  std::string replacement;
};

// The seven rows in order: AWS access key identifier, GitHub personal access
// token, OpenAI secret key, JSON Web Token, AWS secret access key
// assignment, Stripe secret key, password assignment. Built on first use,
// read-only afterwards; safe from any thread.
const std::vector<RedactionRule>& RedactionRules();

}  // namespace orvel::gateway
