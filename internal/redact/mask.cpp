#include "internal/redact/mask.h"

#include <algorithm>
#include <array>
#include <cstdlib>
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
constexpr std::array<std::string_view, 28> kKeyWords = {
    "key",       "token",      "secret",      "password", "passwd",        "pwd",     "passphrase",
    "pat",       "credential", "credentials", "auth",     "authorization", "cookie",  "sig",
    "signature", "apikey",     "pass",        "pw",       "jwt",           "otp",     "bearer",
    "passin",    "passout",    "storepass",   "keypass",  "creds",         "sshpass", "requirepass"};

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

// Where the command that a program runs starts: at its first word after
// the program's own (options, their values, its positional words), at the
// word after "--", or only at the word after a script option ("sh -c").
enum class Then : uint8_t { kCommand, kAfterDashes, kAfterScript };

// How a program that runs another command ("sudo", "docker exec") reads
// its own words before that command's name.
struct Launch {
  std::vector<std::string_view> after;  // its subcommand's words, in order
  std::string_view value_letters;       // its short options that take a value
  std::vector<std::string_view> longs;  // its long options that take a value...
  bool longs_are_flags = false;         // ...or, when set, the ones that take none
  std::string_view script_letters;      // options whose next word is a command line ("sh -c", "env -S")
  uint8_t positional = 0;               // words before the command: a host, a container, a duration
  Then then = Then::kCommand;
  bool assignments = false;      // NAME=VALUE words come before the command
  std::string_view script_long;  // the long spelling of the script option ("--split-string")
  // Options whose value stands for the positional words ("runuser -u USER").
  std::vector<std::string_view> positional_options = {};
};

struct Program {
  std::string_view name;
  enum class Match : uint8_t { kExact, kAndLetters, kMariaDB } match = Match::kExact;
  std::vector<ProgramRule> rules;
  // Options of its own before a subcommand that take a value ("docker
  // --config DIR login"): the value is no subcommand's word.
  std::string_view value_letters = {};
  std::vector<std::string_view> value_longs = {};
  std::vector<Launch> launches = {};
};

// The most rules and launches a program has.
constexpr size_t kMaxRules = 2;
constexpr size_t kMaxLaunches = 6;
// A subcommand's progress once a word that is not its own came.
constexpr size_t kDead = npos;

// The programs, each with the options in which it takes a password, as
// their manuals give them, and the programs that run another command. A
// program is named only by the word that starts a command (Scanner's
// CommandWord). A rule holds once the subcommand's words have come, in
// order, as the program's first words that are neither options nor their
// values (the "-p" of "docker login" is a password, the "-p" of "docker run"
// a port, and "docker run --name login -p 80:80" runs no login).
const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = [] {
    using M = Program::Match;
    constexpr ProgramOption kLowerP{"-p", Takes::kBoth, Part::kWhole};
    const std::vector<ProgramRule> login = {{{"login"}, {kLowerP}}};
    // Container engines: their options before a subcommand that take a value
    // (compose's among them), "exec" and "run" (a container or an image, then
    // the command), also as "container exec", and the same in compose.
    auto joined = [](std::vector<std::string_view> a, const std::vector<std::string_view>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const std::vector<std::string_view> compose_longs = {"--file", "--project-name", "--project-directory",
                                                         "--env-file", "--profile"};
    const std::vector<std::string_view> engine_longs =
        joined({"--config", "--context", "--host", "--log-level", "--url", "--connection", "--root", "--runroot",
                "--storage-driver"},
               compose_longs);
    const std::vector<std::string_view> run_flags = {
        "--rm",        "--init",        "--privileged",     "--interactive",           "--tty",           "--detach",
        "--read-only", "--publish-all", "--no-healthcheck", "--disable-content-trust", "--quiet",         "--help",
        "--build",     "--no-deps",     "--service-ports",  "--use-aliases",           "--remove-orphans"};
    const Launch exec = {{"exec"}, "euw", {"--env", "--env-file", "--user", "--workdir", "--detach-keys"},
                         false,    {},    1};
    const Launch run = {{"run"}, "acehlmpuvw", run_flags, true, {}, 1};
    const Launch compose_exec = {{"exec"}, "euw", {"--env", "--user", "--workdir", "--index"}, false, {}, 1};
    const Launch compose_run = {{"run"}, "elpuvw", run_flags, true, {}, 1};
    auto under = [](std::string_view word, Launch launch) {
      launch.after.insert(launch.after.begin(), word);
      return launch;
    };
    const std::vector<Launch> engine = {exec,
                                        run,
                                        under("container", exec),
                                        under("container", run),
                                        under("compose", compose_exec),
                                        under("compose", compose_run)};
    const std::vector<Launch> compose = {compose_exec, compose_run};
    // Cluster clients: the command comes after "--".
    const std::vector<std::string_view> cluster_longs = {"--namespace", "--context", "--kubeconfig", "--server",
                                                         "--cluster",   "--user",    "--token",      "--as"};
    const std::vector<Launch> cluster = {{{"exec"}, {}, {}, false, {}, 0, Then::kAfterDashes},
                                         {{"run"}, {}, {}, false, {}, 0, Then::kAfterDashes}};
    // Shells: the word after "-c" is a command line.
    const std::vector<Launch> shell = {{{}, "oO", {"--rcfile", "--init-file"}, false, "c", 0, Then::kAfterScript}};
    return std::vector<Program>{
        {"mysql", M::kAndLetters, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
        {"mariadb", M::kMariaDB, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
        {"sshpass", M::kExact, {{{}, {kLowerP}}}, {}, {}, {{{}, "pfdP"}}},
        {"docker", M::kExact, login, "cHlfp", engine_longs, engine},
        {"podman", M::kExact, login, "cHlfp", engine_longs, engine},
        {"docker-compose", M::kExact, {}, "fp", compose_longs, compose},
        {"podman-compose", M::kExact, {}, "fp", compose_longs, compose},
        {"nerdctl", M::kExact, login, "naHfp",
         joined({"--namespace", "--address", "--host", "--snapshotter", "--data-root"}, compose_longs), engine},
        {"helm",
         M::kExact,
         {{{"registry", "login"}, {kLowerP}}},
         "n",
         {"--namespace", "--kube-context", "--kubeconfig", "--registry-config", "--repository-config"}},
        {"buildah", M::kExact, login, {}, {"--root", "--runroot", "--storage-driver", "--registries-conf"}},
        {"skopeo", M::kExact, login, {}, {"--command-timeout", "--policy", "--registries.d", "--tmpdir"}},
        {"oras", M::kExact, login},
        {"crane", M::kExact, {{{"auth", "login"}, {kLowerP}}}, {}, {"--platform"}},
        {"oc", M::kExact, login, "ns", cluster_longs, cluster},
        {"cf", M::kExact, login},
        {"kubectl", M::kExact, {}, "ns", cluster_longs, cluster},
        {"mongo", M::kAndLetters, {{{}, {kLowerP}}}},
        {"redis-cli",
         M::kExact,
         {{{}, {{"-a", Takes::kBoth, Part::kWhole}}}, {{"config", "set"}, {}, Positional::kNamed}},
         "hptsauridDXn",
         {"--user", "--pass", "--sni", "--cacert", "--cacertdir", "--cert", "--key", "--tls-ciphers", "--rdb",
          "--pattern", "--count", "--eval", "--lru-test", "--intrinsic-latency", "--functions-rdb"}},
        {"sqlcmd", M::kExact, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}},
        {"ldap", M::kAndLetters, {{{}, {{"-w", Takes::kBoth, Part::kWhole}}}}},
        {"lftp", M::kExact, {{{}, {{"-u", Takes::kBoth, Part::kAfterComma}}}}},
        {"zip", M::kExact, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}},
        {"unzip", M::kExact, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}},
        {"7z", M::kExact, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
        {"7za", M::kExact, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
        {"7zr", M::kExact, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
        {"7zz", M::kExact, {{{}, {{"-p", Takes::kGlued, Part::kWhole}}}}},
        {"openssl", M::kExact, {{{"enc"}, {{"-k", Takes::kApart, Part::kWhole}, {"-K", Takes::kApart, Part::kWhole}}}}},
        {"twine", M::kExact, {{{}, {kLowerP}}}},
        {"dotnet",
         M::kExact,
         {{{"nuget"}, {{"-p", Takes::kApart, Part::kWhole}, {"-k", Takes::kApart, Part::kWhole}}}}},
        {"az",
         M::kExact,
         {{{"login"}, {{"-p", Takes::kApart, Part::kWhole}}},
          {{"keyvault", "secret", "set"}, {{"--value", Takes::kBoth, Part::kWhole}}}}},
        {"doctl",
         M::kExact,
         {{{"auth", "init"}, {{"-t", Takes::kApart, Part::kWhole}}}},
         "co",
         {"--context", "--config"}},
        {"curl",
         M::kExact,
         {{{},
           {{"-u", Takes::kBoth, Part::kAfterColon},
            {"--user", Takes::kBoth, Part::kAfterColon},
            {"-U", Takes::kBoth, Part::kAfterColon},
            {"--proxy-user", Takes::kBoth, Part::kAfterColon},
            {"-b", Takes::kBoth, Part::kCookie}}}}},
        {"http", M::kExact, {{{}, {{"-a", Takes::kBoth, Part::kAfterColon}}}}},
        {"https", M::kExact, {{{}, {{"-a", Takes::kBoth, Part::kAfterColon}}}}},
        {"smbclient",
         M::kExact,
         {{{}, {{"-U", Takes::kBoth, Part::kAfterPercent}, {"--user", Takes::kBoth, Part::kAfterPercent}}}}},
        {"sqlplus", M::kExact, {{{}, {}, Positional::kConnect}}},
        {"aws",
         M::kExact,
         {{{"configure", "set"}, {}, Positional::kNamed}},
         {},
         {"--profile", "--region", "--output", "--endpoint-url", "--query", "--ca-bundle", "--color",
          "--cli-read-timeout", "--cli-connect-timeout", "--cli-binary-format"}},
        {"npm",
         M::kExact,
         {{{"config", "set"}, {}, Positional::kNamed}},
         {},
         {"--prefix", "--userconfig", "--registry"}},
        {"yarn", M::kExact, {{{"config", "set"}, {}, Positional::kNamed}}, {}, {"--cwd"}},
        {"pnpm", M::kExact, {{{"config", "set"}, {}, Positional::kNamed}}, "C", {"--dir"}},
        {"poetry",
         M::kExact,
         {{{"config"}, {}, Positional::kPoetry}},
         "CP",
         {"--directory", "--project"},
         {{{"run"}, "CP", {"--directory", "--project"}}}},
        {"uv",
         M::kExact,
         {},
         {},
         {"--directory", "--project", "--config-file", "--cache-dir"},
         {{{"run"}, "pfiCP", {"--config-setting",
                              "--upgrade-package",
                              "--with",
                              "--with-editable",
                              "--with-requirements",
                              "--python",
                              "--package",
                              "--extra",
                              "--group",
                              "--only-group",
                              "--no-group",
                              "--env-file",
                              "--directory",
                              "--project",
                              "--index",
                              "--default-index",
                              "--index-url",
                              "--extra-index-url",
                              "--find-links",
                              "--config-file",
                              "--cache-dir"}}}},
        {"pipenv", M::kExact, {}, {}, {"--python", "--pypi-mirror"}, {{{"run"}}}},
        {"cargo", M::kExact, {{{"login"}, {}, Positional::kEvery}}, "CZ", {"--config"}},
        {"vault", M::kExact, {{{"login"}, {}, Positional::kEvery}}},
        // Programs that run a command after their own words.
        {"sudo",
         M::kExact,
         {},
         {},
         {},
         {{{},
           "CDgpRrTtUu",
           {"--close-from", "--chdir", "--group", "--prompt", "--chroot", "--role", "--type", "--command-timeout",
            "--other-user", "--user"}}}},
        {"doas", M::kExact, {}, {}, {}, {{{}, "uC"}}},
        {"env",
         M::kExact,
         {},
         {},
         {},
         {{{}, "uC", {"--unset", "--chdir"}, false, "S", 0, Then::kCommand, true, "--split-string"}}},
        {"exec", M::kExact, {}, {}, {}, {{{}, "a"}}},
        {"nohup", M::kExact, {}, {}, {}, {{}}},
        {"time", M::kExact, {}, {}, {}, {{{}, "fo", {"--format", "--output"}}}},
        {"xargs",
         M::kExact,
         {},
         {},
         {},
         {{{},
           "adEILnPs",
           {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args", "--max-procs",
            "--max-chars", "--process-slot-var"}}}},
        {"nice", M::kExact, {}, {}, {}, {{{}, "n", {"--adjustment"}}}},
        {"timeout", M::kExact, {}, {}, {}, {{{}, "sk", {"--signal", "--kill-after"}, false, {}, 1}}},
        {"watch", M::kExact, {}, {}, {}, {{{}, "n", {"--interval"}}}},
        {"command", M::kExact, {}, {}, {}, {{}}},
        {"builtin", M::kExact, {}, {}, {}, {{}}},
        {"setsid", M::kExact, {}, {}, {}, {{}}},
        {"stdbuf", M::kExact, {}, {}, {}, {{{}, "ioe", {"--input", "--output", "--error"}}}},
        {"ionice", M::kExact, {}, {}, {}, {{{}, "cnp", {"--class", "--classdata", "--pid"}}}},
        {"ssh", M::kExact, {}, {}, {}, {{{}, "BbcDEeFIiJLlmOoPpQRSWw", {}, false, {}, 1}}},
        {"su",
         M::kExact,
         {},
         {},
         {},
         {{{}, "sgGw", {"--shell", "--group"}, false, "c", 0, Then::kAfterScript, false, "--command"}}},
        {"runuser",
         M::kExact,
         {},
         {},
         {},
         {{{},
           "gGsuw",
           {"--group", "--supp-group", "--shell", "--whitelist-environment", "--session-command", "--user"},
           false,
           "c",
           1,
           Then::kCommand,
           false,
           "--command",
           {"-u", "--user"}}}},
        {"chroot", M::kExact, {}, {}, {}, {{{}, {}, {"--groups", "--userspec"}, false, {}, 1}}},
        {"flock",
         M::kExact,
         {},
         {},
         {},
         {{{},
           "Ew",
           {"--conflict-exit-code", "--wait", "--timeout"},
           false,
           "c",
           1,
           Then::kCommand,
           false,
           "--command"}}},
        {"gosu", M::kExact, {}, {}, {}, {{{}, {}, {}, false, {}, 1}}},
        {"taskset", M::kExact, {}, {}, {}, {{{}, {}, {}, false, {}, 1}}},
        {"strace",
         M::kExact,
         {},
         {},
         {},
         {{{},
           "IbeOSUaosXPpEu",
           {"--abbrev",
            "--attach",
            "--columns",
            "--const-print-style",
            "--detach-on",
            "--env",
            "--fault",
            "--inject",
            "--interruptible",
            "--kvm",
            "--output",
            "--raw",
            "--read",
            "--signal",
            "--status",
            "--string-limit",
            "--summary-columns",
            "--summary-sort-by",
            "--summary-syscall-overhead",
            "--trace",
            "--trace-path",
            "--user",
            "--verbose",
            "--write"}}}},
        {"rlwrap",
         M::kExact,
         {},
         {},
         {},
         {{{},
           "bCDefgHlMOPqSstwz",
           {"--break-chars", "--command-name", "--history-no-dupes", "--extra-char-after-completion", "--file",
            "--forget-matching", "--history-filename", "--logfile", "--multi-line-ext", "--only-cook", "--pre-given",
            "--quote-characters", "--histsize", "--substitute-prompt", "--set-term-name", "--wait-before-prompt",
            "--filter"}}}},
        {"sh", M::kExact, {}, {}, {}, shell},
        {"bash", M::kExact, {}, {}, {}, shell},
        {"dash", M::kExact, {}, {}, {}, shell},
        {"zsh", M::kExact, {}, {}, {}, shell},
        {"ksh", M::kExact, {}, {}, {}, shell},
        {"ash", M::kExact, {}, {}, {}, shell},
    };
  }();
  static const bool fits = std::all_of(programs.begin(), programs.end(), [](const Program& p) {
    return p.rules.size() <= kMaxRules && p.launches.size() <= kMaxLaunches;
  });
  if (!fits) std::abort();
  return programs;
}

// The program a word names ("mysqldump", "MySQL.exe", "mariadb-dump",
// "docker"), or -1.
int ProgramNamed(std::string_view word) {
  if (word.size() > 4 && EqualLower(word.substr(word.size() - 4), ".exe")) word.remove_suffix(4);
  auto letters = [](std::string_view s) {
    Steps(s.size() + 1);
    return std::all_of(s.begin(), s.end(), [](char c) { return IsLower(Lower(c)); });
  };
  const std::vector<Program>& programs = Programs();
  // The programs by the first letter of their names.
  static const std::array<std::vector<uint8_t>, 128> by_letter = [&] {
    std::array<std::vector<uint8_t>, 128> index;
    for (size_t i = 0; i < programs.size(); ++i) {
      index[static_cast<uint8_t>(programs[i].name[0])].push_back(static_cast<uint8_t>(i));
    }
    return index;
  }();
  if (word.empty() || static_cast<uint8_t>(Lower(word[0])) >= by_letter.size()) return -1;
  for (const uint8_t i : by_letter[static_cast<uint8_t>(Lower(word[0]))]) {
    const Program& p = programs[i];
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

// Whether a program's option word ("-u", "-it", "--user", "--user=me")
// takes the next word for its value, with its short options that take one
// (`letters`) and its long ones (`longs`, or every long one but those when
// `longs_are_flags`); and whether it is a script option, a letter of
// `script_letters` or `script_long`, whose script is the next word or, glued
// ("--split-string=VALUE"), starts `script_at` bytes into it.
struct OptionWord {
  char letter = 0;  // the short option that takes a value
  bool value_next = false;
  bool script = false;
  size_t script_at = 0;
};

// True when the option word names one of `spellings` ("-u", "--user"):
// its short option that takes a value is `letter`.
bool NamesPositional(std::string_view word, char letter, const std::vector<std::string_view>& spellings) {
  const std::string_view name = word.starts_with("--") ? word.substr(0, word.find('=')) : std::string_view{};
  return std::any_of(spellings.begin(), spellings.end(), [&](std::string_view s) {
    return s.starts_with("--") ? s == name : name.empty() && letter != 0 && s.size() == 2 && s[1] == letter;
  });
}

OptionWord ReadOption(std::string_view word, std::string_view letters, const std::vector<std::string_view>& longs,
                      bool longs_are_flags, std::string_view script_letters, std::string_view script_long) {
  OptionWord o;
  Steps(word.size() + 1);
  if (word.starts_with("--")) {
    if (!script_long.empty() && word.starts_with(script_long)) {
      if (word.size() == script_long.size()) o.script = true;
      if (word.size() > script_long.size() && word[script_long.size()] == '=') o.script_at = script_long.size() + 1;
      if (o.script || o.script_at > 0) return o;
    }
    if (word.find('=') != npos) return o;
    const bool listed = std::find(longs.begin(), longs.end(), word) != longs.end();
    o.value_next = listed != longs_are_flags;
    return o;
  }
  for (size_t i = 1; i < word.size(); ++i) {
    if (script_letters.find(word[i]) != npos) o.script = true;
    if (letters.find(word[i]) != npos) {
      o.letter = word[i];
      o.value_next = i + 1 == word.size();  // else the value is glued to it
      return o;
    }
  }
  return o;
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
        value_end = WordEnd(v, end, at.open, escaped_name_);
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
    SetProgram(program, command_word_open_);
    if (program < 0) {
      // A Windows path whose folders hold blanks: its next word goes on with it.
      windows_path_ =
          windows_path ? slash != npos : word.size() > 2 && IsAlnum(word[0]) && word[1] == ':' && word[2] == '\\';
      command_start_ = windows_path_;
      return;
    }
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
    launch_ = -1;
    progress_ = {};
    launch_progress_ = {};
    value_next_ = script_next_ = options_ended_ = positional_done_ = false;
    positional_left_ = 0;
    basic_from_ = npos;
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
                                            launch->script_letters, launch->script_long)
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
    if (t_[p] == '-') {
      for (size_t r = 0; r < program.rules.size(); ++r) {
        if (progress_[r] != program.rules[r].after.size()) continue;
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
  std::array<size_t, kMaxRules> progress_{};
  bool positional_done_ = false;
  size_t connect_end_ = 0;    // the end of the last connect string read
  size_t basic_from_ = npos;  // where the words after poetry's http-basic user start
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
