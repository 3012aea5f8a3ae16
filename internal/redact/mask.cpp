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

// ---- Counting the work (builds for tests only; nothing in others).

#ifdef ORVEL_REDACT_COUNT_STEPS
thread_local uint64_t steps_taken = 0;
void Steps(size_t n) { steps_taken += n; }
#else
void Steps(size_t) {}
#endif

// ---- How far each scan looks ahead (mask.h: "Time and look-ahead").

// A key block's first line ("-----BEGIN … PRIVATE KEY-----") is known
// within this many bytes of its start.
constexpr size_t kBlockReach = 96;

// The token shapes' scan bounds a web token's parts and a webhook path's
// runs of "/" at an eighth of the reach of the scan of names; it decides
// within two such parts and the shapes' prefixes.
constexpr size_t ShapePart(size_t reach) { return std::max<size_t>(reach / 8, 1); }
constexpr size_t ShapeReach(size_t reach) { return 2 * ShapePart(reach) + 16; }

// What the three scans read past a byte to decide it, together; and what a
// caller that keeps a start reads past it: that and room for the values
// hidden in it to shrink.
constexpr size_t LookAhead(size_t reach) { return kBlockReach + reach + ShapeReach(reach); }
constexpr size_t ReadAhead(size_t reach) { return LookAhead(reach) + reach / 2; }
static_assert(ReadAhead(kScanReach) <= kMaxLookAhead);

// ---- The name rule.

// The last words that mark a secret.
constexpr std::array<std::string_view, 26> kKeyWords = {
    "key",         "token", "secret",        "password", "passwd",  "pwd",       "passphrase", "pat",  "credential",
    "credentials", "auth",  "authorization", "cookie",   "sig",     "signature", "apikey",     "pass", "pw",
    "jwt",         "otp",   "bearer",        "passin",   "passout", "storepass", "keypass",    "creds"};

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

// Longer than any of them: a word read as a scheme is read no further.
constexpr size_t kMaxSchemeBytes = 16;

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
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return w.size() == word.size() && EqualLower(word, w); });
}

// The part of a name after its last "_", "-" or ".".
std::string_view LastChunk(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && name[i - 1] != '_' && name[i - 1] != '-' && name[i - 1] != '.') --i;
  Steps(name.size() - i + 1);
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
  Steps(chunk.size() - i + 1);
  return chunk.substr(i);
}

// True when the name without its separators ends in `lower`, in any case
// ("Secret-String" ends in "secretstring").
bool SquashedEndsWith(std::string_view name, std::string_view lower) {
  size_t i = name.size();
  for (size_t k = lower.size(); k > 0; --k) {
    while (i > 0 && (name[i - 1] == '_' || name[i - 1] == '-' || name[i - 1] == '.')) --i;
    if (i == 0 || Lower(name[i - 1]) != lower[k - 1]) {
      Steps(name.size() - i + 1);
      return false;
    }
    --i;
  }
  Steps(name.size() - i + 1);
  return true;
}

bool IsKeyWordOrEnding(std::string_view word) {
  if (word.size() < 2) return false;
  return OneOf(kKeyWords, word) ||
         (word.size() > 5 && std::any_of(kKeyEndings.begin(), kKeyEndings.end(), [&](std::string_view e) {
            return word.size() > e.size() && EndsLower(word, e);
          }));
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

// A name given "user:password" ("--creds", "--src-creds"), of which the
// part after the first colon is secret.
bool IsCredsName(std::string_view name) { return EqualLower(LastWord(name), "creds"); }

// The name a query parameter gives its value: the last named part of a
// name with brackets ("auth[token]" names "token", "token[]" "token").
std::string_view BracketedName(std::string_view name) {
  Steps(name.size() + 1);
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
  Steps(2 * v.size() + 1);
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
  Steps(part.size() + 1);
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
// ("JavaScript", "PostgreSQL") are not. A run longer than `reach`, read no
// further, is.
bool LooksLikeCredential(std::string_view v, size_t reach) {
  if (v.size() < 8) return false;
  if (v.size() > reach) return true;
  Steps(v.size());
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
  Steps(1);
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
  kAfterComma,    // "user,password"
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
      {"lftp", M::kExact, false, {{{}, {{"-u", Takes::kBoth, Part::kAfterComma}}}}},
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
    Steps(s.size() + 1);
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

// A Slack webhook's secret path, after its host.
constexpr std::string_view kSlackHook = "hooks.slack.com/services/";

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
      // (a second reading finds "[REDACTED]" there). One whose host stands
      // inside the path of the one before (webhooks glued to one another)
      // is part of that path, as the token shapes' scan hides it.
      if (c == '/' && pos >= 15 && (hook_end_ == npos || pos - 15 >= hook_end_) &&
          t_.substr(pos - 15, kSlackHook.size()) == kSlackHook) {
        hook_end_ = SlackHookEnd(t_, pos - 15 + kSlackHook.size(), slashes_);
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
      const size_t w = SkipBlanks(e, t_.size());
      if (LooksLikeCredential(TokenRun(w, t_.size()), reach_)) {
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
        value_end = WordEnd(v, end, at.open);
        if (sep == ':' && !known_scheme) value_end = SchemeCredentialsEnd(v, value_end, end, at.open, name);
        value_end = CookieEnd(v, value_end, end, at.open, name);
      }
      return PlanValue(name, v, value_end);
    }
    // Code, with blanks around "=" ("api_key = 'VALUE'").
    if (dashes == 0 && !m.member) {
      const size_t eq = SkipSpaces(e, end);
      if (eq > e && eq < end && t_[eq] == '=' && (eq + 1 == end || (t_[eq + 1] != '=' && t_[eq + 1] != '~'))) {
        const size_t v = SkipSpaces(eq + 1, end);
        if (v < end && !IsBlank(t_[v])) PlanValue(name, v, WordEnd(v, end, Fed(q, s, v).open));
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

  // The first blank (" ", tab, line break) in the word [p, to), or npos.
  size_t FindBlank(size_t p, size_t to) const {
    const size_t at = t_.substr(p, to - p).find_first_of(" \t\n");
    Steps((at == npos ? to - p : at) + 1);
    return at == npos ? npos : p + at;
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
    size_t w = v;
    while (w < end && w - v <= kMaxSchemeBytes && IsNameChar(t_[w])) ++w;
    Steps(w - v + 1);
    const std::string_view scheme = t_.substr(v, w - v);
    if (std::none_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view s) { return EqualLower(scheme, s); })) {
      return v;
    }
    const size_t after = SkipSpaces(w, end);
    Unsettled(v, after);
    return after > w && after < end && !IsBlank(t_[after]) ? after : v;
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
    Steps(e - p + 1);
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
            if (const auto user = NextValue(p, word_end(p), arg, q, false)) {
              const Quotes at_user = user->arg == arg ? Fed(q, p, user->first) : Quotes{};
              if (FindBlank(user->first, user->second) != npos) {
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
            PlanAfter(p, to, '/', '@');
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
    if (to > from) pending_ = Span{from, to};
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

// ---- The three scans, and what is known of a text read in part.

// A replacement a scan makes: [from, to) of the text it reads becomes
// `with`. A scan's replacements are in the order of the text, apart, and
// none holds the byte that ends an argument.
struct Edit {
  size_t from;
  size_t to;
  std::string_view with;
};

// A text being masked: arguments joined by one byte each (a line is one
// argument), and how much of it is what masking the whole text would give
// at this point: `settled` bytes when only a start of the text was read,
// npos when all of it was.
struct Text {
  std::string text;
  std::vector<size_t> ends;
  size_t settled = npos;
};

// `settled` less a scan's reach: the bytes whose fate that scan decides
// from settled text alone.
size_t Before(size_t settled, size_t reach) {
  if (settled == npos) return npos;
  return settled > reach ? settled - reach : 0;
}

// Makes a scan's `edits` in `t`, moving the arguments' ends with them.
// `decided` is how much of the text the scan read decides from settled
// text alone (npos when all was read): what it becomes is settled, a
// replacement that begins there whole.
void Apply(Text& t, const std::vector<Edit>& edits, size_t decided) {
  size_t image = npos;
  auto settle = [&](size_t out_at) {
    if (image == npos) image = out_at;
  };
  if (edits.empty()) {
    if (decided != npos) t.settled = decided;
    return;
  }
  std::string out;
  out.reserve(t.text.size());
  std::vector<size_t> ends;
  ends.reserve(t.ends.size());
  size_t copied = 0;
  size_t e = 0;
  for (const Edit& edit : edits) {
    for (; e < t.ends.size() && t.ends[e] <= edit.from; ++e) ends.push_back(out.size() + t.ends[e] - copied);
    if (decided != npos && edit.from >= decided) settle(out.size() + decided - copied);
    out.append(t.text, copied, edit.from - copied);
    out += edit.with;
    copied = edit.to;
    if (decided != npos && copied >= decided) settle(out.size());  // a replacement begun before counts whole
  }
  for (; e < t.ends.size(); ++e) ends.push_back(out.size() + t.ends[e] - copied);
  if (decided != npos) settle(out.size() + decided - copied);
  out.append(t.text, copied, npos);
  Steps(out.size() + 1);
  t.text = std::move(out);
  t.ends = std::move(ends);
  if (decided != npos) t.settled = image;
}

// ---- Key blocks.

constexpr std::string_view kPrivateKeyRedacted = "[PRIVATE_KEY_REDACTED]";
constexpr std::string_view kBlockStart = "-----BEGIN";

// A PEM private key block, read before the names, whose lines would
// otherwise be read as words: hidden whole; one that never ends, to the end
// of its argument. Its first line is known within kBlockReach bytes.
const RE2& PrivateKeyBlock() {
  static const std::unique_ptr<const RE2> re = gateway::CompileBytePattern(
      R"(-----BEGIN[A-Z0-9 ]{0,64}PRIVATE KEY-----(?s:.*?)(?:-----END[A-Z0-9 ]*PRIVATE KEY-----|\z))");
  return *re;
}

std::vector<Edit> FindBlocks(const Text& t) {
  std::vector<Edit> edits;
  const std::string_view text = t.text;
  size_t start = 0;
  for (const size_t end : t.ends) {
    const std::string_view arg = text.substr(start, end - start);
    const size_t first = arg.find(kBlockStart);
    Steps((first == npos ? arg.size() : first) + 1);
    for (size_t pos = first; pos != npos && pos < arg.size();) {
      re2::StringPiece match;
      if (!PrivateKeyBlock().Match(arg, pos, arg.size(), RE2::UNANCHORED, &match, 1)) {
        Steps(arg.size() - pos);
        break;
      }
      const size_t from = static_cast<size_t>(match.data() - arg.data());
      const size_t to = from + match.size();
      Steps(to - pos + 1);
      edits.push_back({start + from, start + to, kPrivateKeyRedacted});
      pos = to;
    }
    start = end + 1;
  }
  return edits;
}

// ---- Token shapes.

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

// ---- Masking.

// All three scans, in order.
void Mask(Text& t, bool args, size_t reach) {
  Apply(t, FindBlocks(t), Before(t.settled, kBlockReach));
  std::vector<Edit> names;
  Scanner scanner(t.text, t.ends, args, reach, t.settled);
  const std::vector<Span> found = scanner.Run();
  names.reserve(found.size());
  for (const Span& s : found) names.push_back({s.first, s.second, kRedacted});
  Apply(t, names, std::min(Before(t.settled, reach), scanner.UnsettledFrom()));
  const size_t decided =
      t.settled == npos ? npos : std::max(Before(t.settled, ShapeReach(reach)), RunStart(t.text, t.settled));
  Apply(t, FindShapes(t.text, reach), decided);
}

// The arguments joined by one blank each, at most `read` bytes of them
// (npos: all); settled at `read` when some were left unread.
Text Joined(const std::vector<std::string>& args, size_t read) {
  Text t;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      if (t.text.size() >= read) {
        t.settled = read;
        break;
      }
      t.text += ' ';
    }
    const size_t room = read - t.text.size();
    if (args[i].size() > room) {
      t.text.append(args[i], 0, room);
      t.ends.push_back(t.text.size());
      t.settled = read;
      break;
    }
    t.text += args[i];
    t.ends.push_back(t.text.size());
  }
  Steps(t.text.size() + 1);
  if (t.ends.empty()) t.ends.push_back(0);
  return t;
}

// Where a text of `size` bytes is cut to keep at most `max` of them,
// between two characters.
size_t CharacterCut(std::string_view text, size_t max) {
  if (max >= text.size()) return text.size();
  size_t cut = max;
  while (cut > 0 && max - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// How much of a masked text is kept: what is settled of it, at most `keep`
// bytes, cut between two characters.
size_t Kept(const Text& t, size_t keep) {
  return CharacterCut(t.text, std::min(t.settled == npos ? t.text.size() : t.settled, keep));
}

}  // namespace

std::vector<std::string> MaskArgumentsWithReach(std::vector<std::string> args, size_t keep, size_t reach) {
  if (args.empty()) return args;
  Text t = Joined(args, keep == npos ? npos : keep + ReadAhead(reach));
  args.clear();
  Mask(t, true, reach);
  const size_t kept = Kept(t, keep);
  const bool whole = t.settled == npos && kept == t.text.size();
  size_t start = 0;
  for (const size_t end : t.ends) {
    if (!whole && start >= kept) break;
    args.emplace_back(t.text, start, std::min(end, kept) - start);
    start = end + 1;
  }
  return args;
}

std::string MaskCommandLineWithReach(std::string_view cmdline, size_t keep, size_t reach) {
  const size_t read = keep == npos ? npos : keep + ReadAhead(reach);
  Text t{.text = std::string(cmdline.substr(0, read)), .ends = {}, .settled = read < cmdline.size() ? read : npos};
  t.ends.push_back(t.text.size());
  Mask(t, false, reach);
  t.text.resize(Kept(t, keep));
  return std::move(t.text);
}

std::vector<std::string> MaskArguments(std::vector<std::string> args) {
  return MaskArgumentsWithReach(std::move(args), npos, kScanReach);
}

std::string MaskCommandLine(std::string cmdline) {
  Text t{.text = std::move(cmdline), .ends = {}, .settled = npos};
  t.ends.push_back(t.text.size());
  Mask(t, false, kScanReach);
  return std::move(t.text);
}

std::string MaskCommandLinePrefix(std::string_view cmdline, size_t keep) {
  return MaskCommandLineWithReach(cmdline, keep, kScanReach);
}

std::vector<std::string> MaskArgumentsPrefix(std::vector<std::string> args, size_t keep) {
  return MaskArgumentsWithReach(std::move(args), keep, kScanReach);
}

std::string MaskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  Steps(query.size() + 1);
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

#ifdef ORVEL_REDACT_COUNT_STEPS
uint64_t MaskingSteps() { return steps_taken; }
#endif

}  // namespace orvel::redact
