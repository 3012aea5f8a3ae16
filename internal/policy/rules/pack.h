// YAML rule packs: a mapping whose key `rules` holds a list of rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/policy/rules/rule.h"

namespace orvel::rules {

struct PackResult {
  std::vector<Rule> rules;  // the valid rules, in pack order, source "yaml"
  base::Error error;        // read, parse or validation problems; empty when none
};

// Reads, decodes and validates the pack at `path`. A pack with invalid rules
// still yields its valid ones beside the error.
PackResult LoadPack(const std::string& path, const EnvLookup& env);

// The same for pack text already read; `path` only names it in messages.
PackResult ParsePack(std::string_view text, const std::string& path, const EnvLookup& env);

}  // namespace orvel::rules
