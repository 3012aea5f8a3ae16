// The gateway's table of secrets to hide in text: seven patterns (cloud and
// service credentials, web tokens, password assignments), each with the
// text that replaces a match.
//
// Patterns are RE2 (linear time, unanchored) over bytes, not characters:
// text that is not UTF-8 (a Latin-1 file name in a command line) is masked
// like any other. A match takes the whole run of key characters, so no part
// of a secret stays visible after it; rows that find an assignment
// (NAME=value) keep the name and separator, their first capture, and hide
// only the value (a quoted value up to its closing quote). An assignment
// left empty does not take the next secret's name for its value: in
// "PASSWORD= API_KEY: value" the value is "value". Replacements are in
// RE2's rewrite form, "\\1" standing for the first capture:
//
//   for (const auto& rule : gateway::RedactionRules()) {
//     RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace orvel::gateway {

// The name of a secret's assignment, matched without regard to case: words
// joined by "_" of which the last is a key word ("API_KEY", "GITHUB_TOKEN",
// "DB_PASSWORD", "AUTH"). A pattern fragment without captures.
inline constexpr std::string_view kSecretNamePattern =
    R"((?:[a-z0-9]+_)*(?:api_?key|apikey|key|token|secret|password|passwd|credentials?|auth))";

// A pattern of these tables compiled to match bytes (Latin-1 mode). The
// patterns are constants: one that does not compile is a programming error
// caught by the first test run, and aborts.
std::unique_ptr<const RE2> CompileBytePattern(std::string_view pattern);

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
