// Where the rule engine reads the rules kept outside the program.
#pragma once

#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/policy/rules/rule.h"

namespace orvel::rules {

// A source of rules: the enabled rules, ordered by priority, then by when
// they were created.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<std::vector<Rule>> LoadRules(const base::Context& ctx) = 0;
};

}  // namespace orvel::rules
