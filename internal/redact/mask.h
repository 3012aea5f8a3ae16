// Hides the secrets a command line may carry ("--api-key sk-…",
// "GITHUB_TOKEN=…", passwords, cloud keys) before it is kept or shown: by
// the agent before it reports or publishes, by the daemon before it stores.
//
//   MaskCommandLine("aider --api-key sk-abc123") // "aider --api-key [REDACTED]"
#pragma once

#include <string>
#include <string_view>

namespace orvel::redact {

// The gateway's secret patterns first, then the command-line forms: a
// value after an option or a variable whose name ends in a key word (key,
// token, secret, password, passwd, credential(s), auth) becomes
// "[REDACTED]", and a bare "sk-" key "[KEY_REDACTED]". So do, by position,
// the password of a URL ("scheme://user:VALUE@host"), the word after
// "Bearer" or "Basic", and the password glued to "-p" after a MySQL or
// MariaDB client ("mysql -pVALUE"). An option or variable left without a
// value does not take the next secret's name for it ("--no-auth --token
// VALUE" hides VALUE). Works on bytes: text that is not UTF-8 is masked like
// any other. Linear in the text; masking masked text changes nothing.
std::string MaskCommandLine(std::string cmdline);

// A URL query ("a=1&token=VALUE") with the value of each parameter whose
// name marks a secret replaced by "[REDACTED]": the name, percent-decoded,
// read by the rule of the option names above (words joined by "_", "-" or
// "." of which the last is a key word: "token", "api_key", "X-Api-Key",
// "client_secret"). Works on bytes.
std::string MaskQuery(std::string_view query);

}  // namespace orvel::redact
