// Rule packs and stored rules: a pack reads or fails cleanly, every rule it
// keeps is valid and can be written as JSON and read back; a rule read from
// JSON is validated; the built-in rules evaluate any field text.
#include <memory>

#include "internal/base/json.h"
#include "internal/fuzz/fuzz.h"
#include "internal/policy/rules/engine.h"
#include "internal/policy/rules/pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = orvel::base;
  namespace rules = orvel::rules;
  using orvel::fuzz::Check;
  static const rules::EnvLookup env = base::MapEnv({});
  static const std::unique_ptr<rules::Engine> builtin =
      std::move(rules::NewEngineWithStore(base::Context(), {}, nullptr, {.env = env}).value());
  const std::string_view text = orvel::fuzz::Text(data, size);

  rules::PackResult pack = rules::ParsePack(text, "fuzz.yaml", env);
  for (const rules::Rule& rule : pack.rules) {
    auto written = base::ToJson(rule);
    Check(written.ok(), "a rule a pack keeps can be written as JSON");
    auto back = rules::Rule::FromJson(*base::ParseJson(*written));
    Check(back.ok(), "a rule written as JSON reads back");
  }
  if (auto value = base::ParseJson(text); value.ok()) {
    if (auto rule = rules::Rule::FromJson(*value); rule.ok()) {
      (void)rules::ValidateRule(*rule, 0, false, false, env);
      (void)base::ToJson(*rule);
    }
  }
  rules::EvalRequest request{.method = "tools/call", .direction = "inbound"};
  for (const char* field : {"tool.name", "tool.description", "params.arguments", "result.text"}) {
    request.fields[field] = std::string(text);
  }
  (void)builtin->Evaluate(base::Context(), request);
  return 0;
}
