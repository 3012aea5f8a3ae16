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
constexpr std::array<std::string_view, 25> kKeyWords = {
    "key",         "token", "secret",        "password", "passwd",  "pwd",       "passphrase", "pat",  "credential",
    "credentials", "auth",  "authorization", "cookie",   "sig",     "signature", "apikey",     "pass", "pw",
    "jwt",         "otp",   "bearer",        "passin",   "passout", "storepass", "keypass"};

// Endings that mark a name whose words are run together ("dbpassword",
// "authtoken", "openaiapikey", "srcstorepass"): long enough that no
// ordinary word ends in them, as "monkey" ends in "key" and "bypass" in
// "pass".
constexpr std::array<std::string_view, 13> kKeyEndings = {
    "token",  "secret",    "password",  "passwd",     "passphrase", "credential", "credentials",
    "apikey", "accesskey", "secretkey", "privatekey", "storepass",  "keypass"};

// The last words of a name given a password or a secret: its value is
// hidden wherever it is written, also in running text ("password: x").
constexpr std::array<std::string_view, 11> kPasswordWords = {
    "password", "passwd", "pwd", "pass", "passphrase", "pw", "secret", "passin", "passout", "storepass", "keypass"};

// The schemes an authorization's value starts with; they stay visible.
constexpr std::array<std::string_view, 7> kSchemes = {"basic", "bearer", "digest", "negotiate", "ntlm", "token", "bot"};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLower(c) || IsUpper(c) || IsDigit(c); }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool StartsLower(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualLower(text.substr(0, lower.size()), lower);
}

// True when `text` ends in `lower`, in any case.
bool EndsLower(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualLower(text.substr(text.size() - lower.size()), lower);
}

// True when `word`, in any case, is one of `words`.
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return EqualLower(word, w); });
}

// The part of a name after its last "_", "-" or ".".
std::string_view LastChunk(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && name[i - 1] != '_' && name[i - 1] != '-' && name[i - 1] != '.') --i;
  return name.substr(i);
}

// The last word of a name, as it is written: after its last "_", "-" or
// ".", and there the last word of camel or Pascal case ("accessToken" and
// "APIKey" end in "Token" and "Key"; a run of capitals is one word). Read
// without regard to case.
std::string_view LastWord(std::string_view name) {
  const std::string_view chunk = LastChunk(name);
  size_t i = chunk.size();
  if (i > 0 && IsUpper(chunk[i - 1])) {
    while (i > 0 && (IsUpper(chunk[i - 1]) || IsDigit(chunk[i - 1]))) --i;
  } else {
    while (i > 0 && !IsUpper(chunk[i - 1])) --i;
    if (i > 0) --i;
  }
  return chunk.substr(i);
}

// True when the name without its separators ends in `lower`, in any case
// ("Secret-String" ends in "secretstring").
bool SquashedEndsWith(std::string_view name, std::string_view lower) {
  size_t i = name.size();
  for (size_t k = lower.size(); k > 0; --k) {
    while (i > 0 && (name[i - 1] == '_' || name[i - 1] == '-' || name[i - 1] == '.')) --i;
    if (i == 0 || Lower(name[i - 1]) != lower[k - 1]) return false;
    --i;
  }
  return true;
}

bool IsKeyWordOrEnding(std::string_view word) {
  return OneOf(kKeyWords, word) || std::any_of(kKeyEndings.begin(), kKeyEndings.end(), [&](std::string_view e) {
           return word.size() > e.size() && EndsLower(word, e);
         });
}

bool IsSecretName(std::string_view name) {
  if (name.size() < 2) return false;
  const std::string_view word = LastWord(name);
  if (IsKeyWordOrEnding(word)) return true;
  // Camel case that splits one key word ("PassWord", "PassPhrase").
  const std::string_view chunk = LastChunk(name);
  if (chunk.size() != word.size() && IsKeyWordOrEnding(chunk)) return true;
  // Two words that name one secret ("--secret-string", "SecretString").
  return SquashedEndsWith(name, "secretstring") || SquashedEndsWith(name, "secretbinary");
}

// A name whose value is a password or a secret, never anything else.
bool IsPasswordName(std::string_view name) {
  const std::string_view word = LastWord(name);
  return OneOf(kPasswordWords, word) || std::any_of(kKeyEndings.begin(), kKeyEndings.end(), [&](std::string_view e) {
           return OneOf(kPasswordWords, e) && word.size() > e.size() && EndsLower(word, e);
         });
}

// The name a query parameter gives its value: the last named part of a
// name with brackets ("auth[token]" names "token", "token[]" "token").
std::string_view BracketedName(std::string_view name) {
  while (!name.empty() && name.back() == ']') {
    const size_t open = name.rfind('[');
    if (open == npos) break;
    const std::string_view inner = name.substr(open + 1, name.size() - open - 2);
    if (!inner.empty()) return inner;
    name = name.substr(0, open);
  }
  return name;
}

// A query parameter's name, percent-decoded, that marks a secret: a
// secret's name, or a session's ("session", "sessionid", "JSESSIONID"),
// which in a URL is a credential of its own.
bool IsQuerySecretName(std::string_view decoded) {
  const std::string_view name = BracketedName(decoded);
  if (IsSecretName(name)) return true;
  const std::string_view word = LastWord(name);
  return EqualLower(word, "session") || (name.size() >= 2 && SquashedEndsWith(name, "sessionid"));
}

// The name of an authorization ("Authorization", "--auth"), whose value
// may start with a scheme.
bool IsAuthorizationName(std::string_view name) {
  const std::string_view word = LastWord(name);
  return EqualLower(word, "authorization") || EqualLower(word, "auth");
}

// An option that turns something off ("--no-password", "--skip-auth"):
// a switch, never followed by a value.
bool IsSwitchName(std::string_view name) {
  for (std::string_view prefix : {"no-", "no_", "skip-", "skip_", "without-"}) {
    if (name.size() > prefix.size() && EqualLower(name.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

// A value that is a setting, not a secret: "true" or "false", also typed
// as "bool:false" ("--override-kv tokenizer.add_bos_token=bool:false").
bool IsBooleanValue(std::string_view v) {
  if (StartsLower(v, "bool:")) v.remove_prefix(5);
  return EqualLower(v, "true") || EqualLower(v, "false");
}

// A file's path, as a key or certificate option is given ("~/.ssh/id_rsa",
// "/etc/k8s/admin.key", "client.key"): a key's text has no "~/" or "./"
// before it, no "." after a leading "/", and no file name's ending. Only
// the characters of a path (no blank, quote, "=", "?" or "&").
bool IsKeyFilePath(std::string_view v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) {
        return IsAlnum(c) || std::string_view("._-~/\\+@,%:${}[]").find(c) != npos;
      })) {
    return false;
  }
  for (std::string_view prefix : {"~/", "./", "../", "~\\", ".\\", "..\\", "$HOME/", "${HOME}/"}) {
    if (v.starts_with(prefix)) return true;
  }
  if (v.size() > 2 && IsAlnum(v[0]) && v[1] == ':' && (v[2] == '\\' || v[2] == '/')) return true;
  if (v[0] == '/' && v.find('.') != npos) return true;
  const size_t dot = v.rfind('.');
  if (dot == npos || dot == 0) return false;
  const std::string_view ext = v.substr(dot + 1);
  for (std::string_view known :
       {"key", "pem", "pub", "crt", "cer", "der", "p8", "p12", "pfx", "jks", "ppk", "asc", "gpg", "keystore"}) {
    if (EqualLower(ext, known)) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes and "+" decoded; a broken escape is kept as it is.
std::string DecodedQueryPart(std::string_view part) {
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

// ---- Reading a command line.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool IsNameChar(char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// A credential's length and character mix: eight or more characters of a
// token's alphabet (letters, digits, "-._~+/="), with digits among the
// letters, base64's padding, or capitals inside lower case more than once
// ("dXNlcjpwYXNz"; a longer run, once). Ordinary words ("tokens",
// "authentication", "field") and names written in camel case
// ("JavaScript", "PostgreSQL") are not.
bool LooksLikeCredential(std::string_view v) {
  if (v.size() < 8) return false;
  bool lower = false, inner_upper = false, digit = false;
  int humps = 0;  // capitals that follow a small letter
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (IsLower(c)) {
      lower = true;
    } else if (IsUpper(c)) {
      inner_upper = inner_upper || i > 0;
      if (i > 0 && IsLower(v[i - 1])) ++humps;
    } else if (IsDigit(c)) {
      digit = true;
    } else if (std::string_view("-._~+/=").find(c) == npos) {
      return false;
    }
  }
  const bool letters = lower || inner_upper || IsUpper(v[0]);
  const bool mixed = lower && inner_upper && (humps >= 2 || v.size() >= 16);
  return (digit && letters) || mixed || (v.back() == '=' && letters);
}

bool IsTokenChar(char c) { return IsAlnum(c) || std::string_view("-._~+/=").find(c) != npos; }

// The length of the invisible separator at `i` (U+00A0, U+200B to U+200D,
// U+2060, U+FEFF), or 0.
size_t InvisibleAt(std::string_view t, size_t i, size_t limit) {
  auto is = [&](std::string_view seq) { return limit - i >= seq.size() && t.substr(i, seq.size()) == seq; };
  if (i >= limit || (t[i] != '\xc2' && t[i] != '\xe2' && t[i] != '\xef')) return 0;
  if (is("\xc2\xa0")) return 2;
  for (std::string_view seq : {"\xe2\x80\x8b", "\xe2\x80\x8c", "\xe2\x80\x8d", "\xe2\x81\xa0", "\xef\xbb\xbf"}) {
    if (is(seq)) return 3;
  }
  return 0;
}

// ---- Programs that take a password in options of their own.

// How an option is given its value: glued ("-pVALUE", "--user=VALUE"),
// apart ("-p VALUE"), or either.
enum class Takes : uint8_t { kGlued, kApart, kBoth };

// What of the value is secret.
enum class Part : uint8_t {
  kWhole,
  kAfterColon,    // "user:password"
  kAfterPercent,  // "user%password"
  kCookie,        // "name=value; …" (a file's name is not)
};

// Values a program takes without an option.
enum class Positional : uint8_t {
  kNone,
  kEvery,    // every word ("cargo login TOKEN")
  kNamed,    // the word after a secret's name ("config set npmAuthToken TOKEN")
  kPoetry,   // "pypi-token.NAME TOKEN", "http-basic.NAME USER PASSWORD"
  kConnect,  // the first word's password ("user/password@db")
};

struct ProgramOption {
  std::string_view spelling;
  Takes takes;
  Part part;
};

struct ProgramRule {
  std::vector<std::string_view> after;  // the subcommand's words, in order
  std::vector<ProgramOption> options;
  Positional positional = Positional::kNone;
};

struct Program {
  std::string_view name;
  enum class Match : uint8_t { kExact, kAndLetters, kMariaDB } match = Match::kExact;
  // Its options end at its first word that is not one (the command that
  // "sshpass" runs has options of its own).
  bool options_end_at_command = false;
  std::vector<ProgramRule> rules;
};

// The programs, each with the options in which it takes a password, as
// their manuals give them. A rule holds once the subcommand's words have
// come, in order, after the program's name (the "-p" of "docker login" is
// a password, the "-p" of "docker run" a port).
const std::vector<Program>& Programs() {
  using M = Program::Match;
  constexpr ProgramOption kLowerP{"-p", Takes::kBoth, Part::kWhole};
  static const std::vector<Program> programs = {
      {"mysql", M::kAndLetters, false, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
      {"mariadb", M::kMariaDB, false, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
      {"sshpass", M::kExact, true, {{{}, {kLowerP}}}},
      {"docker", M::kExact, false, {{{"login"}, {kLowerP}}}},
      {"podman", M::kExact, false, {{{"login"}, {kLowerP}}}},
      {"mongo", M::kAndLetters, false, {{{}, {kLowerP}}}},
      {"redis-cli", M::kExact, false, {{{}, {{"-a", Takes::kBoth, Part::kWhole}}}}},
      {"sqlcmd", M::kExact, false, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}},
      {"ldap", M::kAndLetters, false, {{{}, {{"-w", Takes::kBoth, Part::kWhole}}}}},
      {"zip", M::kExact, false, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}},
      {"unzip", M::kExact, false, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}},
      {"7z", M::kExact, false, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
      {"7za", M::kExact, false, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
      {"7zr", M::kExact, false, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
      {"7zz", M::kExact, false, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
      {"openssl",
       M::kExact,
       false,
       {{{"enc"}, {{"-k", Takes::kApart, Part::kWhole}, {"-K", Takes::kApart, Part::kWhole}}}}},
      {"twine", M::kExact, false, {{{}, {kLowerP}}}},
      {"dotnet",
       M::kExact,
       false,
       {{{"nuget"}, {{"-p", Takes::kApart, Part::kWhole}, {"-k", Takes::kApart, Part::kWhole}}}}},
      {"az",
       M::kExact,
       false,
       {{{"login"}, {{"-p", Takes::kApart, Part::kWhole}}},
        {{"keyvault", "secret", "set"}, {{"--value", Takes::kBoth, Part::kWhole}}}}},
      {"doctl", M::kExact, false, {{{"auth", "init"}, {{"-t", Takes::kApart, Part::kWhole}}}}},
      {"curl",
       M::kExact,
       false,
       {{{},
         {{"-u", Takes::kBoth, Part::kAfterColon},
          {"--user", Takes::kBoth, Part::kAfterColon},
          {"-U", Takes::kBoth, Part::kAfterColon},
          {"--proxy-user", Takes::kBoth, Part::kAfterColon},
          {"-b", Takes::kBoth, Part::kCookie}}}}},
      {"http", M::kExact, false, {{{}, {{"-a", Takes::kBoth, Part::kAfterColon}}}}},
      {"https", M::kExact, false, {{{}, {{"-a", Takes::kBoth, Part::kAfterColon}}}}},
      {"smbclient",
       M::kExact,
       false,
       {{{}, {{"-U", Takes::kBoth, Part::kAfterPercent}, {"--user", Takes::kBoth, Part::kAfterPercent}}}}},
      {"sqlplus", M::kExact, false, {{{}, {}, Positional::kConnect}}},
      {"aws", M::kExact, false, {{{"configure", "set"}, {}, Positional::kNamed}}},
      {"npm", M::kExact, false, {{{"config", "set"}, {}, Positional::kNamed}}},
      {"yarn", M::kExact, false, {{{"config", "set"}, {}, Positional::kNamed}}},
      {"pnpm", M::kExact, false, {{{"config", "set"}, {}, Positional::kNamed}}},
      {"poetry", M::kExact, false, {{{"config"}, {}, Positional::kPoetry}}},
      {"cargo", M::kExact, false, {{{"login"}, {}, Positional::kEvery}}},
      {"vault", M::kExact, false, {{{"login"}, {}, Positional::kEvery}}},
  };
  return programs;
}

constexpr size_t kMaxRules = 2;

// The program a word names ("mysqldump", "MySQL.exe", "mariadb-dump",
// "docker"), or -1.
int ProgramNamed(std::string_view word) {
  if (word.size() > 4 && EqualLower(word.substr(word.size() - 4), ".exe")) word.remove_suffix(4);
  auto letters = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return IsLower(Lower(c)); });
  };
  const std::vector<Program>& programs = Programs();
  if (word.empty()) return -1;
  for (size_t i = 0; i < programs.size(); ++i) {
    const Program& p = programs[i];
    if (Lower(word[0]) != p.name[0]) continue;
    bool match = false;
    switch (p.match) {
      case Program::Match::kExact: match = EqualLower(word, p.name); break;
      case Program::Match::kAndLetters: match = StartsLower(word, p.name) && letters(word.substr(p.name.size())); break;
      case Program::Match::kMariaDB: {
        if (!StartsLower(word, p.name)) break;
        const std::string_view rest = word.substr(p.name.size());
        match = rest.empty() || (rest.size() > 1 && rest[0] == '-' && letters(rest.substr(1)));
        break;
      }
    }
    if (match) return static_cast<int>(i);
  }
  return -1;
}

// ---- Published token shapes: a prefix, then a run of the token's
// alphabet at least `min` long. The prefixes are rare enough in ordinary
// text, and the runs long enough, that no word matches.

enum class Alphabet : uint8_t {
  kAlnum,            // [A-Za-z0-9]
  kAlnumUnderscore,  // [A-Za-z0-9_]
  kAlnumDash,        // [A-Za-z0-9_-]
  kSlack,            // [A-Za-z0-9-]
};
constexpr size_t kAlphabets = 4;

bool InAlphabet(Alphabet a, char c) {
  switch (a) {
    case Alphabet::kAlnum: return IsAlnum(c);
    case Alphabet::kAlnumUnderscore: return IsAlnum(c) || c == '_';
    case Alphabet::kAlnumDash: return IsAlnum(c) || c == '_' || c == '-';
    case Alphabet::kSlack: return IsAlnum(c) || c == '-';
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

// A Slack webhook's secret path, after its host.
constexpr std::string_view kSlackHook = "hooks.slack.com/services/";

// Where the path of a Slack webhook that starts at `from`, after
// kSlackHook, ends: its name characters and "/", up to its last name
// character ("[REDACTED]" never stands where a second reading would take a
// "/" for a word: "…/://" a URL); `from` when it has none.
size_t SlackHookEnd(std::string_view text, size_t from) {
  size_t to = from;
  while (to < text.size() && (IsNameChar(text[to]) || text[to] == '/')) ++to;
  while (to > from && text[to - 1] == '/') --to;
  return to;
}

// True when `word` starts with a token of a published shape: the shapes
// above and the gateway's ("ghp_", "sk-", "sk_live_", "AKIA", web tokens).
// A run is read no further than its shape's least length.
bool StartsWithToken(std::string_view word) {
  if (word.empty() || std::string_view("ghxnpsAae").find(word[0]) == npos) return false;
  auto run = [&](size_t from, Alphabet a) {
    size_t e = from;
    while (e < word.size() && e - from < 36 && InAlphabet(a, word[e])) ++e;
    return e - from;
  };
  for (const TokenShape& shape : kTokenShapes) {
    if (word.starts_with(shape.prefix) && run(shape.prefix.size(), shape.alphabet) >= shape.min) return true;
  }
  if (word.starts_with(kSlackHook) && SlackHookEnd(word, kSlackHook.size()) > kSlackHook.size()) return true;
  return (word.starts_with("ghp_") && run(4, Alphabet::kAlnum) >= 36) ||
         (word.starts_with("sk-") && run(3, Alphabet::kAlnumDash) >= 16) ||
         ((word.starts_with("sk_live_") || word.starts_with("sk_test_")) && run(8, Alphabet::kAlnumUnderscore) >= 24) ||
         (StartsLower(word, "akia") && run(4, Alphabet::kAlnum) >= 16) ||
         (word.starts_with("eyJ") && word.find(".eyJ") != npos);
}

// True when a token of a published shape stands anywhere in `word`. Such
// a word is hidden (in part) as a token, so it is never read as a secret's
// name, an option or a file's path either: a second reading finds
// "[TOKEN_REDACTED]" in it.
bool HoldsToken(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (StartsWithToken(word.substr(i))) return true;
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
// Every look ahead either ends at the next word or is remembered, so that
// no part of the text is read again for each name: the scan is linear.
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
      // A Slack webhook's path is hidden as a token: no word in it is read
      // (a second reading finds "[REDACTED]" there).
      if (c == '/' && pos >= 15 && t_.substr(pos - 15, kSlackHook.size()) == kSlackHook) {
        hook_end_ = SlackHookEnd(t_, pos - 15 + kSlackHook.size());
        unread_end_ = std::max(unread_end_, hook_end_);
      }
      if (!pending_ && pos >= unread_end_) {
        if (c == '?' || c == '&') QueryParameter(pos, arg);
        if (!pending_ && program_ >= 0 && !IsBlank(c) && (pos == Start(arg) || IsBlank(Back(pos - 1)))) {
          ProgramWord(pos, arg, q);
        }
        if (pending_ && pending_->first == pos) continue;
      }
      if (!pending_ && pos >= unread_end_ && IsNameChar(c) && (pos == Start(arg) || !IsNameChar(Back(pos - 1)))) {
        size_t e = pos;
        while (e < ends_[arg] && IsNameChar(t_[e])) ++e;
        OnWord(pos, e, arg, q);
        const size_t to = pending_ ? std::min(e, pending_->first) : e;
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
      q.Feed(c, pos);
      if (c == ';' || c == '&' || c == '|') program_ = -1;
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
    if (word_end && (word_start || std::string_view("/\\\"'(`;&|").find(Back(s - 1)) != npos)) {
      if (const int program = ProgramNamed(word); program >= 0) {
        program_ = program;
        progress_ = {};
        positional_done_ = false;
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
      size_t w = e;
      while (w < t_.size() && IsBlank(t_[w])) ++w;
      if (LooksLikeCredential(TokenRun(w, t_.size()))) {
        if (const auto v = NextValue(s, e, arg, q, false)) Plan(v->first, v->second);
      }
      return;
    }
    // A word inside a path ("/srv/keys/api.key") names a file, not a value.
    if (s > start && (Back(s - 1) == '/' || Back(s - 1) == '\\')) return;
    const Member m = MemberAt(s, e, start, end);
    if (m.member && dashes == 0 && EqualLower(name, "name")) return NamedVariable(m.after, end, m.escapes);
    if (!IsSecretName(name)) return;
    const bool option = dashes > 0 && !IsSwitchName(name);
    if (dashes == 0 && word_end && !m.member && RuleHolds(Positional::kNamed)) return GapValue(s, e, arg, q, name);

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
        while (v < end && IsSpaceOrTab(t_[v])) ++v;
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
      v = credentials;
      // "fix the token: field so…": in running text a word after a name
      // and a colon is a credential only when it looks like one.
      if (gap && !StrictColon(s, start, q, v, name, dashes) && !LooksLikeCredential(TokenRun(v, end))) return;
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
          value_end = v;
          while (value_end < end && !IsBlank(t_[value_end]) && std::string_view(",}]").find(t_[value_end]) == npos) {
            ++value_end;
          }
        }
      } else {
        value_end = WordEnd(v, end, at.open);
        if (sep == ':' && !known_scheme) value_end = SchemeCredentialsEnd(v, value_end, end, at.open, name);
        value_end = CookieEnd(v, value_end, end, at.open, name);
      }
      return PlanValue(name, v, value_end);
    }
    // Code, with blanks around "=" ("api_key = 'VALUE'").
    if (dashes == 0 && !m.member) {
      size_t eq = e;
      while (eq < end && IsSpaceOrTab(t_[eq])) ++eq;
      if (eq > e && eq < end && t_[eq] == '=' && (eq + 1 == end || (t_[eq + 1] != '=' && t_[eq + 1] != '~'))) {
        size_t v = eq + 1;
        while (v < end && IsSpaceOrTab(t_[v])) ++v;
        if (v < end && !IsBlank(t_[v])) PlanValue(name, v, WordEnd(v, end, Fed(q, s, v).open));
        return;
      }
    }
    if (m.member && option) {
      // An option and its value as two strings of a JSON list
      // (["--token", "VALUE"]).
      size_t c = after;
      while (c < end && IsBlank(t_[c])) ++c;
      if (c < end && t_[c] == ',') {
        ++c;
        while (c < end && IsBlank(t_[c])) ++c;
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
      if (m.after + m.escapes < end && t_.substr(m.after, m.escapes) == t_.substr(s - 1 - m.escapes, m.escapes) &&
          t_[m.after + m.escapes] == quote) {
        m.member = true;
        m.after += m.escapes + 1;
        // JSON lets blanks stand before the colon ("token" : "VALUE").
        size_t colon = m.after;
        while (colon < end && IsBlank(t_[colon])) ++colon;
        if (colon < end && t_[colon] == ':') m.after = colon;
      }
    }
    return m;
  }

  // A variable given beside its name, as container tools list them:
  // {"name":"OPENAI_API_KEY","value":"VALUE"}, from the colon after "name".
  void NamedVariable(size_t colon, size_t end, size_t escapes) {
    if (colon >= end || t_[colon] != ':') return;
    size_t v = colon + 1;
    while (v < end && IsBlank(t_[v])) ++v;
    const char quote = OpensString(v, end, escapes);
    if (quote == 0) return;
    // A variable's name: a short run of name characters, read no further.
    const size_t from = v + escapes + 1;
    size_t to = from;
    while (to < end && to - from <= 256 && IsNameChar(t_[to])) ++to;
    if (OpensString(to, end, escapes) != quote || t_.substr(to, escapes) != t_.substr(v, escapes)) return;
    const std::string_view variable = t_.substr(from, to - from);
    if (!IsSecretName(variable)) return;
    size_t p = to + escapes + 1;
    while (p < end && IsBlank(t_[p])) ++p;
    if (p >= end || t_[p] != ',') return;
    ++p;
    while (p < end && IsBlank(t_[p])) ++p;
    if (OpensString(p, end, escapes) != quote) return;
    const size_t k = p + escapes + 1;
    constexpr std::string_view kValue = "value";
    if (t_.substr(k, kValue.size()) != kValue || t_.substr(k + kValue.size(), escapes) != t_.substr(p, escapes) ||
        k + kValue.size() + escapes >= end || t_[k + kValue.size() + escapes] != quote) {
      return;
    }
    size_t c = k + kValue.size() + escapes + 1;
    while (c < end && IsBlank(t_[c])) ++c;
    if (c < end && t_[c] == ':') MemberValue(c + 1, end, escapes, variable);
  }

  // The quote that opens a string at `p` after `escapes` backslashes, or 0.
  char OpensString(size_t p, size_t end, size_t escapes) const {
    if (p + escapes >= end) return 0;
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
      if (!IsNameChar(c) && c != '%' && c != '[' && c != ']' && c != '+' && c != '~') return;
      ++eq;
    }
    if (eq == end || eq == p + 1) return;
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
  // and a password. No name in the part is read.
  void Authority(size_t p, size_t end) {
    // The user's colon: the first one before a path, query or fragment.
    size_t colon = npos;
    size_t i = p;
    for (; i < end && !EndsURL(t_[i]); ++i) {
      const char c = t_[i];
      if (c == '/' || c == '?' || c == '#') break;
      if (c == ':') {
        colon = i;
        break;
      }
    }
    if (colon == npos) {
      unread_end_ = std::max(unread_end_, i);
      return;
    }
    // Up to a path, query, fragment or "@": a port when all digits.
    size_t k = colon + 1;
    bool digits = true;
    while (k < end && !EndsURL(t_[k]) && t_[k] != '/' && t_[k] != '?' && t_[k] != '#' && t_[k] != '@') {
      digits = digits && IsDigit(t_[k]);
      ++k;
    }
    if ((k == end || t_[k] != '@') && colon > p && digits) {  // "host:8080"
      unread_end_ = std::max(unread_end_, k);
      return;
    }
    const size_t first_at = NextAtOrStop(colon + 1, end);
    if (first_at == end || t_[first_at] != '@') {
      unread_end_ = std::max(unread_end_, k);
      return;
    }
    const auto [last_at, authority_end] = AuthorityAfter(first_at, end);
    Plan(colon + 1, last_at);
    unread_end_ = std::max(unread_end_, authority_end);
  }

  // Where a URL ends in any case: a blank, a double quote or a backslash.
  static bool EndsURL(char c) { return IsBlank(c) || c == '"' || c == '\\'; }

  // The first "@", or the end of the URL, at or after `i`; remembered, so
  // that URLs one after the other do not read the same text again.
  size_t NextAtOrStop(size_t i, size_t end) {
    if (i < at_from_ || i > at_found_ || at_found_ > end) {
      at_from_ = i;
      at_found_ = i;
      while (at_found_ < end && t_[at_found_] != '@' && !EndsURL(t_[at_found_])) ++at_found_;
    }
    return at_found_;
  }

  // From an "@" of a user's information, the last "@" before the first
  // path, query or fragment after it, and where the authority ends there.
  Span AuthorityAfter(size_t first_at, size_t end) {
    if (first_at != authority_from_) {
      authority_from_ = first_at;
      authority_ = {first_at, first_at};
      size_t i = first_at;
      for (; i < end && !EndsURL(t_[i]) && t_[i] != '/' && t_[i] != '?' && t_[i] != '#'; ++i) {
        if (t_[i] == '@') authority_.first = i;
      }
      authority_.second = i;
    }
    return authority_;
  }

  // A value after blanks (which may end an argument).
  void GapValue(size_t s, size_t from, size_t arg, const Quotes& q, std::string_view name) {
    const auto v = NextValue(s, from, arg, q, true, name);
    if (!v) return;
    const char open = v->arg == arg ? Fed(q, s, v->first).open : 0;
    PlanValue(name, v->first, CookieEnd(v->first, v->second, ends_[v->arg], open, name));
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
        if (arg + 1 == ends_.size()) return std::nullopt;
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
    const size_t end = ends_[arg];
    if (StartsOption(p, end)) return std::nullopt;
    if (schemes) {
      size_t w = p;
      while (w < end && IsNameChar(t_[w])) ++w;
      const std::string_view scheme = t_.substr(p, w - p);
      const std::string_view last = LastWord(name);
      const bool known =
          std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view k) { return EqualLower(scheme, k); });
      if ((EqualLower(scheme, "bearer") || EqualLower(scheme, "basic") ||
           ((EqualLower(last, "auth") || EqualLower(last, "authorization")) && known)) &&
          (w == end || IsBlank(t_[w]))) {
        // The credentials after the scheme: the rest of its argument, or
        // the next argument.
        size_t c = w;
        while (c < end && IsBlank(t_[c])) ++c;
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
  // made of, read without going past the word. It stops at ":" and at an
  // "=" that is not base64's padding at the word's end, after which a
  // name's value may begin ("x~pass=VALUE") that a second reading finds
  // hidden.
  std::string_view TokenRun(size_t p, size_t end) const {
    size_t e = p;
    while (e < end && IsTokenChar(t_[e]) && t_[e] != ':') {
      if (t_[e] == '=') {
        size_t pad = e;
        while (pad < end && t_[pad] == '=') ++pad;
        if (pad == end || IsBlank(t_[pad]) || std::string_view(",;)\"'").find(t_[pad]) != npos) e = pad;
        break;
      }
      ++e;
    }
    return t_.substr(p, e - p);
  }

  // True when the next option starts at `p` ("-x", "--model"): a value
  // never does ("-", "-1", "-----BEGIN"), nor a token glued to a dash
  // ("-sk-proj-…"), which is hidden as a value.
  bool StartsOption(size_t p, size_t end) const {
    if (p + 1 >= end || t_[p] != '-') return false;
    const size_t name = t_[p + 1] == '-' ? p + 2 : p + 1;
    if (name >= end || !IsLower(Lower(t_[name]))) return false;
    size_t e = name;
    while (e < end && IsNameChar(t_[e])) ++e;
    return !HoldsToken(t_.substr(name, e - name));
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
    if (!IsSecretName(word.substr(dashes)) || HoldsToken(word)) return false;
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
      return PlanValue(name, AfterScheme(from, end, name), StringEnd(from, end, quote, escapes));
    }
    if (escapes == 0 && (t_[v] == '{' || t_[v] == '[')) return Plan(v, BracketEnd(v, end));
    // Anything else to the next separator; a backslash it starts with is
    // its own (hidden, it reads as a list the second time).
    size_t e = t_[v] == '\\' ? v + 1 : v;
    while (e < end && !IsBlank(t_[e]) && std::string_view(",}]\"'\\").find(t_[e]) == npos) ++e;
    PlanValue(name, v, e);
  }

  // A YAML member whose value starts on the next line: a block scalar
  // ("apiKey: |") or a plain one ("token:"), made of the lines below
  // indented deeper than `column`, the name's, up to the close of the quote
  // the text stands in. After other words on its line (`running`), a plain
  // value is hidden as one after a name and a colon in running text: when
  // it looks like a credential, or is a password's.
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
      size_t k = p;
      while (k < end && IsSpaceOrTab(t_[k])) ++k;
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
      if (first == npos) {
        if (running && indicator == npos && !StrictColon(s, start, q, k, name, 0) &&
            !LooksLikeCredential(TokenRun(k, end))) {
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
  // it, when only the line's end follows; else npos.
  size_t IndicatorEnd(size_t v, size_t end) const {
    if (v >= end || (t_[v] != '|' && t_[v] != '>')) return npos;
    size_t i = v + 1;
    while (i < end && (t_[i] == '-' || t_[i] == '+' || IsDigit(t_[i]))) ++i;
    while (i < end && IsSpaceOrTab(t_[i])) ++i;
    return i == end || t_[i] == '\n' || t_[i] == '\r' ? i : npos;
  }

  // The value given to an authorization after its scheme ("token VALUE").
  size_t AfterScheme(size_t v, size_t end, std::string_view name) const {
    if (!IsAuthorizationName(name)) return v;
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

  // An authorization of a scheme not known ("Splunk VALUE", "SSWS VALUE"),
  // whose words a line keeps apart: the scheme and its credentials both,
  // from `v` to `value_end` and the word after, unless that word is the
  // next option or a URL.
  size_t SchemeCredentialsEnd(size_t v, size_t value_end, size_t end, char open, std::string_view name) const {
    if (!IsAuthorizationName(name)) return value_end;
    if (value_end - v > 32 || !std::all_of(t_.begin() + v, t_.begin() + value_end, IsNameChar) ||
        !IsLower(Lower(t_[v]))) {
      return value_end;
    }
    size_t c = value_end;
    while (c < end && IsSpaceOrTab(t_[c])) ++c;
    if (c == value_end || c == end || IsBlank(t_[c]) || StartsOption(c, end) || (open != 0 && t_[c] == open)) {
      return value_end;
    }
    const size_t c_end = WordEnd(c, end, open);
    if (t_.substr(c, c_end - c).find("://") != npos) return value_end;
    return c_end;
  }

  // A cookie's pairs over blanks ("theme=dark; session=VALUE"), in a line
  // whose arguments are joined: each word after one that ends in ";" and
  // that is itself a pair.
  size_t CookieEnd(size_t v, size_t value_end, size_t end, char open, std::string_view name) const {
    if (!EqualLower(LastWord(name), "cookie")) return value_end;
    while (value_end > v && value_end < end && t_[value_end - 1] == ';') {
      size_t n = value_end;
      while (n < end && IsSpaceOrTab(t_[n])) ++n;
      size_t k = n;
      while (k < end && IsNameChar(t_[k])) ++k;
      if (n == value_end || k == n || k >= end || t_[k] != '=') break;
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
    const std::string_view before = t_.substr(w, b - w);
    return b > w && (w == start || IsBlank(Back(w - 1))) &&
           (before == "-H" || before == "--header" || before == "--proxy-header");
  }

  // True when "{" or "," stands before the name at `s`, blanks apart: a
  // member of an object written as code.
  bool InObject(size_t s, size_t start) const {
    size_t b = s;
    while (b > start && IsBlank(Back(b - 1))) --b;
    return b > start && (Back(b - 1) == '{' || Back(b - 1) == ',');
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
      if (IsQuote(c)) {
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

  // A query parameter's value: up to "&", "#", a blank, a quote or a
  // backslash (where a URL ends, so that a look ahead in the URL ends at
  // the same place once the value is hidden).
  size_t QueryValueEnd(size_t p, size_t end) const {
    size_t i = p;
    while (i < end && t_[i] != '&' && t_[i] != '#' && !IsBlank(t_[i]) && !IsQuote(t_[i]) && t_[i] != '\\') ++i;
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
    if (t_[p] == '-') {
      for (size_t r = 0; r < program.rules.size(); ++r) {
        if (progress_[r] < program.rules[r].after.size()) continue;
        for (const ProgramOption& option : program.rules[r].options) {
          if (t_.substr(p, option.spelling.size()) != option.spelling) continue;
          size_t v = p + option.spelling.size();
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
      return;
    }
    size_t e = p;
    while (e < end && IsNameChar(t_[e])) ++e;
    const std::string_view word = t_.substr(p, e - p);
    const bool whole = e == end || IsBlank(t_[e]);
    for (size_t r = 0; r < program.rules.size(); ++r) {
      const ProgramRule& rule = program.rules[r];
      if (progress_[r] < rule.after.size()) {
        if (whole && word == rule.after[progress_[r]]) ++progress_[r];
        continue;
      }
      switch (rule.positional) {
        case Positional::kEvery:
          // The first word; a later one when it looks like a credential
          // (an option's value may come first: "--registry NAME TOKEN").
          // Not the shell's ";", "&" or "|", nor a secret's name that takes
          // a value of its own ("password=VALUE").
          if (t_[p] == ';' || t_[p] == '&' || t_[p] == '|' || StartsNamedValue(p, end)) break;
          if (!positional_done_) {
            size_t name_end = p;  // not "NAME=VALUE" ("username=me")
            while (name_end < end && IsNameChar(t_[name_end])) ++name_end;
            if (name_end == p || name_end == end || t_[name_end] != '=' || HoldsToken(t_.substr(p, name_end - p))) {
              positional_done_ = true;
              Plan(p, word_end(p));
            }
          } else if (const std::string_view run = TokenRun(p, end);
                     (p + run.size() == end || IsBlank(t_[p + run.size()])) && LooksLikeCredential(run)) {
            Plan(p, p + run.size());
          }
          break;
        case Positional::kPoetry:
          if (t_.substr(p, 11) == "pypi-token.") {
            if (const auto v = NextValue(p, word_end(p), arg, q, false)) Plan(v->first, v->second);
          } else if (t_.substr(p, 11) == "http-basic.") {
            if (const auto user = NextValue(p, word_end(p), arg, q, false)) {
              const Quotes at_user = user->arg == arg ? Fed(q, p, user->first) : Quotes{};
              if (t_.substr(user->first, user->second - user->first).find_first_of(" \t\n") != npos) {
                Plan(user->first, user->second);  // a user in quotes that never close: the rest with it
              } else if (const auto v = NextValue(user->first, user->second, user->arg, at_user, false)) {
                Plan(v->first, v->second);
              }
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
            if (const size_t slash = t_.substr(p, to - p).find('/'); slash != npos) {
              PlanInWord(p, to, p + slash + 1, '@');
            }
          }
          break;
        case Positional::kNamed:
        case Positional::kNone: break;
      }
      if (pending_) return;
    }
    if (program.options_end_at_command) program_ = -1;
  }

  // The part of an option's value [v, to) that is secret.
  void PlanPart(Part part, size_t v, size_t to, size_t end, char open) {
    switch (part) {
      case Part::kWhole: return Plan(v, to);
      case Part::kCookie:
        if (t_.substr(v, to - v).find('=') != npos) Plan(v, CookieEnd(v, to, end, open, "cookie"));
        return;
      case Part::kAfterColon:
      case Part::kAfterPercent: {
        const char sep = part == Part::kAfterColon ? ':' : '%';
        const size_t at = t_.substr(v, to - v).find(sep);
        if (at != npos) PlanInWord(v, to, v + at + 1, 0);
        return;
      }
    }
  }

  // The part of the word [w, to) from `from` up to `stop` (or the word's
  // end): the word is read without one pair of quotes around it; a word
  // that holds other quotes or backslashes is hidden whole, so that the
  // quotes left keep their pairs.
  void PlanInWord(size_t w, size_t to, size_t from, char stop) {
    if (to - w >= 2 && IsQuote(t_[w]) && t_[to - 1] == t_[w]) {
      ++w;
      --to;
    }
    const std::string_view word = t_.substr(w, to - w);
    if (word.find_first_of("\"'\\") != npos) return Plan(w, to);
    from = std::max(from, w);
    size_t stop_at = to;
    if (stop != 0) {
      const size_t found = t_.substr(from, to - from).find(stop);
      if (found != npos) stop_at = from + found;
    }
    Plan(from, stop_at);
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

  // A value given to the name: not one that is a setting ("true",
  // "bool:false"), nor a file's path given to a key's name. A value left
  // visible is stepped over all the same: no name in it is read, so that
  // what a second reading finds in it is what the first found.
  void PlanValue(std::string_view name, size_t from, size_t to) {
    if (to <= from) return;
    std::string_view v = t_.substr(from, to - from);
    if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (IsBooleanValue(v) || (EndsLower(LastWord(name), "key") && IsKeyFilePath(v) && !HoldsToken(v))) {
      unread_end_ = std::max(unread_end_, to);
      return;
    }
    Plan(from, to);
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
  size_t hook_end_ = npos;       // the end of the last Slack webhook's path
  // The program whose arguments are being read (an index of Programs(), or
  // -1), how far each of its rules' subcommands has come, and whether its
  // first positional word has been read.
  int program_ = -1;
  std::array<size_t, kMaxRules> progress_{};
  bool positional_done_ = false;
  size_t connect_end_ = 0;  // the end of the last connect string read
  // Remembered looks ahead of URLs: no "@" in [at_from_, at_found_); the
  // authority read from the "@" at authority_from_.
  size_t at_from_ = npos;
  size_t at_found_ = 0;
  size_t authority_from_ = npos;
  Span authority_{0, 0};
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

// The gateway's shape rows, each hidden with the name characters glued
// after it, as a token of a published shape is: a second reading then finds
// the same words ("ghp_…-api-key VALUE" leaves no option "-api-key" behind
// to take VALUE).
const std::vector<gateway::RedactionRule>& GatewayShapeRules() {
  static const std::vector<gateway::RedactionRule> rules = [] {
    const auto& gateway_rules = gateway::RedactionRules();
    std::vector<Row> rows;
    for (size_t row : kGatewayShapeRows) {
      const gateway::RedactionRule& rule = gateway_rules.at(row);
      rows.push_back({"(?:" + rule.pattern->pattern() + ")[A-Za-z0-9_.-]*", rule.replacement});
    }
    return Compile(rows);
  }();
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

// The token shapes replaced, in one pass. A token starts where no letter,
// digit or "_" stands before it; it is hidden with the name characters
// glued after it, so that a second reading finds the same words.
std::string MaskTokens(std::string text) {
  std::string out;
  size_t copied = 0;
  // The end of the run of each alphabet last read, and where it started:
  // a run is read once however many prefixes stand in it.
  std::array<Span, kAlphabets> runs{};
  auto run_end = [&](Alphabet a, size_t from) {
    Span& run = runs[static_cast<size_t>(a)];
    if (from < run.first || from > run.second) {
      run.first = from;
      run.second = from;
      while (run.second < text.size() && InAlphabet(a, text[run.second])) ++run.second;
    }
    return run.second;
  };
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    out.append(text, copied, from - copied);
    out += with;
    copied = to;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == 'h' && std::string_view(text).substr(i, kSlackHook.size()) == kSlackHook) {
      const size_t from = i + kSlackHook.size();
      const size_t to = SlackHookEnd(text, from);
      if (to > from) {
        replace(from, to, kRedacted);
        i = to - 1;
        continue;
      }
    }
    const bool starts_prefix = c == 'g' || c == 'h' || c == 'x' || c == 'n' || c == 'p' || c == 's' || c == 'A';
    if (!starts_prefix || (i > 0 && (IsAlnum(text[i - 1]) || text[i - 1] == '_'))) continue;
    for (const TokenShape& shape : kTokenShapes) {
      if (shape.prefix[0] != c || std::string_view(text).substr(i, shape.prefix.size()) != shape.prefix) continue;
      const size_t from = i + shape.prefix.size();
      const size_t to = run_end(shape.alphabet, from);
      if (to - from < shape.min) continue;
      size_t glued = to;
      while (glued < text.size() && IsNameChar(text[glued])) ++glued;
      replace(i, glued, shape.replacement);
      i = glued - 1;
      break;
    }
  }
  if (copied == 0) return text;
  out.append(text, copied, npos);
  return out;
}

std::string MaskShapes(std::string text) {
  for (const auto& rule : GatewayShapeRules()) Replace(text, rule);
  for (const auto& rule : ShapeRules()) Replace(text, rule);
  return MaskTokens(std::move(text));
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
    if (eq != std::string_view::npos && IsQuerySecretName(DecodedQueryPart(param.substr(0, eq)))) {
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
