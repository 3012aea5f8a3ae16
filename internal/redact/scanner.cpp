#include "internal/redact/scanner.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "internal/redact/programs.h"
#include "internal/redact/reach.h"
#include "internal/redact/shapes.h"
#include "internal/redact/steps.h"
#include "internal/redact/vocabulary.h"

namespace orvel::redact {
namespace {

// The least length of a URL's user read as a token.
constexpr size_t kMinTokenUser = 20;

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

// Finds the values to hide in a text made of arguments: each argument ends
// at its entry of `ends` and is followed by one separating byte that reads
// as a blank (a line is one argument). The scan runs once from left to
// right; a value, once found, is stepped over whole, so a name inside it
// is never read again, and what follows a value is read as if the value
// were "[REDACTED]": this is what makes masking masked text change nothing.
// Every look ahead either ends at the next word or is remembered, so that
// no part of the text is read again for each name: the scan is linear. A
// look ahead that decides whether a byte is hidden reads at most `reach`
// bytes past it; one that ends unbounded ends a value (mask.h).
class Scanner {
 public:
  // `settled`: how much of `text` is what masking the whole would read
  // there, when it was read only in part; npos when whole.
  Scanner(std::string_view text, const std::vector<size_t>& ends, bool args, size_t reach, size_t settled)
      : t_(text), ends_(ends), args_(args), reach_(reach), slashes_(ShapePart(reach)), settled_(settled) {}

  // Where the text stops being decided from settled text alone by the
  // look-aheads that read on unbounded (Unsettled); npos: nowhere.
  size_t UnsettledFrom() const { return unsettled_from_; }

  std::vector<Span> Run() {
    Quotes q;
    size_t arg = 0;
    for (size_t pos = 0; pos < t_.size();) {
      Steps(1);
      if (pos == ends_[arg]) {  // the separator between two arguments
        if (command_word_ != npos) CommandWordEnd(pos);
        ++arg;
        ++pos;
        q = {};
        assignment_ = false;
        continue;
      }
      if (pending_ && pos == pending_->first) {
        Words(pos, arg, q, true);
        found_.push_back(*pending_);
        pos = pending_->second;
        pending_.reset();
        q.escaped = false;
        env_end_ = npos;
        continue;
      }
      const char c = t_[pos];
      if (command_word_ != npos && (IsBlank(c) || EndsCommandWord(c))) CommandWordEnd(pos);
      // A Slack webhook's path is hidden as a token: no word in it is read
      // (a second reading finds "[REDACTED]" there). One whose host stands
      // inside the path of the one before (webhooks glued to one another)
      // is part of that path, as the token shapes' scan hides it.
      if (c == '/' && pos >= 15 && (hook_end_ == npos || pos - 15 >= hook_end_) &&
          t_.substr(pos - 15, kSlackHook.size()) == kSlackHook) {
        hook_end_ = SlackHookEnd(t_, pos - 15 + kSlackHook.size(), slashes_);
        unread_end_ = std::max(unread_end_, hook_end_);
      }
      if (!pending_) {
        Words(pos, arg, q, false);
        if (pending_ && pending_->first == pos) continue;
      }
      if (!pending_ && pos >= unread_end_ && (c == '?' || c == '&')) QueryParameter(pos, arg);
      if (!pending_ && pos >= unread_end_ && IsNameChar(c) && (pos == Start(arg) || !IsNameChar(Back(pos - 1)))) {
        size_t e = pos;
        while (e < ends_[arg] && IsNameChar(t_[e])) ++e;
        Steps(e - pos);
        OnWord(pos, e, arg, q);
        const size_t to = pending_ ? std::min(e, pending_->first) : e;
        Steps(to - pos);
        for (; pos < to; ++pos) q.Feed(t_[pos], pos);
        continue;
      }
      // A URL after a hidden value or token ("[TOKEN_REDACTED]://…"), read
      // as the URL the value's text began; so is one right after a webhook's
      // path, which is hidden so.
      if (c == ':' && !pending_ && pos >= unread_end_ && pos > Start(arg) &&
          (Back(pos - 1) == ']' || pos == hook_end_) && t_.substr(pos, 3) == "://") {
        Authority(pos + 3, ends_[arg]);
      }
      if (assignment_ && IsBlank(c) && !q.escaped && q.open == assignment_open_) assignment_ = false;
      q.Feed(c, pos);
      AfterCharacter(c, arg, q);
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
    // In the words of a program that has no rules here (an interpreter, a
    // launcher not in the table, any other), a word that ends a shell word
    // and names one ("python3 /usr/local/bin/twine", "find -exec mysql",
    // rsync's -e "sshpass …") switches to its rules, its path's last part
    // naming it as where a command starts.
    // So does the first word of a quoted part in the words of a program
    // named so, which may have been a word of the other's ("vagrant ssh -c
    // "mysql …"").
    if ((unknown_ || (guessed_ && q.open != 0 && q.at + 1 == s)) && word_end &&
        (word_start || std::string_view("/\\\"'(`;&|").find(Back(s - 1)) != npos)) {
      if (const int program = ProgramNamed(word); program >= 0) {
        NameProgram(program, q.open);
        guessed_ = true;
        return;
      }
    }
    if (t_.substr(e, 3) == "://") return Authority(e + 3, end);
    size_t dashes = 0;
    while (dashes < word.size() && word[dashes] == '-') ++dashes;
    const std::string_view name = word.substr(dashes);
    if (dashes == 0 && word_end && (EqualLower(name, "bearer") || EqualLower(name, "basic"))) {
      // In running text ("Use bearer tokens"), only a word that looks
      // like a credential.
      const size_t w = SkipBlanks(e, t_.size());
      if (LooksLikeCredential(TokenRun(w, t_.size()), reach_)) {
        if (const auto v = NextValue(s, e, arg, q, false)) Plan(v->first, v->second);
      }
      return;
    }
    // A name right after a "\n" or "\t" escape in a string
    // ("username=u\npassword=VALUE\n"), whose value ends at the next one.
    if (s > start && Back(s - 1) == '\\' && !escaped_name_ && word.size() > 1 && (word[0] == 'n' || word[0] == 't') &&
        e < end && (t_[e] == '=' || t_[e] == ':') && IsSecretName(word.substr(1))) {
      escaped_name_ = true;
      OnWord(s + 1, e, arg, q);
      escaped_name_ = false;
      return;
    }
    // A word inside a path ("/srv/keys/api.key") names a file, not a value.
    if (s > start && (Back(s - 1) == '/' || Back(s - 1) == '\\')) return;
    const Member m = MemberAt(s, e, start, end);
    if (m.member && dashes == 0 && EqualLower(name, "name")) return NamedVariable(m.after, end, m.escapes);
    // SQL given on the command line: the password after "IDENTIFIED BY",
    // and a quoted one after the word "PASSWORD" ("WITH PASSWORD 'VALUE'").
    // SQL's "PASSWORD('VALUE')" and "SET PASSWORD [FOR user] = 'VALUE'".
    if (dashes == 0 && !m.member && EqualLower(word, "password")) {
      if (e + 1 < end && t_[e] == '(' && IsQuote(t_[e + 1]) && t_[e + 1] != q.open) {
        return PlanValue(name, e + 1, SQLStringEnd(e + 1, end));
      }
      if (word_end && SetPassword(e, end, q)) return;
    }
    if (dashes == 0 && word_end && !m.member) {
      if (EqualLower(word, "identified")) return IdentifiedBy(s, e, arg, q);
      if (EqualLower(word, "password")) {
        const size_t v = SkipSpaces(e, end);
        if (v > e && v < end && IsQuote(t_[v]) && t_[v] != q.open) return PlanValue(name, v, WordEnd(v, end, q.open));
      }
    }
    if (!IsSecretName(name)) return;
    const bool option = dashes > 0 && !IsSwitchName(name);
    // After "config set" a name's value follows it (code's "name = VALUE",
    // read below, excepted).
    if (dashes == 0 && word_end && !m.member && RuleHolds(Positional::kNamed)) {
      if (const size_t eq = SkipSpaces(e, end); eq == end || t_[eq] != '=') return GapValue(s, e, arg, q, name);
    }

    size_t after = m.after;
    if (after < end && (t_[after] == '=' || t_[after] == ':')) {
      const char sep = t_[after];
      size_t v = after + 1;
      // A URL's user or host ("https://token:8080/"), read by the URL's
      // own rule.
      if (sep == ':' && s >= start + 3 && Back(s - 1) == '/' && Back(s - 2) == '/' && Back(s - 3) == ':') return;
      if (m.member) return MemberValue(v, end, m.escapes, name);
      if (sep == '=' && dashes == 0 && s > start && (Back(s - 1) == '?' || Back(s - 1) == '&')) {
        return PlanValue(name, v, QueryValueEnd(v, end));
      }
      if (sep == '=' && (v == end || IsBlank(t_[v]))) return GapValue(s, v, arg, q, name);
      bool gap = false;
      if (sep == ':') {
        const size_t blanks_from = v;
        while (v < end && IsSpaceOrTab(t_[v])) ++v;
        Steps(v - blanks_from + 1);
        gap = v > after + 1;
        if (v == end || IsBlank(t_[v]) || IndicatorEnd(v, end) != npos) {
          if (const size_t line = LineStart(s, start, q); line != npos) {
            YAMLBlock(s, v, arg, q, name, s - line, false);
          } else if (IsBlank(Back(s - 1))) {
            // After other words on its line: a YAML text whose arguments
            // were joined to the ones before it, or running text.
            YAMLBlock(s, v, arg, q, name, 0, true);
          }
          return;
        }
      }
      const size_t credentials = AfterScheme(v, end, name);
      const bool known_scheme = credentials != v;
      // A scheme that ends its argument ("Authorization:Bearer", then the
      // credentials): the next argument is the value, the scheme stays.
      if (args_ && !known_scheme && arg + 1 < ends_.size() && SchemeEndsArgument(v, end, name)) {
        return PlanValue(name, Start(arg + 1), ends_[arg + 1]);
      }
      v = credentials;
      // "fix the token: field so…": in running text a word after a name
      // and a colon is a credential only when it looks like one.
      if (gap && !StrictColon(s, start, q, v, name, dashes) && !LooksLikeCredential(TokenRun(v, end), reach_)) return;
      const Quotes at = Fed(q, s, v);
      size_t value_end;
      if (q.open != 0 && q.at == s - 1) {
        value_end = RegionEnd(v, end, q.open);  // the quoted part begins with the name
      } else if (args_ && s == start && sep == '=') {
        value_end = end;
      } else if (args_ && sep == ':' && (StartsLine(s, start, q) || AfterHeaderOption(s, start))) {
        value_end = LineEnd(v, end, at.open);
      } else if (sep == ':' && !IsQuote(t_[v]) && InObject(s, start)) {
        // An object's member without quotes ("{token: VALUE}"): to the next
        // "," or closing bracket, an object or a list whole.
        if (t_[v] == '{' || t_[v] == '[') {
          value_end = BracketEnd(v, end);
        } else {
          value_end = PlainValueEnd(v, end, ",}]");
        }
      } else if (sep == '=' && s > start && Back(s - 1) == ';') {
        // A pair of a connection string after another ("Server=db;
        // Password=VALUE;Encrypt=true"): to the next ";".
        value_end = PairEnd(v, end, at.open);
      } else {
        const bool cookie = EqualLower(LastWord(name), "cookie");
        const size_t pair = sep == '=' && !cookie ? NextPair(v, end) : end;
        value_end = WordEnd(v, pair, at.open, escaped_name_);
        if (sep == ':' && !known_scheme) value_end = SchemeCredentialsEnd(v, value_end, end, at.open, name);
        value_end = CookieEnd(v, value_end, end, at.open, name);
        if (!cookie) value_end = ClosersStart(v, value_end, at.open);
      }
      return PlanValue(name, v, value_end);
    }
    // Code, with blanks around "=" ("api_key = 'VALUE'").
    if (dashes == 0 && !m.member) {
      const size_t eq = SkipSpaces(e, end);
      if (eq > e && eq < end && t_[eq] == '=' && (eq + 1 == end || (t_[eq + 1] != '=' && t_[eq + 1] != '~'))) {
        const size_t v = SkipSpaces(eq + 1, end);
        if (v < end && !IsBlank(t_[v])) {
          const char open = Fed(q, s, v).open;
          PlanValue(name, v, ClosersStart(v, WordEnd(v, end, open), open));
        }
        return;
      }
    }
    if (m.member && option) {
      // An option and its value as two strings of a JSON list
      // (["--token", "VALUE"]).
      size_t c = SkipBlanks(after, end);
      if (c < end && t_[c] == ',') {
        c = SkipBlanks(c + 1, end);
        if (const char quote = OpensString(c, end, m.escapes);
            quote != 0 && !StartsNamedValue(c + m.escapes + 1, end) && !StartsOption(c + m.escapes + 1, end)) {
          const size_t from = c + m.escapes + 1;
          PlanValue(name, from, StringEnd(from, end, quote, m.escapes));
        }
        return;
      }
    }
    if (after == end || IsBlank(t_[after]) || (m.invisible && !m.member)) {
      if (option || (after_env && !m.member)) GapValue(s, after, arg, q, name);
    }
  }

  // ---- Small look-aheads, each counted.

  // The end of a value without quotes in an object or a list, from `p`: up
  // to a blank or one of `stops`, but not to a "]" that closes a "[" of its
  // own ("user:[REDACTED]", once the part after the colon is hidden, ends
  // where "user:VALUE" did).
  size_t PlainValueEnd(size_t p, size_t end, std::string_view stops) const {
    size_t i = p;
    size_t open = 0;
    for (; i < end && !IsBlank(t_[i]); ++i) {
      if (t_[i] == '[') {
        ++open;
      } else if (t_[i] == ']' && open > 0) {
        --open;
      } else if (stops.find(t_[i]) != npos) {
        break;
      }
    }
    Steps(i - p + 1);
    return i;
  }

  // Past the blanks (any white space) from `p`.
  size_t SkipBlanks(size_t p, size_t end) const {
    size_t i = p;
    while (i < end && IsBlank(t_[i])) ++i;
    Steps(i - p + 1);
    return i;
  }

  // Past the spaces and tabs from `p`.
  size_t SkipSpaces(size_t p, size_t end) const {
    size_t i = p;
    while (i < end && IsSpaceOrTab(t_[i])) ++i;
    Steps(i - p + 1);
    return i;
  }

  // The first `c` in [p, to), or `to`.
  size_t Find(char c, size_t p, size_t to) const {
    const size_t at = t_.substr(p, to - p).find(c);
    Steps((at == npos ? to - p : at) + 1);
    return at == npos ? to : p + at;
  }

  // A name in quotes, as a JSON member's, its quotes escaped as often as
  // the text around it is ("\"token\""); `after` is past the name, its
  // closing quote and the blanks before a colon, and past invisible
  // separators.
  struct Member {
    bool member = false;
    bool invisible = false;
    size_t after = 0;
    size_t escapes = 0;
  };

  Member MemberAt(size_t s, size_t e, size_t start, size_t end) const {
    Member m;
    m.after = e;
    while (size_t n = InvisibleAt(t_, m.after, end)) m.after += n;
    m.invisible = m.after > e;
    if (s > start && IsQuote(Back(s - 1))) {
      const char quote = Back(s - 1);
      for (size_t b = s - 1; b > start && Back(b - 1) == '\\'; --b) ++m.escapes;
      Steps(2 * m.escapes + 1);
      if (m.after + m.escapes < end && t_.substr(m.after, m.escapes) == t_.substr(s - 1 - m.escapes, m.escapes) &&
          t_[m.after + m.escapes] == quote) {
        m.member = true;
        m.after += m.escapes + 1;
        // JSON lets blanks stand before the colon ("token" : "VALUE").
        const size_t colon = SkipBlanks(m.after, end);
        if (colon < end && t_[colon] == ':') m.after = colon;
      }
    }
    return m;
  }

  // A variable given beside its name, as container tools list them:
  // {"name":"OPENAI_API_KEY","value":"VALUE"}, from the colon after "name".
  void NamedVariable(size_t colon, size_t end, size_t escapes) {
    if (colon >= end || t_[colon] != ':') return;
    const size_t v = SkipBlanks(colon + 1, end);
    const char quote = OpensString(v, end, escapes);
    if (quote == 0) return;
    // A variable's name: a short run of name characters, read no further.
    const size_t from = v + escapes + 1;
    size_t to = from;
    while (to < end && to - from <= 256 && IsNameChar(t_[to])) ++to;
    Steps(to - from + 1);
    if (OpensString(to, end, escapes) != quote || t_.substr(to, escapes) != t_.substr(v, escapes)) return;
    const std::string_view variable = t_.substr(from, to - from);
    if (!IsSecretName(variable)) return;
    size_t p = SkipBlanks(to + escapes + 1, end);
    if (p >= end || t_[p] != ',') return;
    p = SkipBlanks(p + 1, end);
    if (OpensString(p, end, escapes) != quote) return;
    const size_t k = p + escapes + 1;
    constexpr std::string_view kValue = "value";
    if (t_.substr(k, kValue.size()) != kValue || t_.substr(k + kValue.size(), escapes) != t_.substr(p, escapes) ||
        k + kValue.size() + escapes >= end || t_[k + kValue.size() + escapes] != quote) {
      return;
    }
    const size_t c = SkipBlanks(k + kValue.size() + escapes + 1, end);
    if (c < end && t_[c] == ':') MemberValue(c + 1, end, escapes, variable);
  }

  // The quote that opens a string at `p` after `escapes` backslashes, or 0.
  char OpensString(size_t p, size_t end, size_t escapes) const {
    if (p + escapes >= end) return 0;
    Steps(escapes + 1);
    for (size_t i = p; i < p + escapes; ++i) {
      if (t_[i] != '\\') return 0;
    }
    const char c = t_[p + escapes];
    return IsQuote(c) ? c : 0;
  }

  // A query parameter after the "?" or "&" at `p` whose name, decoded
  // ("api%5Fkey", "auth[token]"), marks a secret: its value.
  void QueryParameter(size_t p, size_t arg) {
    const size_t end = ends_[arg];
    size_t eq = p + 1;
    while (eq < end && t_[eq] != '=') {
      const char c = t_[eq];
      if (!IsNameChar(c) && c != '%' && c != '[' && c != ']' && c != '+' && c != '~') break;
      ++eq;
    }
    Steps(eq - p);
    if (eq == end || eq == p + 1 || t_[eq] != '=') return;
    const std::string name = DecodedQueryPart(t_.substr(p + 1, eq - p - 1));
    if (!IsQuerySecretName(name)) return;
    const size_t v = eq + 1;
    PlanValue(name, v, QueryValueEnd(v, end));
  }

  // The part of a URL from `p`, after "scheme://", to its path, query or
  // fragment. Its user information's password, after the user's colon,
  // ends at the last "@" of the authority, read up to the first "/", "?"
  // or "#" after an "@": a password may hold "#", "?", "/" and "'", the
  // user "@" ("me@corp.example:VALUE@host"). A "host:8080" is not a user
  // and a password. No name in the part is read, up to a ";" after which a
  // connection string's pairs stand ("db:1433;password=VALUE"). A host, or
  // a host and a port, followed by ";" and a pair ("db;user=a:b",
  // "db:1433;pwd=p@ss") has no user: the pairs are read as pairs, whatever
  // ":" or "@" their values hold. Where the text was read only in part and
  // these look-aheads run into what is not settled (Unsettled), nothing
  // after the colon is kept.
  void Authority(size_t p, size_t end) {
    // The user's colon: the first one before a path, query or fragment,
    // after a host written in brackets ("[::1]:8080").
    size_t colon = npos;
    size_t i = p;
    if (i < end && t_[i] == '[') {
      while (i < end && t_[i] != ']' && !EndsURL(t_[i]) && t_[i] != '/' && t_[i] != '?' && t_[i] != '#') ++i;
    }
    for (; i < end && !EndsURL(t_[i]); ++i) {
      const char c = t_[i];
      if (c == '/' || c == '?' || c == '#' || (c == ';' && PairAt(i + 1, end))) break;
      if (c == ':') {
        colon = i;
        break;
      }
    }
    Steps(i - p + 1);
    Unsettled(p, i);
    // A token as the user, without a password ("https://TOKEN@github.com/"):
    // a word long and mixed as a credential is ("git@", "deploy@" are users).
    const size_t user_end = colon == npos ? i : colon;
    if (const size_t at = Find('@', p, user_end); at < user_end && at - p >= kMinTokenUser &&
                                                  LooksLikeCredential(t_.substr(p, at - p), reach_) &&
                                                  !HoldsToken(t_.substr(p, at - p), reach_)) {
      Plan(p, at);
      return Unread(at, i < end && t_[i] == ';' ? i + 1 : i);
    }
    if (colon == npos) return Unread(p, i < end && t_[i] == ';' ? i + 1 : i);
    // Up to a path, query, fragment or "@": a port when all digits.
    size_t k = colon + 1;
    bool digits = true;
    size_t port_end = npos;
    while (k < end && !EndsURL(t_[k]) && t_[k] != '/' && t_[k] != '?' && t_[k] != '#' && t_[k] != '@') {
      if (digits && t_[k] == ';' && port_end == npos) port_end = k;
      digits = digits && IsDigit(t_[k]);
      ++k;
    }
    Steps(k - colon);
    Unsettled(colon + 1, k);
    if ((k == end || t_[k] != '@') && colon > p && digits) return Unread(p, k);  // "host:8080"
    if (colon > p && port_end != npos && port_end > colon + 1 && PairAt(port_end + 1, k)) return Unread(p, k);
    const size_t first_at = NextAtOrStop(colon + 1, end);
    Unsettled(colon + 1, first_at);
    if (first_at == end || t_[first_at] != '@') return Unread(p, k);
    const auto [last_at, authority_end] = AuthorityAfter(first_at, end);
    Unsettled(colon + 1, authority_end);
    Plan(colon + 1, last_at);
    Unread(last_at, authority_end);
  }

  // Names in [p, to) are not read, up to a ";" (a connection string's
  // pairs after it are).
  void Unread(size_t p, size_t to) { unread_end_ = std::max(unread_end_, Find(';', p, to)); }

  // True when a connection string's pair ("name=") starts at `p`.
  bool PairAt(size_t p, size_t end) const {
    size_t e = p;
    while (e < end && IsNameChar(t_[e])) ++e;
    Steps(e - p + 1);
    return e > p && e < end && t_[e] == '=';
  }

  // A look ahead that decides what becomes of the text from `from` read up
  // to `reached` (a terminator there, or the end): when the text was read
  // only in part and that is not before what is settled of it, the text
  // from `from` is not either (Mask keeps none of it). The look-aheads that
  // end far ahead and whose answer a second reading must find the same
  // (a URL's "@", a word's quotes) are read so, unbounded, rather than
  // bounded by the reach.
  void Unsettled(size_t from, size_t reached) {
    if (settled_ != npos && reached >= settled_) unsettled_from_ = std::min(unsettled_from_, from);
  }

  // Where a URL ends in any case: a blank, a double quote or a backslash.
  static bool EndsURL(char c) { return IsBlank(c) || c == '"' || c == '\\'; }

  // The first "@", or the end of the URL, at or after `i`; remembered, so
  // that URLs one after the other do not read the same text again.
  size_t NextAtOrStop(size_t i, size_t end) {
    Steps(1);
    if (i < at_from_ || i > at_found_ || at_found_ > end) {
      at_from_ = i;
      at_found_ = i;
      while (at_found_ < end && t_[at_found_] != '@' && !EndsURL(t_[at_found_])) ++at_found_;
      Steps(at_found_ - i);
    }
    return at_found_;
  }

  // From an "@" of a user's information, the last "@" before the first
  // path, query or fragment after it, and where the authority ends there;
  // remembered.
  Span AuthorityAfter(size_t first_at, size_t end) {
    Steps(1);
    if (first_at != authority_from_) {
      authority_from_ = first_at;
      authority_ = {first_at, first_at};
      size_t i = first_at;
      for (; i < end && !EndsURL(t_[i]) && t_[i] != '/' && t_[i] != '?' && t_[i] != '#'; ++i) {
        if (t_[i] == '@') authority_.first = i;
      }
      Steps(i - first_at);
      authority_.second = i;
    }
    return authority_;
  }

  // A value after blanks (which may end an argument).
  void GapValue(size_t s, size_t from, size_t arg, const Quotes& q, std::string_view name) {
    const auto v = NextValue(s, from, arg, q, true, name);
    if (!v) return;
    const char open = v->arg == arg ? Fed(q, s, v->first).open : 0;
    const size_t value_end = CookieEnd(v->first, v->second, ends_[v->arg], open, name);
    const bool cookie = EqualLower(LastWord(name), "cookie");
    PlanValue(name, v->first, v->arg == arg && !cookie ? ClosersStart(v->first, value_end, open) : value_end);
  }

  // Where a value from `v` ends before the next pair of a list of them
  // separated by commas ("password=VALUE,vers=3.0", as mount's options and
  // helm's --set are written): at the first "," followed by a name and
  // "=", the name no longer than the reach, before a blank, a quote or a
  // backslash (a value with quotes is read as a shell word); else `to`.
  size_t NextPair(size_t v, size_t to) const {
    size_t i = v;
    while (i < to && !IsBlank(t_[i]) && !IsQuote(t_[i]) && t_[i] != '\\') {
      if (t_[i] != ',') {
        ++i;
        continue;
      }
      size_t e = i + 1;
      while (e < to && e - i <= reach_ && IsNameChar(t_[e])) ++e;
      if (e > i + 1 && e < to && e - i <= reach_ && t_[e] == '=') {
        Steps(e - v + 1);
        return i;
      }
      i = e;
    }
    Steps(i - v + 1);
    return to;
  }

  // Where the closing brackets and commas that end a value's word [v, to)
  // and close nothing opened in it start, with the ";" after them
  // ("password=\"VALUE\");" in code, "$(x --token VALUE)"): they are the
  // code's around the value, not the value's. Brackets inside quotes are the value's. The quote `open` is
  // the one the word stands in.
  size_t ClosersStart(size_t v, size_t to, char open) const {
    size_t depth = 0;
    size_t from = npos;
    Quotes q;
    q.open = open;
    for (size_t i = v; i < to; ++i) {
      const char c = t_[i];
      const bool outside = q.open == open && !q.escaped;
      q.Feed(c, i);
      if (!outside || q.open != open || IsQuote(c) || c == '\\') {
        from = npos;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
        from = npos;
      } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
        --depth;
        from = npos;
      } else if (c == ')' || c == ']' || c == '}' || c == ',' || (c == ';' && from != npos)) {
        if (from == npos) from = i;
      } else {
        from = npos;
      }
    }
    Steps(to - v + 1);
    return from == npos ? to : from;
  }

  struct Value {
    size_t first;
    size_t second;
    size_t arg;
  };

  // The value that follows [s, from) after blanks: the next word, or the
  // next argument whole when the argument ends first. Not one that is the
  // next option ("--timeout"), nor a secret's name with a value of its own.
  // After the name of an authorization (and after any secret's name, for
  // "Bearer" and "Basic"), a scheme stays visible and the credentials
  // after it are the value.
  std::optional<Value> NextValue(size_t s, size_t from, size_t arg, const Quotes& q, bool schemes,
                                 std::string_view name = {}) const {
    size_t p = from;
    bool whole = false;
    while (true) {
      if (p == ends_[arg]) {
        if (arg + 1 == ends_.size()) {
          Steps(p - from + 1);
          return std::nullopt;
        }
        ++arg;
        p = Start(arg);
        whole = true;
        break;
      }
      if (IsBlank(t_[p])) {
        ++p;
      } else if (size_t n = InvisibleAt(t_, p, ends_[arg])) {
        p += n;
      } else {
        break;
      }
    }
    Steps(p - from + 1);
    const size_t end = ends_[arg];
    if (StartsOption(p, end)) return std::nullopt;
    if (schemes) {
      size_t w = p;
      while (w < end && w - p <= kMaxSchemeBytes && IsNameChar(t_[w])) ++w;
      Steps(w - p + 1);
      const std::string_view scheme = t_.substr(p, w - p);
      const std::string_view last = LastWord(name);
      const bool known =
          std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view k) { return EqualLower(scheme, k); });
      if ((EqualLower(scheme, "bearer") || EqualLower(scheme, "basic") ||
           ((EqualLower(last, "auth") || EqualLower(last, "authorization")) && known)) &&
          (w == end || IsBlank(t_[w]))) {
        // The credentials after the scheme: the rest of its argument, or
        // the next argument.
        const size_t c = SkipBlanks(w, end);
        if (c == end) {
          if (arg + 1 == ends_.size() || !whole) return std::nullopt;
          return Value{Start(arg + 1), ends_[arg + 1], arg + 1};
        }
        if (whole) return Value{c, end, arg};
        return Value{c, WordEnd(c, end, Fed(q, s, c).open), arg};
      }
    }
    if (StartsNamedValue(p, end)) return std::nullopt;
    if (whole) return Value{p, end, arg};
    return Value{p, WordEnd(p, end, Fed(q, s, p).open), arg};
  }

  // The run of a token's characters from `p`: what a credential would be
  // made of, read without going past the word, nor further than one byte
  // past the reach (LooksLikeCredential takes a longer run for one). It
  // stops at ":" and at an "=" that is not base64's padding at the word's
  // end, after which a name's value may begin ("x~pass=VALUE") that a
  // second reading finds hidden.
  std::string_view TokenRun(size_t p, size_t end) const {
    size_t e = p;
    while (e < end && e - p <= reach_ && IsTokenChar(t_[e]) && t_[e] != ':') {
      if (t_[e] == '=') {
        size_t pad = e;
        while (pad < end && pad - p <= reach_ && t_[pad] == '=') ++pad;
        if (pad == end || IsBlank(t_[pad]) || std::string_view(",;)\"'").find(t_[pad]) != npos) e = pad;
        break;
      }
      ++e;
    }
    Steps(e - p + 1);
    return t_.substr(p, e - p);
  }

  // True when the next option starts at `p` ("-x", "--model"): a value
  // never does ("-", "-1", "-----BEGIN"), nor a token glued to a dash
  // ("-sk-proj-…"), which is hidden as a value, nor a word longer than the
  // reach.
  bool StartsOption(size_t p, size_t end) const {
    if (p + 1 >= end || t_[p] != '-') return false;
    const size_t name = t_[p + 1] == '-' ? p + 2 : p + 1;
    if (name >= end || !IsLower(Lower(t_[name]))) return false;
    size_t e = name;
    while (e < end && e - name <= reach_ && IsNameChar(t_[e])) ++e;
    Steps(e - name + 1);
    return !HoldsToken(t_.substr(name, e - name), reach_);
  }

  // True when a secret's name (an option, or a name followed by "=" or
  // ":"), "-e" or "--env", or an authorization scheme starts at `p`. A word
  // longer than the reach is none: a value.
  bool StartsNamedValue(size_t p, size_t end) const {
    size_t e = p;
    while (e < end && e - p <= reach_ && IsNameChar(t_[e])) ++e;
    Steps(e - p + 1);
    if (e - p > reach_) return false;
    const std::string_view word = t_.substr(p, e - p);
    if (word.empty()) return false;
    if (word == "-e" || word == "--env" || EqualLower(word, "bearer") || EqualLower(word, "basic")) return true;
    size_t dashes = 0;
    while (dashes < word.size() && word[dashes] == '-') ++dashes;
    if (!IsSecretName(word.substr(dashes)) || HoldsToken(word, reach_)) return false;
    if (dashes > 0) return true;
    while (size_t n = InvisibleAt(t_, e, end)) e += n;
    return e < end && (t_[e] == '=' || t_[e] == ':');
  }

  // A JSON member's value, from after its ":": a string to its closing
  // quote, an object or a list whole, anything else to the next "," or
  // closing bracket.
  void MemberValue(size_t v, size_t end, size_t escapes, std::string_view name) {
    v = SkipBlanks(v, end);
    if (v == end) return;
    if (const char quote = OpensString(v, end, escapes); quote != 0) {
      const size_t from = v + escapes + 1;
      return PlanValue(name, AfterScheme(from, end, name), StringEnd(from, end, quote, escapes));
    }
    if (t_[v] == '{' || t_[v] == '[') return Plan(v, BracketEnd(v, end));
    // Anything else to the next separator. A run of backslashes it starts
    // with is its own, with the character that the last of an odd run
    // escapes, so that the quotes and escapes around it stay paired as they
    // were ("[REDACTED]" reads as a list the second time).
    size_t e = v;
    while (e < end && t_[e] == '\\') ++e;
    if ((e - v) % 2 == 1 && e < end) ++e;
    e = PlainValueEnd(e, end, ",}]\"'\\");
    Steps(e - v + 1);
    PlanValue(name, v, e);
  }

  // A YAML member whose value starts on the next line: a block scalar
  // ("apiKey: |") or a plain one ("token:"), made of the lines below
  // indented deeper than `column`, the name's, up to the close of the quote
  // the text stands in. After other words on its line (`running`), a plain
  // value is hidden as one after a name and a colon in running text: when
  // it looks like a credential, or is a password's. Blank lines and
  // indentation of more than the reach between two of its lines end it.
  void YAMLBlock(size_t s, size_t v, size_t arg, const Quotes& q, std::string_view name, size_t column, bool running) {
    const size_t start = Start(arg);
    const size_t end = ends_[arg];
    const size_t indicator = IndicatorEnd(v, end);
    if (indicator != npos) v = indicator;
    if (v < end && t_[v] == '\r') ++v;
    if (v >= end || t_[v] != '\n') return;
    const char open = Fed(q, s, v).open;
    size_t first = npos;
    size_t last = npos;
    for (size_t p = v + 1; p < end;) {
      const size_t k = SkipSpaces(p, end);
      if (first != npos && k - last > reach_) break;
      if (k < end && (t_[k] == '\n' || t_[k] == '\r')) {  // a blank line
        p = k + 1;
        continue;
      }
      if (k == end || k - p <= column || (open != 0 && t_[k] == open)) break;
      size_t line_end = k;
      while (line_end < end && t_[line_end] != '\n' && t_[line_end] != '\r' && (open == 0 || t_[line_end] != open)) {
        line_end += (open == '"' && t_[line_end] == '\\') ? 2 : 1;
      }
      line_end = std::min(line_end, end);
      Steps(line_end - k + 1);
      if (first == npos) {
        if (running && indicator == npos && !StrictColon(s, start, q, k, name, 0) &&
            !LooksLikeCredential(TokenRun(k, end), reach_)) {
          return;
        }
        first = k;
      }
      last = line_end;
      if (line_end == end || (t_[line_end] != '\n' && t_[line_end] != '\r')) break;
      p = line_end + 1;
    }
    if (first != npos) PlanValue(name, first, last);
  }

  // Past a block scalar's indicator ("|", ">-", "|2+") and the blanks after
  // it, when only the line's end follows; else npos. The blanks are read to
  // their end (Unsettled).
  size_t IndicatorEnd(size_t v, size_t end) {
    if (v >= end || (t_[v] != '|' && t_[v] != '>')) return npos;
    size_t i = v + 1;
    while (i < end && (t_[i] == '-' || t_[i] == '+' || IsDigit(t_[i]))) ++i;
    while (i < end && IsSpaceOrTab(t_[i])) ++i;
    Steps(i - v + 1);
    Unsettled(v, i);
    return i == end || t_[i] == '\n' || t_[i] == '\r' ? i : npos;
  }

  // The value given to an authorization after its scheme ("token VALUE").
  // The blanks between them are read to their end (Unsettled).
  size_t AfterScheme(size_t v, size_t end, std::string_view name) {
    if (!IsAuthorizationName(name)) return v;
    const size_t w = SchemeEnd(v, end);
    if (w == npos) return v;
    const size_t after = SkipSpaces(w, end);
    Unsettled(v, after);
    return after > w && after < end && !IsBlank(t_[after]) ? after : v;
  }

  // Where the known scheme that starts at `v` ends, or npos.
  size_t SchemeEnd(size_t v, size_t end) const {
    size_t w = v;
    while (w < end && w - v <= kMaxSchemeBytes && IsNameChar(t_[w])) ++w;
    Steps(w - v + 1);
    const std::string_view scheme = t_.substr(v, w - v);
    if (std::none_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) { return EqualLower(scheme, s); })) {
      return npos;
    }
    return w;
  }

  // True when an authorization's value from `v` is a known scheme alone,
  // up to the argument's end `end`.
  bool SchemeEndsArgument(size_t v, size_t end, std::string_view name) const {
    return IsAuthorizationName(name) && SchemeEnd(v, end) == end;
  }

  // An authorization of a scheme not known ("Splunk VALUE", "SSWS VALUE"),
  // whose words a line keeps apart: the scheme and its credentials both,
  // from `v` to `value_end` and the word after, unless that word is the
  // next option or a URL (whose "://" is looked for within the reach). The
  // blanks before that word are read to their end (Unsettled).
  size_t SchemeCredentialsEnd(size_t v, size_t value_end, size_t end, char open, std::string_view name) {
    if (!IsAuthorizationName(name)) return value_end;
    if (value_end - v > 32 || !std::all_of(t_.begin() + v, t_.begin() + value_end, IsNameChar) ||
        !IsLower(Lower(t_[v]))) {
      return value_end;
    }
    Steps(value_end - v + 1);
    const size_t c = SkipSpaces(value_end, end);
    Unsettled(value_end, c);
    if (c == value_end || c == end || IsBlank(t_[c]) || StartsOption(c, end) || (open != 0 && t_[c] == open)) {
      return value_end;
    }
    const size_t c_end = WordEnd(c, end, open);
    const size_t looked = std::min(c_end - c, reach_ + 3);
    Steps(looked + 1);
    if (t_.substr(c, looked).find("://") != npos) return value_end;
    return c_end;
  }

  // A cookie's pairs over blanks ("theme=dark; session=VALUE"), in a line
  // whose arguments are joined: each word after one that ends in ";" and
  // that is itself a pair (a name longer than the reach taken for one). The
  // blanks before each are read to their end (Unsettled).
  size_t CookieEnd(size_t v, size_t value_end, size_t end, char open, std::string_view name) {
    if (!EqualLower(LastWord(name), "cookie")) return value_end;
    while (value_end > v && value_end < end && t_[value_end - 1] == ';') {
      const size_t n = SkipSpaces(value_end, end);
      size_t k = n;
      while (k < end && k - n <= reach_ && IsNameChar(t_[k])) ++k;
      Steps(k - n + 1);
      Unsettled(value_end, k);
      if (n == value_end || k == n || k >= end || (k - n <= reach_ && t_[k] != '=')) break;
      value_end = WordEnd(n, end, open);
    }
    return value_end;
  }

  // True when a name followed by a colon and a blank is not running text:
  // a header or a YAML member (at a line's start, after curl's "-H", in a
  // quoted part it begins), a member of an object ("{token: VALUE}"), an
  // option, a quoted value, or the name of a password, a secret, an
  // authorization or a cookie.
  bool StrictColon(size_t s, size_t start, const Quotes& q, size_t v, std::string_view name, size_t dashes) const {
    if (dashes > 0 || StartsLine(s, start, q) || AfterHeaderOption(s, start)) {
      return true;
    }
    if (IsQuote(t_[v]) || IsPasswordName(name)) return true;
    if (EqualLower(LastWord(name), "authorization") || EqualLower(LastWord(name), "cookie")) return true;
    if (InObject(s, start)) return true;
    // The word before: a header option ("-H", "--header").
    size_t b = s;
    while (b > start && IsBlank(Back(b - 1))) --b;
    size_t w = b;
    while (w > start && !IsBlank(Back(w - 1)) && b - w <= 16) --w;
    Steps(s - w + 1);
    const std::string_view before = t_.substr(w, b - w);
    return b > w && (w == start || IsBlank(Back(w - 1))) &&
           (before == "-H" || before == "--header" || before == "--proxy-header");
  }

  // True when "{" or "," stands before the name at `s`, blanks apart: a
  // member of an object written as code.
  bool InObject(size_t s, size_t start) const {
    size_t b = s;
    while (b > start && IsBlank(Back(b - 1))) --b;
    Steps(s - b + 1);
    return b > start && (Back(b - 1) == '{' || Back(b - 1) == ',');
  }

  // The end of a word as a shell reads it, from `p`: up to a blank outside
  // quotes or the close of the quote `open` it stands in; a quoted part
  // inside it, and what is glued after, belong to it. With `escapes`, the
  // word ends sooner at a "\n", "\t" or "\r" escape (the value of a name
  // that came after one).
  size_t WordEnd(size_t p, size_t end, char open, bool escapes = false) const {
    size_t i = p;
    while (i < end) {
      const char c = t_[i];
      if (IsBlank(c) || (open != 0 && c == open)) break;
      if (escapes && c == '\\' && i + 1 < end && (t_[i + 1] == 'n' || t_[i + 1] == 't' || t_[i + 1] == 'r')) break;
      if (c == '\\' && open != '\'') {
        i += 2;
        continue;
      }
      if (IsQuote(c)) {
        size_t j = i + 1;
        while (j < end && t_[j] != c && (open == 0 || t_[j] != open)) j += (c == '"' && t_[j] == '\\') ? 2 : 1;
        if (j < end && t_[j] == c) {
          i = j + 1;
          continue;
        }
        i = j;
        break;
      }
      ++i;
    }
    i = std::min(i, end);
    Steps(i - p + 1);
    return i;
  }

  // A connection string's value, from `p`: one in braces or quotes to their
  // close (they may hold ";" and blanks: "Pwd={a;b}"), with what is glued
  // after it, up to the next ";", the close of the quote `open` the string
  // stands in, or, in neither quotes nor an argument of its own, a blank.
  size_t PairEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    if (i < end && (t_[i] == '{' || (IsQuote(t_[i]) && t_[i] != open))) {
      const char close = t_[i] == '{' ? '}' : t_[i];
      ++i;
      while (i < end && t_[i] != close && (open == 0 || t_[i] != open)) i += (close == '"' && t_[i] == '\\') ? 2 : 1;
      i = std::min(i, end);
      if (i < end && t_[i] == close) ++i;
    }
    while (i < end && t_[i] != ';' && (open == 0 || t_[i] != open) && (open != 0 || args_ || !IsBlank(t_[i]))) {
      i += (open == '"' && t_[i] == '\\') ? 2 : 1;
    }
    i = std::min(i, end);
    Steps(i - p + 1);
    return i;
  }

  // Up to the close of the quote `open`.
  size_t RegionEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    while (i < end && t_[i] != open) i += (open == '"' && t_[i] == '\\') ? 2 : 1;
    i = std::min(i, end);
    Steps(i - p + 1);
    return i;
  }

  // Up to the line's end, or the close of the quote `open`.
  size_t LineEnd(size_t p, size_t end, char open) const {
    size_t i = p;
    while (i < end && t_[i] != '\n' && (open == 0 || t_[i] != open)) i += (open == '"' && t_[i] == '\\') ? 2 : 1;
    i = std::min(i, end);
    Steps(i - p + 1);
    return i;
  }

  // A query parameter's value: up to "&", "#", a blank, a quote or a
  // backslash (where a URL ends, so that a look ahead in the URL ends at
  // the same place once the value is hidden).
  size_t QueryValueEnd(size_t p, size_t end) const {
    size_t i = p;
    while (i < end && t_[i] != '&' && t_[i] != '#' && !IsBlank(t_[i]) && !IsQuote(t_[i]) && t_[i] != '\\') ++i;
    Steps(i - p + 1);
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
      i = std::min(i, end);
      Steps(i - p + 1);
      return i;
    }
    size_t run = 0;
    for (size_t i = p; i < end; ++i) {
      if (t_[i] == '\\') {
        ++run;
        continue;
      }
      if (t_[i] == quote && run == escapes) {
        Steps(i - p + 1);
        return i - escapes;
      }
      run = 0;
    }
    Steps(end - p + 1);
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
        Steps(i - p + 1);
        return i + 1;
      }
    }
    Steps(end - p + 1);
    return end;
  }

  // Where the line of `s` starts when only blanks (or a YAML list's "- ")
  // stand before `s` on it; else npos. A quoted part, whose quote `q` has
  // opened, starts a line of its own.
  size_t LineStart(size_t s, size_t start, const Quotes& q) const {
    size_t i = s;
    while (i > start && IsSpaceOrTab(Back(i - 1))) --i;
    if (i > start && Back(i - 1) == '-' && i < s) {
      --i;
      while (i > start && IsSpaceOrTab(Back(i - 1))) --i;
    }
    Steps(s - i + 1);
    return i == start || Back(i - 1) == '\n' || (q.open != 0 && q.at + 1 == i) ? i : npos;
  }

  bool StartsLine(size_t s, size_t start, const Quotes& q) const { return LineStart(s, start, q) != npos; }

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

  // ---- Commands: where one starts, the program it names, and the words
  // of a program that runs another command.

  // A command starts after these: ";", "&", "|" (and so "&&", "||"), "(",
  // "$(", "`", and a line's end.
  static bool StartsCommand(char c) { return c == ';' || c == '&' || c == '|' || c == '(' || c == '`' || c == '\n'; }

  // What ends the word that names a command, besides a blank.
  static bool EndsCommandWord(char c) { return IsQuote(c) || StartsCommand(c) || c == ')' || c == '<' || c == '>'; }

  // After the character `c` at `pos` of argument `arg` (the quotes `q`
  // open after it): ";", "&" and "|" end the command and start another;
  // so does a line's end, in a line or a script ("sh -c") but not in a
  // quoted part of a command's words or an argument of a list that is no
  // script (a YAML value's lines); "(" and "`" start a command inside the
  // one around them, whose rules go on unless its first word names a
  // program ("mysql -e 'select count(*) from t' -pVALUE").
  void AfterCharacter(char c, size_t arg, const Quotes& q) {
    const bool line_end = c == '\n' && (!args_ || arg == script_arg_) && (q.open == 0 || q.open == command_quote_);
    if (c == ';' || c == '&' || c == '|' || line_end) {
      command_start_ = true;
      inner_ = assignment_ = windows_path_ = false;
      command_from_ = 0;
      program_ = -1;
      unknown_ = false;
    } else if (c == '(' || c == '`') {
      command_start_ = inner_ = true;
      assignment_ = windows_path_ = false;
      command_from_ = 0;
    }
  }

  // The words at `p`, where a shell word may start: the command's name, or
  // a word after it, read for the program it named (its options, and the
  // command that it runs). A value hidden there (`hidden`) is read as a
  // word of no meaning, as its "[REDACTED]" is the second time; each word
  // is read once.
  void Words(size_t p, size_t arg, const Quotes& q, bool hidden) {
    if ((!command_start_ && program_ < 0) || IsBlank(t_[p]) || p == last_word_) return;
    if (!command_start_ && (p == Start(arg) || IsBlank(Back(p - 1)))) {
      if (!hidden && p >= unread_end_) ProgramWord(p, arg, q);
      last_word_ = p;
      // Not a word inside a quoted part of one ("B='c d'").
      if (q.open == command_quote_) ArgumentWord(p, arg, hidden || (pending_ && pending_->first == p));
    }
    if (command_start_ && !assignment_ && p >= command_from_ && CommandWordAt(p, arg)) {
      CommandWord(p, q, hidden || (pending_ && pending_->first == p));
    }
  }

  // True when the word that names the command may start at `p`: after a
  // blank, what starts a command, or a quote ("sh -c 'mysql …'"), or where
  // a script glued to its option starts.
  bool CommandWordAt(size_t p, size_t arg) const {
    const char c = t_[p];
    if (EndsCommandWord(c) || (c == '$' && p + 1 < t_.size() && t_[p + 1] == '(')) return false;
    if (p == Start(arg) || p == command_from_) return true;
    const char before = Back(p - 1);
    return IsBlank(before) || IsQuote(before) || StartsCommand(before);
  }

  // A variable given to a command before its name ("PGPASSWORD=… psql"):
  // a shell name and "=". Not a token's shape, which a second reading finds
  // hidden.
  bool IsAssignment(std::string_view word) const {
    size_t eq = 0;
    while (eq < word.size() && (IsAlnum(word[eq]) || word[eq] == '_')) ++eq;
    Steps(eq + 1);
    return eq > 0 && eq < word.size() && word[eq] == '=' && !IsDigit(word[0]) &&
           !HoldsToken(word.substr(0, eq), reach_);
  }

  // The word at `p` where a command starts: its assignments and a shell's
  // keywords come before its name; the name is the last part of the word's
  // path ("/usr/bin/mysql", "C:\Program Files\MySQL\bin\MySQL.exe", read
  // over its blanks while its words hold a backslash), and names the program
  // whose rules then hold, up to the next command. The word is read when
  // the scan comes to its end (CommandWordEnd), as a second reading finds
  // it: a value hidden inside it ("x://:;@/cargo", its ";" a password)
  // never ends it.
  void CommandWord(size_t p, const Quotes& q, bool hidden) {
    last_word_ = p;
    command_start_ = false;
    if (!inner_) SetProgram(-1, q.open);
    if (hidden) {  // its "[REDACTED]" names nothing
      unknown_ = !inner_;
      inner_ = windows_path_ = false;
      return;
    }
    command_word_ = p;
    command_word_open_ = q.open;
  }

  // The end, at `to`, of the word begun at command_word_.
  void CommandWordEnd(size_t to) {
    const std::string_view word = t_.substr(command_word_, to - command_word_);
    command_word_ = npos;
    Steps(word.size() + 1);
    const bool windows_path = windows_path_;
    windows_path_ = false;
    if (IsAssignment(word)) {
      // The name comes after the blank that ends the assignment's word.
      command_start_ = assignment_ = true;
      assignment_open_ = command_word_open_;
      return;
    }
    for (std::string_view keyword : {"if", "then", "else", "elif", "do", "while", "until", "!", "{"}) {
      if (word.size() <= 5 && word == keyword) {
        command_start_ = true;
        return;
      }
    }
    const size_t slash = word.find_last_of("/\\");
    const int program =
        windows_path && slash == npos ? -1 : ProgramNamed(slash == npos ? word : word.substr(slash + 1));
    if (inner_ && program < 0) {  // the command around goes on
      inner_ = false;
      return;
    }
    inner_ = false;
    if (program < 0) {
      SetProgram(-1, command_word_open_);
      // A Windows path whose folders hold blanks: its next word goes on with it.
      windows_path_ =
          windows_path ? slash != npos : word.size() > 2 && IsAlnum(word[0]) && word[1] == ':' && word[2] == '\\';
      command_start_ = windows_path_;
      unknown_ = !windows_path_;
      return;
    }
    NameProgram(program, command_word_open_);
  }

  // The program named (an index of Programs()) whose words are read from
  // now on, its name standing in the quote `quote`; a launch that needs no
  // subcommand holds at once.
  void NameProgram(int program, char quote) {
    SetProgram(program, quote);
    const std::vector<Launch>& launches = Programs()[static_cast<size_t>(program_)].launches;
    for (size_t i = 0; i < launches.size(); ++i) {
      if (launches[i].after.empty()) SelectLaunch(static_cast<int>(i));
    }
  }

  // The program whose words are read from now on (-1: none), its name
  // standing in the quote `quote`.
  void SetProgram(int program, char quote) {
    command_quote_ = quote;
    program_ = program;
    unknown_ = guessed_ = false;
    launch_ = -1;
    progress_ = {};
    launch_progress_ = {};
    value_next_ = script_next_ = options_ended_ = positional_done_ = false;
    positional_left_ = 0;
    basic_from_ = npos;
    flagged_ = key_secret_ = false;
    key_words_ = 0;
  }

  void SelectLaunch(int launch) {
    launch_ = launch;
    positional_left_ = Programs()[static_cast<size_t>(program_)].launches[static_cast<size_t>(launch)].positional;
    value_next_ = script_next_ = options_ended_ = false;
  }

  // A word at `p` after the command's name: an option, an option's value,
  // a word of the program's subcommand, or, for a program that runs another
  // command, where that command starts. Hidden, a plain word of no meaning.
  void ArgumentWord(size_t p, size_t arg, bool hidden) {
    if (!hidden && StartsCommand(t_[p])) return;
    const Program& program = Programs()[static_cast<size_t>(program_)];
    const Launch* launch = launch_ >= 0 ? &program.launches[static_cast<size_t>(launch_)] : nullptr;
    std::string_view word;
    if (!hidden) {
      const size_t end = ends_[arg];
      size_t e = p;
      while (e < end && !IsBlank(t_[e])) ++e;
      Steps(e - p + 1);
      word = t_.substr(p, e - p);
    }
    if (value_next_) {
      value_next_ = false;
      // A command given by name as the value ("ssh -o ProxyCommand=…").
      if (const size_t eq = word.find('='); eq != npos && eq > 0 && IsCommandName(word.substr(0, eq))) {
        command_start_ = true;
        command_from_ = p + eq + 1;
        script_arg_ = arg;
      }
      return;
    }
    if (word == "-" && launch != nullptr && !options_ended_) return;  // "su -", "env -": a flag
    if (word.size() > 1 && word[0] == '-' && !options_ended_) {
      if (word == "--") {
        if (launch != nullptr && launch->then == Then::kAfterDashes) {
          command_start_ = true;  // at the next word
          command_from_ = p + 2;
        } else if (launch != nullptr) {
          options_ended_ = true;
        }
        return;
      }
      const OptionWord o = launch != nullptr
                               ? ReadOption(word, launch->value_letters, launch->longs, launch->longs_are_flags,
                                            launch->script_letters, launch->script_longs)
                               : ReadOption(word, program.value_letters, program.value_longs, false, {}, {});
      value_next_ = o.value_next;
      if (launch != nullptr && NamesPositional(word, o.letter, launch->positional_options)) positional_left_ = 0;
      script_next_ = script_next_ || o.script;
      if (o.script_at > 0) {  // the script's first word, glued to its option
        command_start_ = true;
        command_from_ = p + o.script_at;
        script_arg_ = arg;
      }
      return;
    }
    // The subcommand's words come first, in order; any other word ends the
    // rule that waited for them.
    bool subcommand = false;
    for (size_t r = 0; r < program.rules.size(); ++r) {
      const std::vector<std::string_view>& after = program.rules[r].after;
      if (progress_[r] >= after.size()) continue;
      progress_[r] = EqualLower(word, after[progress_[r]]) ? progress_[r] + 1 : kDead;
      subcommand = subcommand || progress_[r] != kDead;
    }
    if (launch == nullptr) {
      for (size_t i = 0; i < program.launches.size(); ++i) {
        const std::vector<std::string_view>& after = program.launches[i].after;
        if (launch_progress_[i] >= after.size()) continue;
        launch_progress_[i] = EqualLower(word, after[launch_progress_[i]]) ? launch_progress_[i] + 1 : kDead;
        if (launch_progress_[i] == after.size()) SelectLaunch(static_cast<int>(i));
      }
      return;
    }
    if (subcommand) return;
    if (script_next_) {
      command_start_ = true;  // the script's first word
      script_arg_ = arg;
      return;
    }
    if (launch->then != Then::kCommand || (launch->assignments && IsAssignment(word))) return;
    if (positional_left_ > 0) {
      --positional_left_;
      return;
    }
    command_start_ = true;
  }

  // SQL's "IDENTIFIED BY VALUE" and "IDENTIFIED WITH PLUGIN BY VALUE",
  // after "IDENTIFIED" that ends at `e`: VALUE to its word's end, when it is
  // quoted, when the words before it are written in capitals, or when it
  // ends the statement (prose reads "identified by prefixes (the"); not
  // "PASSWORD 'HASH'", which is read as PASSWORD's. The words looked for
  // are read whole, each by no more than four such looks.
  void IdentifiedBy(size_t s, size_t e, size_t arg, const Quotes& q) {
    const size_t end = ends_[arg];
    // The next word from `to`, read into [w, to), and whether it is `lower`
    // (any word when that is empty).
    size_t w = e;
    size_t to = e;
    auto next = [&](std::string_view lower) {
      w = SkipBlanks(to, end);
      to = w;
      while (to < end && IsNameChar(t_[to])) ++to;
      Steps(to - w + 1);
      return to > w && (to == end || IsBlank(t_[to])) && (lower.empty() || EqualLower(t_.substr(w, to - w), lower));
    };
    if (!next("by")) {
      if (!EqualLower(t_.substr(w, to - w), "with") || !next({}) || !next("by")) return;
    }
    const bool capitals = t_.substr(s, e - s) == "IDENTIFIED" && t_.substr(w, to - w) == "BY";
    const size_t v = SkipBlanks(to, end);
    const char open = Fed(q, s, v).open;
    if (v == end || (open != 0 && t_[v] == open)) return;
    to = v;
    if (next("password")) return;
    const size_t value_end = WordEnd(v, end, open);
    if (IsQuote(t_[v]) || capitals || EndsStatement(v, value_end, end, open)) PlanValue("password", v, value_end);
  }

  // The end of the SQL string whose quote stands at `v`, past its close (a
  // quote doubled inside it is its own).
  size_t SQLStringEnd(size_t v, size_t end) const {
    const char quote = t_[v];
    size_t i = v + 1;
    while (i < end && (t_[i] != quote || (i + 1 < end && t_[i + 1] == quote))) i += t_[i] == quote ? 2 : 1;
    Steps(i - v + 1);
    return std::min(i + 1, end);
  }

  // "SET PASSWORD FOR user = 'VALUE'" (or without "FOR user") after
  // "PASSWORD" that ends at `e`: the quoted value planned, true; the user
  // read no further than the reach.
  bool SetPassword(size_t e, size_t end, const Quotes& q) {
    size_t p = SkipSpaces(e, end);
    if (p + 4 < end && EqualLower(t_.substr(p, 3), "for") && IsSpaceOrTab(t_[p + 3])) {
      const size_t user = SkipSpaces(p + 3, end);
      p = WordEnd(user, std::min(end, user + reach_), q.open);
      if (p == user || p - user >= reach_) return false;
      p = SkipSpaces(p, end);
    } else {
      return false;  // "PASSWORD = 'VALUE'" is read as code's
    }
    if (p >= end || t_[p] != '=') return false;
    const size_t v = SkipSpaces(p + 1, end);
    if (v >= end || !IsQuote(t_[v]) || t_[v] == q.open) return false;
    PlanValue("password", v, SQLStringEnd(v, end));
    return true;
  }

  // True when an SQL statement ends with the word [from, to): in ";", or
  // before blanks and the end of the argument, a ";" or the close of the
  // quote `open`. Blanks past the reach are taken for its end. The word,
  // read whole, and the blanks after it are read to their end (Unsettled).
  bool EndsStatement(size_t from, size_t to, size_t end, char open) {
    if (t_[to - 1] == ';') {
      Unsettled(from, to);
      return true;
    }
    const size_t i = SkipBlanks(to, std::min(end, to + reach_ + 1));
    Unsettled(from, i);
    return i == end || i > to + reach_ || t_[i] == ';' || (open != 0 && t_[i] == open);
  }

  // The first "\n", "\t" or "\r" escape in [p, to), or `to`.
  size_t EscapeAt(size_t p, size_t to) const {
    size_t i = p;
    while (i + 1 < to && !(t_[i] == '\\' && (t_[i + 1] == 'n' || t_[i + 1] == 't' || t_[i + 1] == 'r'))) ++i;
    Steps(i - p + 1);
    return i + 1 < to ? i : to;
  }

  // True when the command of the word that ends at `to` ends after it: the
  // word ends in ";", or after blanks come the text's end, what starts
  // another command, a redirection, the close of the quote `open` the word
  // stands in, or an option. Blanks past the reach are taken for its end.
  bool EndsCommand(size_t to, size_t arg, char open) const {
    if (to > Start(arg) && t_[to - 1] == ';') return true;
    size_t i = to;
    size_t a = arg;
    while (i - to <= reach_) {
      if (i == ends_[a]) {
        if (a + 1 == ends_.size()) break;
        ++a;
        ++i;
        open = 0;
      } else if (IsBlank(t_[i])) {
        ++i;
      } else {
        break;
      }
    }
    Steps(i - to + 1);
    if (i - to > reach_ || i == ends_[a]) return true;
    const char c = t_[i];
    const size_t end = ends_[a];
    return StartsCommand(c) || c == ')' || c == '<' || c == '>' || (open != 0 && c == open) ||
           (IsDigit(c) && i + 1 < end && (t_[i + 1] == '<' || t_[i + 1] == '>')) || StartsOption(i, end);
  }

  // ---- A program's own options and values.

  // True when a rule of the program last named, its subcommand come, takes
  // values so.
  bool RuleHolds(Positional positional) const {
    if (program_ < 0) return false;
    const Program& program = Programs()[static_cast<size_t>(program_)];
    for (size_t i = 0; i < program.rules.size(); ++i) {
      if (program.rules[i].positional == positional && progress_[i] == program.rules[i].after.size()) return true;
    }
    return false;
  }

  // The shell word at `p` in the arguments of the program last named.
  void ProgramWord(size_t p, size_t arg, const Quotes& q) {
    const Program& program = Programs()[static_cast<size_t>(program_)];
    const size_t start = Start(arg);
    const size_t end = ends_[arg];
    auto word_end = [&](size_t from) { return args_ && p == start ? end : WordEnd(from, end, Fed(q, p, from).open); };
    if (t_[p] == '-' || t_[p] == '/') {
      // A cluster of short options ("-sfu", "-nbB", "-9rP"): the word's letters.
      size_t word_to = p + 1;
      while (word_to < end && word_to - p <= reach_ && IsAlnum(t_[word_to])) ++word_to;
      Steps(word_to - p + 1);
      const bool cluster = t_[p] == '-' && word_to - p > 2 && (word_to == end || IsBlank(t_[word_to]));
      const std::string_view letters = cluster ? t_.substr(p + 1, word_to - p - 1) : std::string_view{};
      for (size_t r = 0; r < program.rules.size(); ++r) {
        if (progress_[r] != program.rules[r].after.size()) continue;
        if (const std::string_view flag = program.rules[r].flag; !flag.empty()) {
          const bool alone =
              t_.substr(p, flag.size()) == flag && (p + flag.size() == end || IsBlank(t_[p + flag.size()]));
          if (alone || (flag.size() == 2 && letters.find(flag[1]) != npos)) {
            flagged_ = true;
            unread_end_ = std::max(unread_end_, p + flag.size());  // a switch, not a secret's name
            return;
          }
        }
        for (const ProgramOption& option : program.rules[r].options) {
          // The option last in a cluster of flags takes the next word
          // ("curl -sfu user:VALUE"), as it does alone.
          const bool last_in_cluster = option.spelling.size() == 2 && option.spelling[0] == '-' &&
                                       option.takes != Takes::kGlued && !letters.empty() &&
                                       letters.back() == option.spelling[1] &&
                                       letters.substr(0, letters.size() - 1).find_first_of(program.value_letters) == npos;
          if (!last_in_cluster && t_.substr(p, option.spelling.size()) != option.spelling) continue;
          size_t v = last_in_cluster ? word_to : p + option.spelling.size();
          if (v == end || IsBlank(t_[v])) {  // the option alone: its value is the next word
            if (option.takes == Takes::kGlued) return;
            if (const auto value = NextValue(p, v, arg, q, false)) {
              const char open = value->arg == arg ? Fed(q, p, value->first).open : 0;
              PlanPart(option.part, value->first, value->second, ends_[value->arg], open);
            }
            return;
          }
          if (option.takes == Takes::kApart) continue;  // another option that starts alike ("-kfile")
          if (option.spelling.starts_with("--")) {
            if (t_[v] != '=') continue;
            ++v;
          }
          return PlanPart(option.part, v, word_end(v), end, Fed(q, p, v).open);
        }
      }
      if (t_[p] == '-') return;  // a path ("/etc/x") goes on as a positional word
    }
    for (size_t r = 0; r < program.rules.size(); ++r) {
      const ProgramRule& rule = program.rules[r];
      if (progress_[r] != rule.after.size()) continue;
      switch (rule.positional) {
        case Positional::kEvery:
          // The first word; a later one when it looks like a credential
          // (an option's value may come first: "--registry NAME TOKEN").
          // Not the shell's ";", "&" or "|", nor a secret's name that takes
          // a value of its own ("password=VALUE").
          if (t_[p] == ';' || t_[p] == '&' || t_[p] == '|' || StartsNamedValue(p, end)) break;
          if (!positional_done_) {
            size_t name_end = p;  // not "NAME=VALUE" ("username=me"), a name no longer than the reach
            while (name_end < end && name_end - p <= reach_ && IsNameChar(t_[name_end])) ++name_end;
            Steps(name_end - p + 1);
            if (name_end == p || name_end == end || name_end - p > reach_ || t_[name_end] != '=' ||
                HoldsToken(t_.substr(p, name_end - p), reach_)) {
              positional_done_ = true;
              Plan(p, word_end(p));
            }
          } else if (const std::string_view run = TokenRun(p, end); run.size() > reach_) {
            Plan(p, word_end(p));  // a run too long for anything but a credential
          } else if ((p + run.size() == end || IsBlank(t_[p + run.size()])) && LooksLikeCredential(run, reach_)) {
            Plan(p, p + run.size());
          }
          break;
        case Positional::kPoetry:
          if (t_.substr(p, 11) == "pypi-token.") {
            if (const auto v = NextValue(p, word_end(p), arg, q, false)) Plan(v->first, v->second);
          } else if (t_.substr(p, 11) == "http-basic.") {
            // "http-basic.NAME USER PASSWORD": the password is the last word
            // of the command after the user, who may be quoted, or, in a
            // line whose quotes are gone, several words.
            basic_from_ = npos;
            if (const auto user = NextValue(p, word_end(p), arg, q, false)) {
              const Quotes at_user = user->arg == arg ? Fed(q, p, user->first) : Quotes{};
              if (user->arg == arg && Fed(at_user, user->first, user->second).open != at_user.open) {
                Plan(user->first, user->second);  // a user in quotes that never close: the rest with it
              } else {
                basic_from_ = user->second;
              }
            }
          } else if (basic_from_ != npos && p >= basic_from_) {
            const size_t to = word_end(p);
            if (EndsCommand(to, arg, Fed(q, p, to).open)) {
              basic_from_ = npos;
              Plan(p, to);
            }
          }
          break;
        case Positional::kConnect:
          // Not a word that starts inside the one read before, its quotes
          // still open there (the program's name inside them read again).
          if (!positional_done_ && p >= connect_end_) {
            positional_done_ = true;
            const size_t to = word_end(p);
            connect_end_ = to;
            PlanAfter(p, to, '/', '@');
          }
          break;
        case Positional::kLastWord:
          if (value_next_ || t_[p] == ';' || t_[p] == '&' || t_[p] == '|') break;
          if (++key_words_ >= 2 && flagged_) {
            const size_t to = word_end(p);
            if (EndsCommand(to, arg, Fed(q, p, to).open)) Plan(p, to);
          }
          break;
        case Positional::kSecondWord:
        case Positional::kKeyValue:
          // The key ("dbPassword", "app:apiKey"), then its value; an
          // option's value is neither.
          if (value_next_ || t_[p] == ';' || t_[p] == '&' || t_[p] == '|') break;
          if (key_words_ == 0) {
            const size_t to = word_end(p);
            const std::string_view key = t_.substr(p, to - p);
            const size_t colon = key.rfind(':');
            key_secret_ = IsSecretName(colon == npos ? key : key.substr(colon + 1));
            ++key_words_;
          } else if (key_words_ == 1) {
            ++key_words_;
            if (flagged_ || key_secret_ || rule.positional == Positional::kSecondWord) Plan(p, word_end(p));
          }
          break;
        case Positional::kNamed:
        case Positional::kNone: break;
      }
      if (pending_) return;
    }
  }

  // The part of an option's value [v, to) that is secret.
  void PlanPart(Part part, size_t v, size_t to, size_t end, char open) {
    switch (part) {
      case Part::kWhole: return Plan(v, to);
      case Part::kCookie:
        if (to - v > reach_ || Find('=', v, to) != to) Plan(v, CookieEnd(v, to, end, open, "cookie"));
        return;
      case Part::kAfterColon:
      case Part::kAfterPercent:
      case Part::kAfterComma:
        PlanAfter(v, to, part == Part::kAfterColon ? ':' : part == Part::kAfterPercent ? '%' : ',', 0);
        return;
    }
  }

  // The part of the word [w, to) after its first `sep` up to `stop` (or
  // the word's end), as "user:password", "user/password@db": the word is
  // read without one pair of quotes around it; one that holds other quotes
  // or backslashes is hidden whole, `sep` or not, so that the quotes left
  // keep their pairs (and a value hidden later in it, which may join it to
  // the next word, changes nothing of it). Read whole, as Unsettled says.
  // False when nothing is hidden.
  bool PlanAfter(size_t w, size_t to, char sep, char stop) {
    Unsettled(w, to);
    if (to - w >= 2 && IsQuote(t_[w]) && t_[to - 1] == t_[w]) {
      ++w;
      --to;
    }
    Steps(to - w + 1);
    if (t_.substr(w, to - w).find_first_of("\"'\\") != npos) {
      Plan(w, to);
      return true;
    }
    const size_t at = Find(sep, w, to);
    if (at == to) return false;
    Plan(at + 1, stop != 0 ? Find(stop, at + 1, to) : to);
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
    Steps(to - from + 1);
    for (size_t i = from; i < to; ++i) q.Feed(t_[i], i);
    return q;
  }

  // A value given to the name: not one that is a setting ("true",
  // "bool:false"), nor blanks alone (which, hidden, could join two words of
  // the line into one), nor a file's path given to a key's name (a value
  // longer than the reach is none of them). A value left visible is stepped over all
  // the same: no name in it is read, so that what a second reading finds in
  // it is what the first found. Of the value of a name of "creds"
  // ("user:password"), what follows the first colon.
  void PlanValue(std::string_view name, size_t from, size_t to) {
    if (escaped_name_) to = std::min(to, EscapeAt(from, to));
    if (to <= from) return;
    std::string_view v = t_.substr(from, to - from);
    if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (v.size() <= reach_ && (IsBooleanValue(v) || std::all_of(v.begin(), v.end(), IsBlank) ||
                               (EndsLower(LastWord(name), "key") && IsKeyFilePath(v) && !HoldsToken(v, reach_)))) {
      unread_end_ = std::max(unread_end_, to);
      return;
    }
    if (IsCredsName(name)) {
      if (!PlanAfter(from, to, ':', 0)) unread_end_ = std::max(unread_end_, to);  // a user alone
      return;
    }
    Plan(from, to);
  }

  void Plan(size_t from, size_t to) {
    // A ";" that ends a value's word before a blank in its argument ends
    // the shell's command, not the value ("TOKEN=VALUE; next"); where the
    // value's end is not settled (a cookie's next pair may follow the
    // blanks), it stays with the value.
    if (to - from >= 2 && t_[to - 1] == ';' && t_[to - 2] != '\\' && to < ArgumentEnd(from) && IsBlank(t_[to]) &&
        unsettled_from_ > to) {
      --to;
    }
    if (to > from) pending_ = Span{from, to};
  }

  // The end of the argument that holds `p`.
  size_t ArgumentEnd(size_t p) const {
    Steps(1);
    return *std::lower_bound(ends_.begin(), ends_.end(), p);
  }

  const std::string_view t_;
  const std::vector<size_t>& ends_;
  const bool args_;
  const size_t reach_;
  const size_t slashes_;  // the longest run of "/" inside a webhook's path
  const size_t settled_;
  size_t unsettled_from_ = npos;
  std::vector<Span> found_;
  std::optional<Span> pending_;  // the next value, not yet reached
  size_t env_end_ = npos;        // the end of "-e" or "--env" while only blanks follow
  size_t unread_end_ = 0;        // names before it are not read (a URL's user and host)
  size_t hook_end_ = npos;       // the end of the last Slack webhook's path
  bool escaped_name_ = false;    // the name read came after a "\n" or "\t" escape
  // Whether the next word starts a command (not before command_from_), and
  // whether it goes on a Windows path begun before.
  bool command_start_ = true;
  size_t command_from_ = 0;
  bool assignment_ = false;   // in a variable's assignment before the command's name...
  char assignment_open_ = 0;  // ...begun with this quote open
  bool inner_ = false;        // the command starts inside another ("$(", "`")
  size_t script_arg_ = npos;  // the argument that holds the last script ("sh -c")
  bool windows_path_ = false;
  size_t command_word_ = npos;  // where the word that names the command began, while it is read...
  char command_word_open_ = 0;  // ...and the quote open there
  size_t last_word_ = npos;     // the last word read for its command
  char command_quote_ = 0;      // the quote the command's name stands in
  // The program whose arguments are being read (an index of Programs(), or
  // -1), how far each of its rules' subcommands has come (kDead: a word that
  // is not the subcommand's came first), and whether its first positional
  // word has been read.
  int program_ = -1;
  bool unknown_ = false;  // a command's program is named and has no rules: its words are read for one...
  bool guessed_ = false;  // ...and the program was named so
  std::array<size_t, kMaxRules> progress_{};
  bool positional_done_ = false;
  size_t connect_end_ = 0;    // the end of the last connect string read
  size_t basic_from_ = npos;  // where the words after poetry's http-basic user start
  // A key and its value: whether the rule's flag came, how many of the two
  // words came, and whether the key names a secret.
  bool flagged_ = false;
  size_t key_words_ = 0;
  bool key_secret_ = false;
  // The program's launch (an index of its launches, or -1) and how far each
  // one's subcommand has come; whether the next word is an option's value,
  // a script's, or plain ("--" came); the words left before the command.
  int launch_ = -1;
  std::array<size_t, kMaxLaunches> launch_progress_{};
  bool value_next_ = false;
  bool script_next_ = false;
  bool options_ended_ = false;
  size_t positional_left_ = 0;
  // Remembered looks ahead of URLs: no "@" in [at_from_, at_found_); the
  // authority read from the "@" at authority_from_.
  size_t at_from_ = npos;
  size_t at_found_ = 0;
  size_t authority_from_ = npos;
  Span authority_{0, 0};
};

}  // namespace

NamesFound FindNames(std::string_view text, const std::vector<size_t>& ends, bool args, size_t reach, size_t settled) {
  Scanner scanner(text, ends, args, reach, settled);
  NamesFound found;
  found.values = scanner.Run();
  found.unsettled_from = scanner.UnsettledFrom();
  return found;
}

}  // namespace orvel::redact
