// Evaluations running while Reload swaps the rule list: each evaluation must
// see one whole list, and the shared regex cache must stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/policy/rules/engine.h"

namespace orvel::rules {
namespace {

// Alternates between two generations of rules: "a" rules (3) and "b" rules
// (5), each matching every request through a regex condition.
class AlternatingStore final : public Store {
 public:
  // Each call takes the next number from the atomic counter, so reloads running at once still get
  // alternating generations: even calls build "a" (3 rules) and odd calls build "b" (5 rules).
  base::Result<std::vector<Rule>> LoadRules(const base::Context&) override {
    const bool odd = calls_.fetch_add(1) % 2 == 1;
    const char* gen = odd ? "b" : "a";
    const int count = odd ? 5 : 3;
    std::vector<Rule> rules;
    for (int i = 0; i < count; ++i) {
      Rule r;
      r.id = std::string(gen) + std::to_string(i);
      r.enabled = true;
      r.priority = i;
      r.action.decision = "monitor_only";
      r.severity = "low";
      // A pattern like "b+4?" finds "bbb" in the readers' text "aaa bbb", so every rule of the
      // current generation matches.
      r.conditions = {
          Condition{.field = "text", .op = "regex", .value = std::string(gen) + "+" + std::to_string(i) + "?"}};
      rules.push_back(std::move(r));
    }
    return rules;
  }

 private:
  std::atomic<int> calls_{0};
};

TEST(EngineConcurrencyTest, EvaluationSeesOneWholeListWhileReloading) {
  auto engine = NewEngineWithStore(base::Context(), {}, std::make_shared<AlternatingStore>());
  ASSERT_TRUE(engine.ok());
  Engine& e = **engine;

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> evaluations{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const EvalRequest req{.method = "custom", .fields = {{"text", "aaa bbb"}}};
      while (!done.load()) {
        auto matches = e.Evaluate(base::Context(), req);
        const auto& list = *matches;
        // A list from a single generation has 3 or 5 entries, and all its ids share the generation
        // letter; a list that mixes generations fails one of these two checks.
        const bool whole = (list.size() == 3 || list.size() == 5) &&
                           std::all_of(list.begin(), list.end(),
                                       [&](const RuleMatch& m) { return m.rule->id[0] == list.front().rule->id[0]; });
        if (!whole) torn.fetch_add(1);
        (void)e.HasApprovalCapableRules();
        evaluations.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(e.Reload(base::Context()).ok());
  while (evaluations.load() < 100) std::this_thread::yield();
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  const size_t count = e.RuleCount();
  // Either generation may be loaded at the end; 7 is added to the generation's size in both
  // accepted counts.
  EXPECT_TRUE(count == 3 + 7 || count == 5 + 7) << count;
}

}  // namespace
}  // namespace orvel::rules
