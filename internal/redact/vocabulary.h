// The name rule's vocabulary (mask.h): which names mark a secret, in
// which spelling, and which values given to them are no secret; the schemes
// an authorization keeps; what a credential looks like in running text.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::redact {

// The schemes an authorization's value starts with; they stay visible.
inline constexpr std::array<std::string_view, 7> kSchemes = {"basic", "bearer", "digest", "negotiate", "ntlm", "token", "bot"};

// Longer than any of them: a word read as a scheme is read no further.
inline constexpr size_t kMaxSchemeBytes = 16;

// The last word of a name, as it is written: after its last "_", "-" or
// ".", and there the last word of camel or Pascal case ("accessToken" and
// "APIKey" end in "Token" and "Key"; a run of capitals is one word). Read
// without regard to case.
std::string_view LastWord(std::string_view name);

// A name that marks a secret: its last word a key word, or a name run
// together that ends in a longer one ("dbpassword"), or a secret's string.
bool IsSecretName(std::string_view name);

// A name whose value is a password or a secret, never anything else.
bool IsPasswordName(std::string_view name);

// A name given "user:password" ("--creds", "--src-creds"), of which the
// part after the first colon is secret.
bool IsCredsName(std::string_view name);

// A query parameter's name, percent-decoded, that marks a secret: a
// secret's name, or a session's ("session", "sessionid", "JSESSIONID"),
// which in a URL is a credential of its own.
bool IsQuerySecretName(std::string_view decoded);

// The name of an authorization ("Authorization", "--auth"), whose value
// may start with a scheme.
bool IsAuthorizationName(std::string_view name);

// An option that turns something off ("--no-password", "--skip-auth"):
// a switch, never followed by a value.
bool IsSwitchName(std::string_view name);

// A value that is a setting, not a secret: "true" or "false", also typed
// as "bool:false" ("--override-kv tokenizer.add_bos_token=bool:false").
bool IsBooleanValue(std::string_view v);

// A file's path, as a key or certificate option is given ("~/.ssh/id_rsa",
// "/etc/k8s/admin.key", "client.key").
bool IsKeyFilePath(std::string_view v);

// Percent escapes and "+" decoded; a broken escape is kept as it is.
std::string DecodedQueryPart(std::string_view part);

// The name of an option whose value is a command line ("ProxyCommand",
// "core.sshCommand", "health-cmd"): its last word is "command" or "cmd".
bool IsCommandName(std::string_view name);

// A credential's length and character mix (eight or more characters of a
// token's alphabet, mixing digits and letters, or cases); a run longer than
// `reach`, read no further, is one.
bool LooksLikeCredential(std::string_view v, size_t reach);

}  // namespace orvel::redact
