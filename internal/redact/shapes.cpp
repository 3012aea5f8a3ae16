#include "internal/redact/shapes.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/gateway/redaction.h"
#include "internal/redact/chars.h"
#include "internal/redact/mask.h"
#include "internal/redact/reach.h"
#include "internal/redact/steps.h"

namespace orvel::redact {
namespace {

// ---- Published token shapes: a prefix, then a run of the token's
// alphabet at least `min` long. The prefixes are rare enough in ordinary
// text, and the runs long enough, that no word matches.

enum class Alphabet : uint8_t {
  kAlnum,            // [A-Za-z0-9]
  kAlnumUnderscore,  // [A-Za-z0-9_]
  kAlnumDash,        // [A-Za-z0-9_-]
  kSlack,            // [A-Za-z0-9-]
  kName,             // [A-Za-z0-9_.-]: what is glued after a token
};
constexpr size_t kAlphabets = 5;

bool InAlphabet(Alphabet a, char c) {
  switch (a) {
    case Alphabet::kAlnum: return IsAlnum(c);
    case Alphabet::kAlnumUnderscore: return IsAlnum(c) || c == '_';
    case Alphabet::kAlnumDash: return IsAlnum(c) || c == '_' || c == '-';
    case Alphabet::kSlack: return IsAlnum(c) || c == '-';
    case Alphabet::kName: return IsNameChar(c);
  }
  return false;
}

struct TokenShape {
  std::string_view prefix;
  Alphabet alphabet;
  size_t min;
  std::string_view replacement;
};

constexpr std::string_view kTokenRedacted = "[TOKEN_REDACTED]";
constexpr std::string_view kKeyRedacted = "[KEY_REDACTED]";

constexpr std::array<TokenShape, 23> kTokenShapes = {{
    // GitHub: OAuth, user-to-server, server-to-server, refresh, fine-grained.
    {"gho_", Alphabet::kAlnum, 36, kTokenRedacted},
    {"ghu_", Alphabet::kAlnum, 36, kTokenRedacted},
    {"ghs_", Alphabet::kAlnum, 36, kTokenRedacted},
    {"ghr_", Alphabet::kAlnum, 36, kTokenRedacted},
    {"github_pat_", Alphabet::kAlnumUnderscore, 22, kTokenRedacted},
    {"glpat-", Alphabet::kAlnumDash, 20, kTokenRedacted},  // GitLab
    // Slack: bot, user, app, refresh, configuration and workspace tokens.
    {"xoxa-", Alphabet::kSlack, 10, kTokenRedacted},
    {"xoxb-", Alphabet::kSlack, 10, kTokenRedacted},
    {"xoxe-", Alphabet::kSlack, 10, kTokenRedacted},
    {"xoxo-", Alphabet::kSlack, 10, kTokenRedacted},
    {"xoxp-", Alphabet::kSlack, 10, kTokenRedacted},
    {"xoxr-", Alphabet::kSlack, 10, kTokenRedacted},
    {"xoxs-", Alphabet::kSlack, 10, kTokenRedacted},
    {"npm_", Alphabet::kAlnum, 36, kTokenRedacted},
    {"pypi-AgE", Alphabet::kAlnumDash, 20, kTokenRedacted},  // a macaroon for pypi.org
    {"hvs.", Alphabet::kAlnumDash, 24, kTokenRedacted},      // Vault service and batch tokens
    {"hvb.", Alphabet::kAlnumDash, 24, kTokenRedacted},
    {"hf_", Alphabet::kAlnum, 30, kTokenRedacted},     // Hugging Face
    {"AIza", Alphabet::kAlnumDash, 30, kKeyRedacted},  // Google
    // Anthropic and OpenAI keys, however short.
    {"sk-ant-", Alphabet::kAlnumDash, 8, kKeyRedacted},
    {"sk-proj-", Alphabet::kAlnumDash, 8, kKeyRedacted},
    {"sk-svcacct-", Alphabet::kAlnumDash, 8, kKeyRedacted},
    {"sk-admin-", Alphabet::kAlnumDash, 8, kKeyRedacted},
}};

// The longest run any shape needs read.
constexpr size_t kMaxShapeRun = 48;

// The gateway's rows that find a secret by its shape, anywhere, even inside
// a word: AWS access key identifiers ("AKIA", any case, and 16 or more
// letters and digits), GitHub personal access tokens ("ghp_" and 36),
// OpenAI keys ("sk-" and 48), web tokens and Stripe keys ("sk_live_" or
// "sk_test_" and 24 of [A-Za-z0-9_]); each is hidden with the name
// characters glued after it, with the gateway's replacement. The gateway's
// other rows find assignments, the name rule's work here.
enum GatewayRow : size_t { kAwsKeyRow = 0, kGitHubPatRow = 1, kOpenAIKeyRow = 2, kWebTokenRow = 3, kStripeKeyRow = 5 };

std::string_view GatewayReplacement(GatewayRow row) { return gateway::RedactionRules().at(row).replacement; }

// True when a webhook's path starts at `from` (a name character after at
// most `slashes` "/"), read no further.
bool HookPathAt(std::string_view text, size_t from, size_t slashes) {
  size_t i = from;
  while (i < text.size() && i - from < slashes && text[i] == '/') ++i;
  Steps(i - from + 1);
  return i < text.size() && IsNameChar(text[i]);
}

// A web token at `i` of `text`: "eyJ", a run of [A-Za-z0-9_-], ".eyJ", a
// run, "." and a run, as the gateway's row finds it; or a header or a
// payload run of `part` bytes or more, which nothing else is. `after` is
// where the header's run ends.
bool WebTokenAt(std::string_view text, size_t i, size_t part, size_t header_end, size_t payload_end) {
  const size_t header = i + 3;
  if (header_end - header >= part) return true;
  if (header_end == header || header_end >= text.size() || text[header_end] != '.' ||
      text.substr(header_end + 1, 3) != "eyJ") {
    return false;
  }
  const size_t payload = header_end + 4;
  if (payload_end - payload >= part) return true;
  return payload_end > payload && payload_end + 1 < text.size() && text[payload_end] == '.' &&
         InAlphabet(Alphabet::kAlnumDash, text[payload_end + 1]);
}

// The end of the run of `a` from `from`, remembered: a run is read once
// however many prefixes stand in it.
class RunEnds {
 public:
  explicit RunEnds(std::string_view text) : t_(text) {}

  size_t End(Alphabet a, size_t from) {
    Span& run = runs_[static_cast<size_t>(a)];
    Steps(1);
    if (from < run.first || from > run.second) {
      run.first = from;
      run.second = from;
      while (run.second < t_.size() && InAlphabet(a, t_[run.second])) ++run.second;
      Steps(run.second - from);
    }
    return run.second;
  }

 private:
  using Span = std::pair<size_t, size_t>;
  std::string_view t_;
  std::array<Span, kAlphabets> runs_ = [] {
    std::array<Span, kAlphabets> none;
    none.fill({npos, npos});
    return none;
  }();
};

// True when a token's shape may start with `c` ("AKIA" in any case, "ghp_",
// "sk-", "eyJ", "hooks.…", "xox…", "npm_", "pypi-"): read at every byte.
bool StartsShape(char c) {
  switch (c) {
    case 'a':
    case 'A':
    case 'g':
    case 's':
    case 'e':
    case 'h':
    case 'x':
    case 'n':
    case 'p': return true;
    default: return false;
  }
}

}  // namespace

// Where the path of a Slack webhook that starts at `from`, after
// kSlackHook, ends: its name characters and "/", up to its last name
// character ("[REDACTED]" never stands where a second reading would take a
// "/" for a word: "…/://" a URL); `from` when it has none. A run of more
// than `slashes` "/" ends it, so that whether a "/" belongs to it is known
// within that many bytes.
size_t SlackHookEnd(std::string_view text, size_t from, size_t slashes) {
  size_t to = from;
  size_t last = from;
  size_t run = 0;
  for (; to < text.size(); ++to) {
    const char c = text[to];
    if (IsNameChar(c)) {
      last = to + 1;
      run = 0;
    } else if (c != '/' || ++run > slashes) {
      break;
    }
  }
  Steps(to - from + 1);
  return last;
}

// True when a token of a published shape stands anywhere in `word`: the
// shapes above and the gateway's ("ghp_", "sk-", "sk_live_", "AKIA", web
// tokens), read as the token shapes' scan reads them (its runs no further
// than a shape's least length, a web token's parts no further than its
// bound). Such a word is hidden (in part) as a token, so it is never read
// as a secret's name, an option or a file's path either: a second reading
// finds "[TOKEN_REDACTED]" in it. A word longer than `reach` is taken to
// hold one, read no further.
bool HoldsToken(std::string_view word, size_t reach) {
  if (word.size() > reach) return true;
  Steps(word.size() + 1);
  const size_t part = ShapePart(reach);
  RunEnds headers(word);
  RunEnds payloads(word);
  size_t no_web_token_before = 0;  // where the header of the last web token that failed ends
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::string_view("ghxnpsAae").find(word[i]) == npos) continue;
    const std::string_view w = word.substr(i);
    auto run = [&](size_t from, Alphabet a) {
      size_t e = from;
      while (e < w.size() && e - from < kMaxShapeRun && InAlphabet(a, w[e])) ++e;
      Steps(e - from + 1);
      return e - from;
    };
    for (const TokenShape& shape : kTokenShapes) {
      if (w.starts_with(shape.prefix) && run(shape.prefix.size(), shape.alphabet) >= shape.min) return true;
    }
    if (w.starts_with(kSlackHook) && HookPathAt(w, kSlackHook.size(), part)) return true;
    if (w.starts_with("eyJ") && i >= no_web_token_before) {
      const size_t header_end = headers.End(Alphabet::kAlnumDash, i + 3);
      const size_t payload_end =
          header_end + 4 <= word.size() ? payloads.End(Alphabet::kAlnumDash, header_end + 4) : word.size();
      if (WebTokenAt(word, i, part, header_end, payload_end)) return true;
      no_web_token_before = header_end;
    }
    if ((w.starts_with("ghp_") && run(4, Alphabet::kAlnum) >= 36) ||
        (w.starts_with("sk-") && run(3, Alphabet::kAlnumDash) >= 16) ||
        ((w.starts_with("sk_live_") || w.starts_with("sk_test_")) && run(8, Alphabet::kAlnumUnderscore) >= 24) ||
        (StartsLower(w, "akia") && run(4, Alphabet::kAlnum) >= 16)) {
      return true;
    }
  }
  return false;
}

// The token shapes in one scan from left to right. At each byte, the
// first of these that starts there is hidden: the gateway's shapes, found
// anywhere, with the name characters glued after them; "sk-" and 16 or
// more of [A-Za-z0-9_-] where a word starts (not what is glued after);
// the path of a Slack webhook after its host, found anywhere; a shape of
// kTokenShapes where a word starts (where no letter, digit or "_" stands
// before it), with the name characters glued after it, so that a second
// reading finds the same words. Each decision reads the run of name
// characters and "/" it stands in, no further than the shapes' reach.
std::vector<Edit> FindShapes(std::string_view t, size_t reach) {
  std::vector<Edit> edits;
  const size_t part = ShapePart(reach);
  RunEnds runs(t);
  RunEnds headers(t);
  RunEnds payloads(t);
  size_t no_web_token_before = 0;  // where the header of the last web token that failed ends
  auto run = [&](Alphabet a, size_t from) { return runs.End(a, from) - from; };
  for (size_t i = 0; i < t.size(); ++i) {
    Steps(1);
    const char c = t[i];
    if (!StartsShape(c)) continue;
    std::string_view with;
    size_t to = npos;
    if (Lower(c) == 'a' && StartsLower(t.substr(i), "akia") && run(Alphabet::kAlnum, i + 4) >= 16) {
      with = GatewayReplacement(kAwsKeyRow);
    } else if (c == 'g' && t.substr(i, 4) == "ghp_" && run(Alphabet::kAlnum, i + 4) >= 36) {
      with = GatewayReplacement(kGitHubPatRow);
    } else if (c == 's' && t.substr(i, 3) == "sk-" && run(Alphabet::kAlnum, i + 3) >= 48) {
      with = GatewayReplacement(kOpenAIKeyRow);
    } else if (c == 'e' && i >= no_web_token_before && t.substr(i, 3) == "eyJ") {
      const size_t header_end = headers.End(Alphabet::kAlnumDash, i + 3);
      const size_t payload_end =
          header_end + 4 <= t.size() ? payloads.End(Alphabet::kAlnumDash, header_end + 4) : t.size();
      if (WebTokenAt(t, i, part, header_end, payload_end)) {
        with = GatewayReplacement(kWebTokenRow);
      } else {
        no_web_token_before = header_end;
      }
    } else if (c == 's' && (t.substr(i, 8) == "sk_live_" || t.substr(i, 8) == "sk_test_") &&
               run(Alphabet::kAlnumUnderscore, i + 8) >= 24) {
      with = GatewayReplacement(kStripeKeyRow);
    }
    if (!with.empty()) to = runs.End(Alphabet::kName, i);
    const bool word_start = i == 0 || !(IsAlnum(t[i - 1]) || t[i - 1] == '_');
    if (with.empty() && c == 's' && word_start && t.substr(i, 3) == "sk-" && run(Alphabet::kAlnumDash, i + 3) >= 16) {
      with = kKeyRedacted;
      to = runs.End(Alphabet::kAlnumDash, i + 3);
    }
    if (with.empty() && c == 'h' && t.substr(i, kSlackHook.size()) == kSlackHook) {
      const size_t from = i + kSlackHook.size();
      const size_t end = SlackHookEnd(t, from, part);
      if (end > from) {
        edits.push_back({from, end, kRedacted});
        i = end - 1;
        continue;
      }
    }
    if (with.empty() && word_start) {
      for (const TokenShape& shape : kTokenShapes) {
        if (shape.prefix[0] != c || t.substr(i, shape.prefix.size()) != shape.prefix) continue;
        if (run(shape.alphabet, i + shape.prefix.size()) < shape.min) continue;
        with = shape.replacement;
        to = runs.End(Alphabet::kName, i);
        break;
      }
    }
    if (!with.empty()) {
      edits.push_back({i, to, with});
      i = to - 1;
    }
  }
  return edits;
}

// Where the run of name characters and "/" that holds the byte before
// `at` starts (`at` when that byte is neither): the token shapes decide
// within such runs.
size_t RunStart(std::string_view t, size_t at) {
  size_t i = at;
  while (i > 0 && (IsNameChar(t[i - 1]) || t[i - 1] == '/')) --i;
  Steps(at - i + 1);
  return i;
}

}  // namespace orvel::redact
