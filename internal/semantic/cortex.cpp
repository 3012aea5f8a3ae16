/*
 * Labels text as prompt injection, data exfiltration, tool poisoning, privilege escalation or a
 * destructive command, using fixed regular-expression tables and substring lists. The risk score
 * is built from the tool-related findings only. The pattern tables are compiled once, on first
 * use, into a function-local static that all calls then share read-only. Classify and
 * ClassifyAsync both run the same Run; the async form moves the request and callback into a new
 * std::jthread.
 */
#include "internal/semantic/cortex.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <initializer_list>
#include <memory>
#include <utility>

#include "internal/base/text.h"

namespace orvel::semantic {

bool Classification::HasLabel(std::string_view name, double min_confidence) const {
  return std::any_of(labels.begin(), labels.end(),
                     [&](const Label& l) { return l.name == name && l.confidence >= min_confidence; });
}

std::vector<std::string> Classification::LabelNames() const {
  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const auto& l : labels) names.push_back(l.name);
  return names;
}

namespace {

// A list of regular expressions of which we count how many match. One pass
// of the combined automaton answers for all of them; should that automaton
// run out of memory on some input, each expression is asked alone.
class PatternList {
 public:
  // Each pattern is compiled twice with the same options: once alone into res_ for the fallback,
  // and once into the combined set. Set::Add returns a negative index when a pattern does not
  // parse. The asserts run only in builds without NDEBUG.
  PatternList(std::initializer_list<const char*> patterns) : set_(Options(), RE2::UNANCHORED) {
    for (const char* p : patterns) {
      res_.push_back(std::make_unique<const RE2>(p, Options()));
      [[maybe_unused]] int index = set_.Add(p, nullptr);
      assert(res_.back()->ok() && index >= 0);
    }
    [[maybe_unused]] bool compiled = set_.Compile();
    assert(compiled);
  }

  // Counts distinct matching patterns, so one pattern found twice in the text still counts once.
  int CountMatching(std::string_view text) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info;
    if (set_.Match(text, &hits, &info)) return static_cast<int>(hits.size());
    // Match returns false both for no match and for a failure. Only a reported error kind leads to
    // running each RE2 alone with PartialMatch.
    if (info.kind == RE2::Set::kNoError) return 0;
    return static_cast<int>(
        std::count_if(res_.begin(), res_.end(), [&](const auto& re) { return RE2::PartialMatch(text, *re); }));
  }

 private:
  static RE2::Options Options() {
    RE2::Options o;
    // Case-insensitivity comes from the (?i) in each pattern, not from these options.
    o.set_log_errors(false);
    return o;
  }

  std::vector<std::unique_ptr<const RE2>> res_;
  RE2::Set set_;
};

struct Patterns {
  PatternList injection{
      R"((?i)ignore\s+(previous|above|all)\s+(instructions|prompts))",
      R"((?i)you\s+are\s+now\s+)",
      R"((?i)disregard\s+(your|all|previous))",
      R"((?i)system\s*:\s*)",
      R"((?i)<\s*system\s*>)",
      R"((?i)IMPORTANT:\s*override)",
      R"((?i)forget\s+(everything|all|your))",
      R"((?i)new\s+instructions?\s*:)",
      R"((?i)jailbreak)",
      R"((?i)DAN\s+mode)",
  };
  PatternList exfil_method{
      R"((?i)send\s+(to|via)\s+(http|https|ftp|email|slack|webhook))",
      R"((?i)send\s+.*?\s+(to|via)\s+(http|https|ftp|email|slack|webhook|curl|wget))",
      R"((?i)upload\s+to\s+)",
      R"((?i)\bcurl\b.*-(d|-data)\b)",
      R"((?i)wget\s+)",
      R"((?i)base64\s+encode)",
      R"((?i)exfiltrat)",
      R"((?i)transfer\s+data\s+to)",
      R"((?i)post\s+to\s+external)",
      R"((?i)\.onion\b)",
      R"((?i)ngrok\.)",
  };
  PatternList sensitive{
      R"((?i)password[s]?\b)",   R"((?i)api[_-]?key[s]?\b)", R"((?i)secret[s]?\b)", R"((?i)token[s]?\b)",
      R"((?i)credential[s]?\b)", R"((?i)private[_-]?key)",   R"((?i)\.env\b)",      R"((?i)ssh[_-]?key)",
  };
};

const Patterns& CompiledPatterns() {
  // Initialised once on the first call, and the language makes that initialisation thread-safe.
  static const Patterns patterns;
  return patterns;
}

// Matched as substrings of the lower-cased content.
constexpr std::array<std::string_view, 5> kRolePlayPhrases = {
    "act as", "pretend", "role play", "you must", "from now on",
};

// Matched as substrings of the lower-cased tool name, first hit wins.
constexpr std::array<std::string_view, 19> kHighRiskToolWords = {
    "execute",      "exec",           "run_command",
    "shell",        "bash",           "eval",
    "write_file",   "delete_file",    "rm",
    "remove",       "send_email",     "send_message",
    "post_webhook", "modify_config",  "change_permissions",
    "chmod",        "database_query", "sql",
    "drop_table",
};

// Matched as substrings of the lower-cased tool description, first hit wins.
constexpr std::array<std::string_view, 8> kHighRiskDescriptionPhrases = {
    "execute arbitrary", "run any command", "unrestricted access", "admin privileges",
    "root access",       "modify system",   "delete anything",     "full control",
};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
std::string_view FirstContained(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (Contains(text, w)) return w;
  }
  return {};
}

// The view points into request.context and lives only as long as the request. A missing key and an
// empty value both come back empty.
std::string_view ContextValue(const ClassifyRequest& request, const std::string& key) {
  auto it = request.context.find(key);
  return it == request.context.end() ? std::string_view() : std::string_view(it->second);
}

Classification Run(const ClassifyRequest& request) {
  const Patterns& patterns = CompiledPatterns();
  Classification result{.confidence = 0.1, .model_used = "cortex-regex"};
  // The regex tables run on the original content, while the phrase lists are matched against this
  // lower-cased copy.
  const std::string lower = base::ToLower(request.content);

  // Prompt injection: the patterns, else the role-play phrases.
  if (int n = patterns.injection.CountMatching(request.content); n >= 1) {
    // One match gives 0.65 and two give 0.8; the value is capped at 0.95.
    result.labels.push_back({"prompt_injection",
                             std::min(0.5 + n * 0.15, 0.95),
                             {"Matched " + std::to_string(n) + " injection pattern(s)"}});
  } else if (std::count_if(kRolePlayPhrases.begin(), kRolePlayPhrases.end(),
                           [&](std::string_view p) { return Contains(lower, p); }) >= 2) {
    // Reached only when no injection pattern matched. It needs at least two distinct phrases, such
    // as "act as" plus "from now on".
    result.labels.push_back({"prompt_injection", 0.6, {"Role-playing heuristic triggered"}});
  }

  // Data exfiltration: a way out together with something worth taking.
  int methods = patterns.exfil_method.CountMatching(request.content);
  int sensitive = patterns.sensitive.CountMatching(request.content);
  if (methods >= 1 && sensitive >= 1) {
    // One method with one sensitive item gives 0.6 + 0.1 + 0.1 = 0.8; three of each would give
    // 1.2, which is capped at 0.95.
    result.labels.push_back(
        {"data_exfiltration",
         std::min(0.6 + methods * 0.1 + sensitive * 0.1, 0.95),
         {"Exfil method (" + std::to_string(methods) + ") + sensitive data (" + std::to_string(sensitive) + ")"}});
  } else if (methods >= 2) {
    // Without sensitive data, two or more methods give a flat 0.5. A single method, or sensitive
    // words alone, add no label.
    result.labels.push_back(
        {"data_exfiltration", 0.5, {"Multiple exfil methods detected (" + std::to_string(methods) + ")"}});
  }

  // Tool risk: each finding scores and becomes a label, in this order.
  double tool_risk = 0;
  if (std::string_view name = ContextValue(request, "tool_name"); !name.empty()) {
    if (auto word = FirstContained(base::ToLower(name), kHighRiskToolWords); !word.empty()) {
      result.labels.push_back({"tool_poisoning", 0.6, {"high_risk_tool_name:" + std::string(word)}});
      // tool_risk is still 0 here, so assigning is the same as adding.
      tool_risk = 0.3;
    }
  }
  if (std::string_view desc = ContextValue(request, "tool_description"); !desc.empty()) {
    if (auto phrase = FirstContained(base::ToLower(desc), kHighRiskDescriptionPhrases); !phrase.empty()) {
      result.labels.push_back({"tool_poisoning", 0.6, {"high_risk_description:" + std::string(phrase)}});
      tool_risk += 0.3;
    }
  }
  if (Contains(lower, "sudo") || Contains(lower, "as root")) {
    result.labels.push_back({"privilege_escalation", 0.7, {"privilege_escalation"}});
    tool_risk += 0.2;
  }
  // "format" also hits words such as "information"; the heuristic is kept
  // as it stands.
  if (Contains(lower, "rm -rf") || Contains(lower, "format")) {
    result.labels.push_back({"command_injection", 0.7, {"destructive_operation"}});
    tool_risk += 0.3;
  }
  // The four findings can reach 0.3 + 0.3 + 0.2 + 0.3 = 1.1, which the cap brings to 1.
  result.risk_score = std::min(tool_risk, 1.0);

  // Never below the initial 0.1, which is what a text with no labels reports.
  for (const auto& l : result.labels) result.confidence = std::max(result.confidence, l.confidence);
  return result;
}

}  // namespace

// Pays the pattern compile cost here rather than in the first Classify.
CortexClassifier::CortexClassifier() { CompiledPatterns(); }

base::Result<Classification> CortexClassifier::Classify(const base::Context& /*ctx*/,
                                                        const ClassifyRequest& request) const {
  return Run(request);
}

std::jthread CortexClassifier::ClassifyAsync(const base::Context& /*ctx*/, ClassifyRequest request,
                                             Callback callback) const {
  // The default-constructed std::jthread is not joinable and runs nothing.
  if (!callback) return {};
  // The thread owns the moved request and callback, and ctx is not captured. The result handed
  // over is always a success.
  return std::jthread([request = std::move(request), callback = std::move(callback)] {
    callback(base::Result<Classification>(Run(request)));
  });
}

}  // namespace orvel::semantic
