#include "internal/redact/mask.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "internal/gateway/redaction.h"

namespace orvel::redact {
namespace {

constexpr size_t npos = std::string_view::npos;

// ---- The name rule.

// The last words that mark a secret.
constexpr std::array<std::string_view, 16> kKeyWords = {
    "key",        "token",       "secret", "password",      "passwd", "pwd", "passphrase", "pat",
    "credential", "credentials", "auth",   "authorization", "cookie", "sig", "signature",  "apikey"};

// Endings that mark a name whose words are run together ("dbpassword",
// "authtoken", "openaiapikey"): long enough that no ordinary word ends in
// them, as "monkey" ends in "key".
constexpr std::array<std::string_view, 11> kKeyEndings = {"token",      "secret",     "password",    "passwd",
                                                          "passphrase", "credential", "credentials", "apikey",
                                                          "accesskey",  "secretkey",  "privatekey"};

// The schemes an authorization's value starts with; they stay visible.
constexpr std::array<std::string_view, 7> kSchemes = {"basic", "bearer", "digest", "negotiate", "ntlm", "token", "bot"};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// The last word of a name, in lower case: after its last "_", "-" or ".",
// and there the last word of camel or Pascal case ("accessToken" and
// "APIKey" end in "token" and "key"; a run of capitals is one word).
std::string LastWord(std::string_view name) {
  const size_t cut = name.find_last_of("_.-");
  const std::string_view chunk = cut == npos ? name : name.substr(cut + 1);
  size_t i = chunk.size();
  if (i > 0 && IsUpper(chunk[i - 1])) {
    while (i > 0 && (IsUpper(chunk[i - 1]) || IsDigit(chunk[i - 1]))) --i;
  } else {
    while (i > 0 && !IsUpper(chunk[i - 1])) --i;
    if (i > 0) --i;
  }
  std::string word(chunk.substr(i));
  for (char& c : word) c = Lower(c);
  return word;
}

bool IsSecretName(std::string_view name) {
  if (name.size() < 2) return false;
  const std::string word = LastWord(name);
  if (std::find(kKeyWords.begin(), kKeyWords.end(), word) != kKeyWords.end()) return true;
  return std::any_of(kKeyEndings.begin(), kKeyEndings.end(),
                     [&](std::string_view e) { return word.size() > e.size() && word.ends_with(e); });
}

// An option that turns something off ("--no-password", "--skip-auth"):
// a switch, never followed by a value.
bool IsSwitchName(std::string_view name) {
  for (std::string_view prefix : {"no-", "no_", "skip-", "skip_", "without-"}) {
    if (name.size() > prefix.size() && EqualLower(name.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

// ---- Reading a command line.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool IsNameChar(char c) { return IsLower(c) || IsUpper(c) || IsDigit(c) || c == '_' || c == '.' || c == '-'; }

// The length of the invisible separator at `i` (U+00A0, U+200B to U+200D,
// U+2060, U+FEFF), or 0.
size_t InvisibleAt(std::string_view t, size_t i, size_t limit) {
  auto is = [&](std::string_view seq) { return limit - i >= seq.size() && t.substr(i, seq.size()) == seq; };
  if (i >= limit) return 0;
  if (is("\xc2\xa0")) return 2;
  for (std::string_view seq : {"\xe2\x80\x8b", "\xe2\x80\x8c", "\xe2\x80\x8d", "\xe2\x81\xa0", "\xef\xbb\xbf"}) {
    if (is(seq)) return 3;
  }
  return 0;
}

// "mysql", "mysqldump", "mariadb", "mariadb-dump", any case, with or without
// ".exe".
bool IsMySQLClient(std::string_view word) {
  if (word.size() > 4 && EqualLower(word.substr(word.size() - 4), ".exe")) word.remove_suffix(4);
  auto letters = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return IsLower(Lower(c)); });
  };
  if (word.size() >= 5 && EqualLower(word.substr(0, 5), "mysql")) return letters(word.substr(5));
  if (word.size() >= 7 && EqualLower(word.substr(0, 7), "mariadb")) {
    const std::string_view rest = word.substr(7);
    return rest.empty() || (rest.size() > 1 && rest[0] == '-' && letters(rest.substr(1)));
  }
  return false;
}

// Which quote of a shell line is open where the reading stands. Inside
// double quotes a backslash escapes the next character; inside single
// quotes nothing is escaped.
struct Quotes {
  char open = 0;
  size_t at = npos;  // where it was opened
  bool escaped = false;

  void Feed(char c, size_t i) {
    if (escaped) {
      escaped = false;
    } else if (open == '\'') {
      if (c == '\'') open = 0;
    } else if (c == '\\') {
      escaped = true;
    } else if (open == '"') {
      if (c == '"') open = 0;
    } else if (c == '"' || c == '\'') {
      open = c;
      at = i;
    }
  }
};

using Span = std::pair<size_t, size_t>;

// Finds the values to hide in a text made of arguments: each argument ends
// at its entry of `ends` and is followed by one separating byte that reads
// as a blank (a line is one argument). The scan runs once from left to
// right; a value, once found, is stepped over whole, so a name inside it
// is never read again, and what follows a value is read as if the value
// were "[REDACTED]": this is what makes masking masked text change nothing.
class Scanner {
 public:
  Scanner(std::string_view text, std::vector<size_t> ends, bool args) : t_(text), ends_(std::move(ends)), args_(args) {}

  std::vector<Span> Run() {
    Quotes q;
    size_t arg = 0;
    for (size_t pos = 0; pos < t_.size();) {
      if (pos == ends_[arg]) {  // the separator between two arguments
        ++arg;
        ++pos;
        q = {};
        continue;
      }
      if (pending_ && pos == pending_->first) {
        found_.push_back(*pending_);
        pos = pending_->second;
        pending_.reset();
        q.escaped = false;
        env_end_ = npos;
        continue;
      }
      const char c = t_[pos];
      if (!pending_ && pos >= unread_end_ && IsNameChar(c) && (pos == Start(arg) || !IsNameChar(Back(pos - 1)))) {
        size_t e = pos;
        while (e < ends_[arg] && IsNameChar(t_[e])) ++e;
        OnWord(pos, e, arg, q);
        const size_t to = pending_ ? std::min(e, pending_->first) : e;
        for (; pos < to; ++pos) q.Feed(t_[pos], pos);
        continue;
      }
      q.Feed(c, pos);
      if (c == ';' || c == '&' || c == '|') mysql_ = false;
      if (!IsBlank(c)) env_end_ = npos;
      ++pos;
    }
    return std::move(found_);
  }

 private:
  size_t Start(size_t arg) const { return arg == 0 ? 0 : ends_[arg - 1] + 1; }

  // The name-like word [s, e) of argument `arg`, with the quotes open
  // before it.
  void OnWord(size_t s, size_t e, size_t arg, const Quotes& q) {
    const std::string_view word = t_.substr(s, e - s);
    const size_t start = Start(arg);
    const size_t end = ends_[arg];
    const bool word_start = s == start || IsBlank(Back(s - 1));
    const bool word_end = e == end || IsBlank(t_[e]);
    const bool after_env = env_end_ != npos;
    env_end_ = npos;
    if (word_start && word_end && (word == "-e" || word == "--env")) {
      env_end_ = e;
      return;
    }
    if ((word_start || Back(s - 1) == '/' || Back(s - 1) == '\\') && word_end && IsMySQLClient(word)) {
      mysql_ = true;
      return;
    }
    if (mysql_ && word_start && word.size() >= 2 && word[0] == '-' && word[1] == 'p') {
      const size_t v = s + 2;
      if (v < end && !IsBlank(t_[v])) Plan(v, args_ && s == start ? end : WordEnd(v, end, q.open));
      return;
    }
    if (t_.substr(e, 3) == "://") return Authority(e + 3, end);
    size_t dashes = 0;
    while (dashes < word.size() && word[dashes] == '-') ++dashes;
    const std::string_view name = word.substr(dashes);
    if (dashes == 0 && (EqualLower(name, "bearer") || EqualLower(name, "basic"))) {
      if (word_end) GapValue(s, e, arg, q);
      return;
    }
    if (!IsSecretName(name)) return;
    const bool option = dashes > 0 && !IsSwitchName(name);

    size_t after = e;
    while (size_t n = InvisibleAt(t_, after, end)) after += n;
    const bool invisible = after > e;
    // A name in quotes, as a JSON member's, its quotes escaped as often as
    // the text around it is ("\"token\"").
    size_t escapes = 0;
    bool member = false;
    if (s > start && (Back(s - 1) == '"' || Back(s - 1) == '\'')) {
      const char quote = Back(s - 1);
      for (size_t b = s - 1; b > start && Back(b - 1) == '\\'; --b) ++escapes;
      if (after + escapes < end && t_.substr(after, escapes) == t_.substr(s - 1 - escapes, escapes) &&
          t_[after + escapes] == quote) {
        member = true;
        after += escapes + 1;
        // JSON lets blanks stand before the colon ("token" : "VALUE").
        size_t colon = after;
        while (colon < end && IsBlank(t_[colon])) ++colon;
        if (colon < end && t_[colon] == ':') after = colon;
      }
    }
    if (after < end && (t_[after] == '=' || t_[after] == ':')) {
      const char sep = t_[after];
      size_t v = after + 1;
      // A URL's user or host ("https://token:8080/"), read by the URL's
      // own rule.
      if (sep == ':' && s >= start + 3 && Back(s - 1) == '/' && Back(s - 2) == '/' && Back(s - 3) == ':') return;
      if (member) return MemberValue(v, end, escapes, name);
      if (sep == '=' && dashes == 0 && s > start && (Back(s - 1) == '?' || Back(s - 1) == '&')) {
        return Plan(v, QueryValueEnd(v, end, Fed(q, s, v).open));
      }
      if (sep == '=' && (v == end || IsBlank(t_[v]))) return GapValue(s, v, arg, q);
      if (sep == ':') {
        while (v < end && IsSpaceOrTab(t_[v])) ++v;
        if (v == end || IsBlank(t_[v])) return;
      }
      v = AfterScheme(v, end, name);
      const Quotes at = Fed(q, s, v);
      size_t value_end;
      if (q.open != 0 && q.at == s - 1) {
        value_end = RegionEnd(v, end, q.open);  // the quoted part begins with the name
      } else if (args_ && s == start && sep == '=') {
        value_end = end;
      } else if (args_ && sep == ':' && (StartsLine(s, start) || AfterHeaderOption(s, start))) {
        value_end = LineEnd(v, end, at.open);
      } else {
        value_end = WordEnd(v, end, at.open);
      }
      return Plan(v, value_end);
    }
    if (member && option) {
      // An option and its value as two strings of a JSON list
      // (["--token", "VALUE"]).
      size_t c = after;
      while (c < end && IsBlank(t_[c])) ++c;
      if (c < end && t_[c] == ',') {
        ++c;
        while (c < end && IsBlank(t_[c])) ++c;
        if (const char quote = OpensString(c, end, escapes); quote != 0 && !StartsNamedValue(c + escapes + 1, end)) {
          const size_t from = c + escapes + 1;
          Plan(from, StringEnd(from, end, quote, escapes));
        }
        return;
      }
    }
    if (after == end || IsBlank(t_[after]) || (invisible && !member)) {
      if (option || (after_env && !member)) GapValue(s, after, arg, q);
    }
  }

  // The quote that opens a string at `p` after `escapes` backslashes, or 0.
  char OpensString(size_t p, size_t end, size_t escapes) const {
    if (p + escapes >= end) return 0;
    for (size_t i = p; i < p + escapes; ++i) {
      if (t_[i] != '\\') return 0;
    }
    const char c = t_[p + escapes];
    return c == '"' || c == '\'' ? c : 0;
  }

  // The part of a URL from `p`, after "scheme://", to its path, query or
  // fragment: its user information's password (after the user's colon, up
  // to the last '@') is a value, and no name in it is read. It ends at a
  // blank, a quote or a backslash too, which a value may hold: so a value
  // that a name inside it would have had can never move its end.
  void Authority(size_t p, size_t end) {
    size_t colon = npos;
    size_t at = npos;
    size_t i = p;
    for (; i < end; ++i) {
      const char c = t_[i];
      if (IsBlank(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '\\') break;
      if (c == '@') {
        at = i;
      } else if (c == ':' && colon == npos && at == npos) {
        colon = i;
      }
    }
    unread_end_ = i;
    if (colon != npos && at != npos) Plan(colon + 1, at);
  }

  // A value after blanks (which may end an argument): not one that is
  // itself a secret's name, which takes its own value.
  void GapValue(size_t s, size_t from, size_t arg, const Quotes& q) {
    size_t p = from;
    while (true) {
      if (p == ends_[arg]) {
        // The next argument is the value, whole.
        if (arg + 1 == ends_.size()) return;
        ++arg;
        if (StartsNamedValue(Start(arg), ends_[arg])) return;
        return Plan(Start(arg), ends_[arg]);
      }
      if (IsBlank(t_[p])) {
        ++p;
      } else if (size_t n = InvisibleAt(t_, p, ends_[arg])) {
        p += n;
      } else {
        break;
      }
    }
    if (StartsNamedValue(p, ends_[arg])) return;
    Plan(p, WordEnd(p, ends_[arg], Fed(q, s, p).open));
  }

  // True when a secret's name (an option, or a name followed by "=" or
  // ":"), "-e" or "--env", or an authorization scheme starts at `p`.
  bool StartsNamedValue(size_t p, size_t end) const {
    size_t e = p;
    while (e < end && IsNameChar(t_[e])) ++e;
    const std::string_view word = t_.substr(p, e - p);
    if (word.empty()) return false;
    if (word == "-e" || word == "--env" || EqualLower(word, "bearer") || EqualLower(word, "basic")) return true;
    size_t dashes = 0;
    while (dashes < word.size() && word[dashes] == '-') ++dashes;
    if (!IsSecretName(word.substr(dashes))) return false;
    if (dashes > 0) return true;
    while (size_t n = InvisibleAt(t_, e, end)) e += n;
    return e < end && (t_[e] == '=' || t_[e] == ':');
  }

  // A JSON member's value, from after its ":": a string to its closing
  // quote, an object or a list whole, anything else to the next "," or
  // closing bracket.
  void MemberValue(size_t v, size_t end, size_t escapes, std::string_view name) {
    while (v < end && IsBlank(t_[v])) ++v;
    if (v == end) return;
    if (const char quote = OpensString(v, end, escapes); quote != 0) {
      const size_t from = v + escapes + 1;
      return Plan(AfterScheme(from, end, name), StringEnd(from, end, quote, escapes));
    }
    if (escapes == 0 && (t_[v] == '{' || t_[v] == '[')) return Plan(v, BracketEnd(v, end));
    size_t e = v;
    while (e < end && !IsBlank(t_[e]) && std::string_view(",}]\"'\\").find(t_[e]) == npos) ++e;
    Plan(v, e);
  }

  // The value given to an authorization after its scheme ("token VALUE").
  size_t AfterScheme(size_t v, size_t end, std::string_view name) const {
    if (const std::string word = LastWord(name); word != "authorization" && word != "auth") return v;
    size_t w = v;
    while (w < end && (IsNameChar(t_[w]))) ++w;
    const std::string_view scheme = t_.substr(v, w - v);
    if (std::none_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) { return EqualLower(scheme, s); })) {
      return v;
    }
    size_t after = w;
    while (after < end && IsSpaceOrTab(t_[after])) ++after;
    return after > w && after < end && !IsBlank(t_[after]) ? after : v;
  }

  // The end of a word as a shell reads it, from `p`: up to a blank outside
  // quotes or the close of the quote `open` it stands in; a quoted part
  // inside it, and what is glued after, belong to it.
  size_t WordEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    while (i < end) {
      const char c = t_[i];
      if (IsBlank(c) || (open != 0 && c == open)) break;
      if (c == '\\' && open != '\'') {
        i += 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        size_t j = i + 1;
        while (j < end && t_[j] != c && (open == 0 || t_[j] != open)) j += (c == '"' && t_[j] == '\\') ? 2 : 1;
        if (j < end && t_[j] == c) {
          i = j + 1;
          continue;
        }
        return std::min(j, end);
      }
      ++i;
    }
    return std::min(i, end);
  }

  // Up to the close of the quote `open`.
  size_t RegionEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    while (i < end && t_[i] != open) i += (open == '"' && t_[i] == '\\') ? 2 : 1;
    return std::min(i, end);
  }

  // Up to the line's end, or the close of the quote `open`.
  size_t LineEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    while (i < end && t_[i] != '\n' && (open == 0 || t_[i] != open)) i += (open == '"' && t_[i] == '\\') ? 2 : 1;
    return std::min(i, end);
  }

  // A query parameter's value: up to "&", "#", a blank or the quote's close.
  size_t QueryValueEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    while (i < end && t_[i] != '&' && t_[i] != '#' && !IsBlank(t_[i]) && (open == 0 || t_[i] != open)) ++i;
    return i;
  }

  // A string's content from `p`, whose quote comes after `escapes`
  // backslashes: with none, up to the first quote not escaped; with some
  // (JSON inside a JSON string), up to the first quote after exactly as
  // many, which never ends one sooner than the text does.
  size_t StringEnd(size_t p, size_t end, char quote, size_t escapes) const {
    if (escapes == 0) {
      size_t i = p;
      while (i < end && t_[i] != quote) i += t_[i] == '\\' ? 2 : 1;
      return std::min(i, end);
    }
    size_t run = 0;
    for (size_t i = p; i < end; ++i) {
      if (t_[i] == '\\') {
        ++run;
        continue;
      }
      if (t_[i] == quote && run == escapes) return i - escapes;
      run = 0;
    }
    return end;
  }

  // Past the bracket that closes the one at `p`, strings read as strings.
  size_t BracketEnd(size_t p, size_t end) const {
    size_t depth = 0;
    for (size_t i = p; i < end; ++i) {
      const char c = t_[i];
      if (c == '"') {
        i = StringEnd(i + 1, end, '"', 0);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return end;
  }

  // True when only blanks (or a YAML list's "- ") stand between the line's
  // start and `s`.
  bool StartsLine(size_t s, size_t start) const {
    size_t i = s;
    while (i > start && IsSpaceOrTab(Back(i - 1))) --i;
    if (i > start && Back(i - 1) == '-' && i < s) {
      --i;
      while (i > start && IsSpaceOrTab(Back(i - 1))) --i;
    }
    return i == start || Back(i - 1) == '\n';
  }

  // True when the argument from `start` reads "--header=" up to `s`: a
  // header glued to curl's long option. (Glued to "-H", the header's name
  // is the argument's first word, and reads as one that starts a line.)
  bool AfterHeaderOption(size_t s, size_t start) const {
    constexpr std::string_view kOption = "--header=";
    if (s - start != kOption.size()) return false;
    for (size_t i = 0; i < kOption.size(); ++i) {
      if (Back(start + i) != kOption[i]) return false;
    }
    return true;
  }

  // The character at `i`, before the reading position, as a second reading
  // of the masked text sees it: the last character of the value found last
  // reads as the "]" that ends "[REDACTED]", so that nothing before a name
  // is read differently then (and every look back stops there).
  char Back(size_t i) const {
    if (!found_.empty() && i >= found_.back().first && i < found_.back().second) return ']';
    return t_[i];
  }

  // The quotes open at `to`, from those open at `from` (one argument).
  Quotes Fed(Quotes q, size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) q.Feed(t_[i], i);
    return q;
  }

  void Plan(size_t from, size_t to) {
    if (to > from) pending_ = Span{from, to};
  }

  const std::string_view t_;
  const std::vector<size_t> ends_;
  const bool args_;
  std::vector<Span> found_;
  std::optional<Span> pending_;  // the next value, not yet reached
  size_t env_end_ = npos;        // the end of "-e" or "--env" while only blanks follow
  size_t unread_end_ = 0;        // names before it are not read (a URL's user and host)
  bool mysql_ = false;           // in the arguments of a MySQL client
};

// ---- Shapes found by position.

struct Row {
  std::string pattern;
  std::string_view replacement;
};

// The gateway's rows that find a secret by its shape (its first four rows
// and its sixth); its two assignment rows are the name rule's work.
constexpr std::array<size_t, 5> kGatewayShapeRows = {0, 1, 2, 3, 5};

std::vector<gateway::RedactionRule> Compile(const std::vector<Row>& rows) {
  std::vector<gateway::RedactionRule> out;
  for (const Row& row : rows) {
    out.push_back({gateway::CompileBytePattern(row.pattern), std::string(row.replacement)});
  }
  return out;
}

// Read before the names: a PEM private key, whose lines would otherwise be
// read as words.
const std::vector<gateway::RedactionRule>& BlockRules() {
  static const std::vector<gateway::RedactionRule> rules = Compile({
      {R"(-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)(?:-----END[A-Z0-9 ]*PRIVATE KEY-----|\z))",
       "[PRIVATE_KEY_REDACTED]"},
  });
  return rules;
}

// Read after the names.
const std::vector<gateway::RedactionRule>& ShapeRules() {
  static const std::vector<gateway::RedactionRule> rules = Compile({
      // Provider keys of any length ("sk-ant-…", "sk-proj-…").
      {R"(\bsk-[A-Za-z0-9_-]{16,})", "[KEY_REDACTED]"},
  });
  return rules;
}

void Replace(std::string& text, const gateway::RedactionRule& rule) {
  if (RE2::PartialMatch(text, *rule.pattern)) RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
}

std::string MaskShapes(std::string text) {
  const auto& gateway_rules = gateway::RedactionRules();
  for (size_t row : kGatewayShapeRows) Replace(text, gateway_rules.at(row));
  for (const auto& rule : ShapeRules()) Replace(text, rule);
  return text;
}

std::string MaskBlocks(std::string text) {
  for (const auto& rule : BlockRules()) Replace(text, rule);
  return text;
}

// The arguments with their values found by the scanner hidden.
std::vector<std::string> MaskNames(const std::vector<std::string>& args, bool apart) {
  std::string text;
  std::vector<size_t> ends;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
    ends.push_back(text.size());
  }
  if (ends.empty()) ends.push_back(0);
  const std::vector<Span> found = Scanner(text, ends, apart).Run();
  std::vector<std::string> out;
  out.reserve(args.size());
  size_t next = 0;
  size_t from = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string masked;
    for (; next < found.size() && found[next].first < ends[i]; ++next) {
      masked.append(text, from, found[next].first - from);
      masked += kRedacted;
      from = found[next].second;
    }
    masked.append(text, from, ends[i] - from);
    from = ends[i] + 1;
    out.push_back(std::move(masked));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes and "+" decoded; a broken escape is kept as it is.
std::string DecodeQueryPart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '+') {
      out += ' ';
    } else if (part[i] == '%' && i + 2 < part.size() && HexValue(part[i + 1]) >= 0 && HexValue(part[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(part[i + 1]) * 16 + HexValue(part[i + 2]));
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MaskArguments(std::vector<std::string> args) {
  for (std::string& a : args) a = MaskBlocks(std::move(a));
  std::vector<std::string> out = MaskNames(args, true);
  for (std::string& a : out) a = MaskShapes(std::move(a));
  return out;
}

std::string MaskCommandLine(std::string cmdline) {
  std::vector<std::string> line = MaskNames({MaskBlocks(std::move(cmdline))}, false);
  return MaskShapes(std::move(line[0]));
}

std::string MaskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && IsSecretName(DecodeQueryPart(param.substr(0, eq)))) {
      out += param.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace orvel::redact
