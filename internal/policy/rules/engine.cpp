#include "internal/policy/rules/engine.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "internal/base/text.h"
#include "internal/policy/rules/builtin.h"
#include "internal/policy/rules/pack.h"
#include "internal/policy/rules/regex.h"
#include "internal/policy/rules/scan.h"

namespace orvel::rules {
namespace {

using RuleList = std::vector<std::shared_ptr<const Rule>>;

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool InScope(const RuleScope& s, const EvalRequest& req) {
  if (!s.methods.empty() && !Contains(s.methods, req.method)) return false;
  if (!s.directions.empty() && !Contains(s.directions, req.direction) && !Contains(s.directions, "both")) {
    return false;
  }
  if (!s.tenant_ids.empty() && !Contains(s.tenant_ids, req.tenant_id)) return false;
  if (!s.server_ids.empty() && !Contains(s.server_ids, req.server_id)) return false;
  return true;
}

// The list reading of an operand: a text is a list of one; a list counts
// only when every item is a text.
bool TextList(const base::Json& v, std::vector<std::string_view>& out) {
  if (v.is_string()) {
    out.emplace_back(v.get_ref<const std::string&>());
    return true;
  }
  if (!v.is_array()) return false;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.emplace_back(e.get_ref<const std::string&>());
  }
  return true;
}

bool Numeric(const base::Json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  if (!v.is_string()) return false;
  auto parsed = base::ParseFloat(base::TrimSpace(v.get_ref<const std::string&>()));
  if (!parsed.ok()) return false;
  out = *parsed;
  return true;
}

std::string_view FieldValue(const EvalRequest& req, const std::string& name) {
  auto it = req.fields.find(name);
  return it == req.fields.end() ? std::string_view() : std::string_view(it->second);
}

std::string Found(std::string_view pattern, std::string_view match) {
  return "field matches regex " + base::Quote(pattern) + ": found " + base::Quote(match);
}

// Per-evaluation memory of lower-cased field values, so that several rules
// looking at one large field lower-case it once.
class Scratch {
 public:
  const std::string& Lowered(std::string_view text) {
    Entry& e = Find(text);
    if (!e.lowered) e.lowered = base::ToLower(text);
    return *e.lowered;
  }
  bool ASCII(std::string_view text) {
    Entry& e = Find(text);
    if (!e.ascii) e.ascii = IsASCII(text);
    return *e.ascii;
  }

 private:
  struct Entry {
    std::string_view text;
    std::optional<bool> ascii;
    std::optional<std::string> lowered;
  };
  Entry& Find(std::string_view text) {
    for (auto& e : entries_) {
      if (e.text.data() == text.data() && e.text.size() == text.size()) return e;
    }
    return entries_.emplace_back(Entry{text, std::nullopt, std::nullopt});
  }

  std::deque<Entry> entries_;  // stable references
};

class EngineImpl final : public Engine {
 public:
  EngineImpl(std::vector<std::string> yaml_paths, std::shared_ptr<Store> store, EngineOptions options)
      : paths_(std::move(yaml_paths)),
        store_(std::move(store)),
        log_(std::move(options.logger)),
        env_(options.env ? std::move(options.env) : ProcessEnv()),
        rules_(std::make_shared<const RuleList>()) {
    for (const auto& spec : BuiltinPhraseSets()) {
      std::vector<std::string> lowered;
      lowered.reserve(spec.phrases.size());
      for (auto p : spec.phrases) lowered.push_back(base::ToLower(p));
      phrase_sets_.insert_or_assign(std::string(spec.name), PhraseSet(std::string(spec.name), std::move(lowered)));
    }
    for (auto& r : BuiltinRules()) builtins_.push_back(std::make_shared<const Rule>(std::move(r)));
    SecretScanner::Get();  // compiled at start, not on the first message
  }

  base::Status Reload(const base::Context& ctx) override;
  base::Result<std::vector<RuleMatch>> Evaluate(const base::Context& ctx, const EvalRequest& req) const override;
  ConditionOutcome EvaluateCondition(const Condition& c, std::string_view field_value) const override {
    Scratch scratch;
    return Apply(c, field_value, scratch);
  }
  bool HasApprovalCapableRules() const override;
  size_t RuleCount() const override { return Snapshot()->size(); }

 private:
  std::shared_ptr<const RuleList> Snapshot() const {
    std::shared_lock lock(mu_);
    return rules_;
  }

  ConditionOutcome Apply(const Condition& c, std::string_view f, Scratch& scratch) const;
  ConditionOutcome Operator(const Condition& c, std::string_view f, Scratch& scratch) const;
  bool AllHold(const std::vector<Condition>& conds, const EvalRequest& req, Scratch& scratch,
               std::vector<std::string>& evidence) const;
  base::Result<std::shared_ptr<const re2::RE2>> Regex(std::string_view pattern) const;
  // The reserved-identifier filter for database rules: true to keep the rule.
  bool KeepReserved(const Rule& r, std::string_view source, std::string_view path) const;

  const std::vector<std::string> paths_;
  const std::shared_ptr<Store> store_;
  const base::Logger log_;
  const EnvLookup env_;
  std::map<std::string, PhraseSet, std::less<>> phrase_sets_;  // written only while constructing
  RuleList builtins_;

  mutable std::shared_mutex mu_;  // guards rules_ and regex_cache_
  std::shared_ptr<const RuleList> rules_;
  mutable std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> regex_cache_;
};

base::Result<std::shared_ptr<const re2::RE2>> EngineImpl::Regex(std::string_view pattern) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = regex_cache_.find(pattern); it != regex_cache_.end()) return it->second;
  }
  auto compiled = CompileRegex(pattern);
  if (!compiled.ok()) return compiled.error();
  std::unique_lock lock(mu_);
  regex_cache_.insert_or_assign(std::string(pattern), *compiled);
  return *compiled;
}

ConditionOutcome EngineImpl::Apply(const Condition& c, std::string_view f, Scratch& scratch) const {
  ConditionOutcome out = Operator(c, f, scratch);
  if (!c.negate) return out;
  if (out.matched) return {};
  return {true, "NOT(" + out.evidence + ")"};
}

ConditionOutcome EngineImpl::Operator(const Condition& c, std::string_view f, Scratch& scratch) const {
  const std::string_view op = c.op;
  if (op == kOpPhraseMatch) {
    auto set = phrase_sets_.find(ValueText(c.value));
    if (set == phrase_sets_.end()) return {};
    const PhraseSet& phrases = set->second;
    const std::string* phrase =
        phrases.CanFindInASCII() && scratch.ASCII(f) ? phrases.FindInASCII(f) : phrases.Find(scratch.Lowered(f));
    if (phrase == nullptr) return {};
    return {true, "field contains suspicious phrase " + base::Quote(*phrase) + " (set: " + set->first + ")"};
  }
  if (op == kOpSecretPattern) {
    auto hit = SecretScanner::Get().Find(f);
    if (!hit) return {};
    return {true, SecretScanner::Evidence(*hit)};
  }
  if (op == kOpSchemaViolation) {
    if (base::TrimSpace(f).empty()) return {};
    return {true, "schema violation: " + std::string(f)};
  }
  if (op == kOpEq) {
    std::string text = ValueText(c.value);
    if (f != text) return {};
    return {true, "field equals " + base::Quote(text)};
  }
  if (op == kOpGt || op == kOpLt) {
    const bool gt = op == kOpGt;
    auto field = base::ParseFloat(base::TrimSpace(f));
    if (!field.ok()) return {false, std::string(op) + ": field value is not numeric"};
    double value = 0;
    if (!Numeric(c.value, value)) return {false, std::string(op) + ": comparison value is not numeric"};
    if (gt ? !(*field > value) : !(*field < value)) return {};
    return {true, "field " + base::FormatFloat(*field) + (gt ? " is greater than " : " is less than ") +
                      base::FormatFloat(value)};
  }
  if (op == kOpIn || op == kOpToolNameMatch) {
    std::vector<std::string_view> list;
    if (!TextList(c.value, list)) {
      return {false, op == kOpIn ? "in: value must be []string" : "tool_name_match: value must be string or []string"};
    }
    for (auto entry : list) {
      if (!base::EqualFold(f, entry)) continue;
      if (op == kOpIn) return {true, "field " + base::Quote(f) + " is in list"};
      return {true, "tool name " + base::Quote(f) + " matched list entry " + base::Quote(entry)};
    }
    return {};
  }
  if (op == kOpRegex) {
    std::string pattern = ValueText(c.value);
    auto re = Regex(pattern);
    if (!re.ok()) return {false, "invalid regex " + base::Quote(pattern) + ": " + re.error().message()};
    std::string_view match;
    if (!FindLeftmost(**re, f, &match)) return {};
    return {true, Found(pattern, match)};
  }
  if (op == kOpRegexAny) {
    std::vector<std::string_view> patterns;
    if (!TextList(c.value, patterns)) return {false, "regex_any: value must be []string"};
    for (auto pattern : patterns) {
      auto re = Regex(pattern);
      if (!re.ok()) {
        log_.Warn("rules: invalid regex_any pattern during evaluation",
                  {{"pattern", pattern}, {"error", re.error()}, {"priority", "high"}});
        return {false, "regex_any invalid regex " + base::Quote(pattern) + ": " + re.error().message()};
      }
      std::string_view match;
      if (FindLeftmost(**re, f, &match)) return {true, Found(pattern, match)};
    }
    return {};
  }
  if (op == kOpExists) {
    if (f.empty()) return {};
    return {true, "field exists and is non-empty"};
  }
  if (op == kOpContains) {
    std::string text = ValueText(c.value);
    if (scratch.Lowered(f).find(base::ToLower(text)) == std::string::npos) return {};
    return {true, "field contains " + base::Quote(text)};
  }
  return {false, "unknown op: " + base::Quote(op)};
}

bool EngineImpl::AllHold(const std::vector<Condition>& conds, const EvalRequest& req, Scratch& scratch,
                         std::vector<std::string>& evidence) const {
  for (const auto& c : conds) {
    ConditionOutcome out = Apply(c, FieldValue(req, c.field), scratch);
    if (!out.matched) return false;
    if (!out.evidence.empty()) evidence.push_back(std::move(out.evidence));
  }
  return true;
}

base::Result<std::vector<RuleMatch>> EngineImpl::Evaluate(const base::Context& /*ctx*/, const EvalRequest& req) const {
  const std::shared_ptr<const RuleList> list = Snapshot();
  std::vector<RuleMatch> matches;
  Scratch scratch;
  for (const auto& rule : *list) {
    if (!rule->enabled || !InScope(rule->scope, req)) continue;
    std::vector<std::string> evidence;
    bool matched = false;
    if (!rule->conditions.empty()) {
      matched = AllHold(rule->conditions, req, scratch, evidence);
    } else if (!rule->any_of.empty()) {
      for (const auto& group : rule->any_of) {
        evidence.clear();
        if (AllHold(group, req, scratch, evidence)) {
          matched = true;
          break;
        }
      }
    } else {
      matched = true;
    }
    if (!matched) continue;
    matches.push_back(RuleMatch{rule, true, std::move(evidence)});
    const auto& decision = rule->action.decision;
    if (decision == types::kDecisionDeny || decision == types::kDecisionQuarantine) break;
  }
  return matches;
}

bool EngineImpl::HasApprovalCapableRules() const {
  const auto list = Snapshot();
  return std::any_of(list->begin(), list->end(),
                     [](const auto& r) { return r->enabled && r->action.decision == types::kDecisionRequireApproval; });
}

bool EngineImpl::KeepReserved(const Rule& r, std::string_view source, std::string_view path) const {
  if (!BuiltinOverrideAllowed(env_)) {
    log_.Warn("rules: skipping rule with reserved built-in ID", {{"rule_id", r.id},
                                                                 {"source", source},
                                                                 {"path", path},
                                                                 {"orvel_env", env_(kEnvName).value_or("")},
                                                                 {"override_env", env_(kOverrideEnvName).value_or("")},
                                                                 {"priority", "high"}});
    return false;
  }
  log_.Warn("rules: overriding reserved built-in rule ID",
            {{"rule_id", r.id}, {"source", source}, {"path", path}, {"priority", "high"}});
  return true;
}

base::Status EngineImpl::Reload(const base::Context& ctx) {
  // Rules by identifier, in the order their sources supplied them: a rule
  // that replaces another takes the later place, so that rules of equal
  // priority keep one order from one reload to the next.
  RuleList order;
  std::unordered_map<std::string, size_t> slot;
  auto put = [&](std::shared_ptr<const Rule> r) {
    if (auto it = slot.find(r->id); it != slot.end()) {
      order[it->second] = nullptr;
      it->second = order.size();
    } else {
      slot.emplace(r->id, order.size());
    }
    order.push_back(std::move(r));
  };

  if (store_ != nullptr) {
    auto loaded = store_->LoadRules(ctx);
    if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "rules");
    for (auto& r : *loaded) {
      if (IsReservedID(r.id) && !KeepReserved(r, "db", "")) continue;
      put(std::make_shared<const Rule>(std::move(r)));
    }
  }
  for (const auto& path : paths_) {
    PackResult pack = LoadPack(path, env_);
    if (!pack.error.ok()) {
      if (IsProduction(env_)) {
        log_.Error("rules: rule pack validation failed in production",
                   {{"path", path}, {"error", pack.error}, {"priority", "high"}});
        return base::Error::Wrap(pack.error, "rules");
      }
      log_.Warn("rules: rule pack has invalid rules; skipping invalid rules",
                {{"path", path}, {"error", pack.error}, {"priority", "high"}});
    }
    for (auto& r : pack.rules) put(std::make_shared<const Rule>(std::move(r)));
  }
  for (const auto& b : builtins_) {
    if (!slot.contains(b->id)) put(b);
  }

  auto list = std::make_shared<RuleList>();
  list->reserve(slot.size());
  for (auto& r : order) {
    if (r != nullptr) list->push_back(std::move(r));
  }
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a->priority < b->priority; });
  const size_t count = list->size();
  {
    std::unique_lock lock(mu_);
    rules_ = std::move(list);
  }
  log_.Info("rules: loaded", {{"count", count}});
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Engine>> NewEngineWithStore(const base::Context& ctx, std::vector<std::string> yaml_paths,
                                                         std::shared_ptr<Store> store, EngineOptions options) {
  auto engine = std::make_unique<EngineImpl>(std::move(yaml_paths), std::move(store), std::move(options));
  if (auto st = engine->Reload(ctx); !st.ok()) return st.error();
  return std::unique_ptr<Engine>(std::move(engine));
}

std::vector<std::string> SplitYamlPaths(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    out.emplace_back(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace orvel::rules
