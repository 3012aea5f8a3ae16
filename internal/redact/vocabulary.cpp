#include "internal/redact/vocabulary.h"

#include <algorithm>

#include "internal/redact/chars.h"
#include "internal/redact/steps.h"

namespace orvel::redact {
namespace {

// The last words that mark a secret.
constexpr std::array<std::string_view, 29> kKeyWords = {
    "key",       "token",      "secret",      "password", "passwd",        "pwd",     "passphrase",
    "pat",       "credential", "credentials", "auth",     "authorization", "cookie",  "sig",
    "signature", "apikey",     "pass",        "pw",       "jwt",           "otp",     "bearer",
    "passin",    "passout",    "storepass",   "keypass",  "creds",         "sshpass", "requirepass",
    "masterauth"};

// Endings that mark a name whose words are run together ("dbpassword",
// "authtoken", "openaiapikey", "srcstorepass"): long enough that no
// ordinary word ends in them, as "monkey" ends in "key" and "bypass" in
// "pass".
constexpr std::array<std::string_view, 14> kKeyEndings = {
    "token",  "secret",    "password",  "passwd",     "passphrase", "credential", "credentials",
    "apikey", "accesskey", "secretkey", "privatekey", "storepass",  "keypass",    "pass"};

// Ordinary words that end in "pass": no password's name ("--bypass",
// "--compass", x264's "--multipass").
constexpr std::array<std::string_view, 15> kPassWords = {
    "bypass",    "compass", "encompass", "overpass",  "underpass",  "trespass",  "surpass",  "impass",
    "multipass", "onepass", "twopass",   "firstpass", "secondpass", "singlepass", "dualpass"};

// The last words of a name given a password or a secret: its value is
// hidden wherever it is written, also in running text ("password: x").
constexpr std::array<std::string_view, 11> kPasswordWords = {
    "password", "passwd", "pwd", "pass", "passphrase", "pw", "secret", "passin", "passout", "storepass", "keypass"};

// The part of a name after its last "_", "-" or ".".
std::string_view LastChunk(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && name[i - 1] != '_' && name[i - 1] != '-' && name[i - 1] != '.') --i;
  Steps(name.size() - i + 1);
  return name.substr(i);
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
         (word.size() > 5 && !OneOf(kPassWords, word) &&
          std::any_of(kKeyEndings.begin(), kKeyEndings.end(),
                      [&](std::string_view e) { return word.size() > e.size() && EndsLower(word, e); }));
}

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

}  // namespace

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
  return OneOf(kPasswordWords, word) ||
         (!OneOf(kPassWords, word) && std::any_of(kKeyEndings.begin(), kKeyEndings.end(), [&](std::string_view e) {
           return OneOf(kPasswordWords, e) && word.size() > e.size() && EndsLower(word, e);
         }));
}

// A name given "user:password" ("--creds", "--src-creds"), of which the
// part after the first colon is secret.
bool IsCredsName(std::string_view name) { return EqualLower(LastWord(name), "creds"); }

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

bool IsCommandName(std::string_view name) {
  const std::string_view word = LastWord(name);
  return EqualLower(word, "command") || EqualLower(word, "cmd");
}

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

}  // namespace orvel::redact
