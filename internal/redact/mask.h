// Hides the secrets a command line may carry ("--api-key sk-…",
// "GITHUB_TOKEN=…", passwords, cloud keys) before it is kept or shown: by
// the agent before it reports or publishes, by the daemon before it stores,
// by the access log for the queries it writes down.
//
//   MaskArguments({"aider", "--api-key", "a b"})   // {"aider", "--api-key", "[REDACTED]"}
//   MaskCommandLine("aider --api-key sk-abc123")   // "aider --api-key [REDACTED]"
//   MaskQuery("limit=5&accessToken=abc")           // "limit=5&accessToken=[REDACTED]"
//
// One rule for every end. A value is a secret by the name it is given: a
// name whose last word is a key word (key, token, secret, password, passwd,
// pwd, passphrase, pat, credential(s), auth, authorization, cookie, sig,
// signature), written in any common spelling: words joined by "_", "-" or
// ".", camel or Pascal case, upper case ("api_key", "X-Api-Key",
// "accessToken", "ClientSecret", "GITHUB_TOKEN"), and a name run together
// that ends in one of the longer key words ("dbpassword", "authtoken",
// "apikey"). A single letter is never such a name ("-k" and "-t" are other
// things to curl and docker). The name is found in any container, and its
// value hidden up to where it ends in that syntax:
//   - an option: "--name VALUE", "-name VALUE", "--name=VALUE";
//   - a variable: "NAME=VALUE", and "-e NAME VALUE" or "--env NAME VALUE";
//   - a JSON or YAML member: {"name": "VALUE"} (to the end of the string,
//     escapes honoured; an object or a list as a whole), "name: VALUE";
//   - a header: "Name: VALUE" (an authorization's scheme stays:
//     "Authorization: token [REDACTED]");
//   - a query parameter: "?name=VALUE&…" (to the "&").
// Elsewhere a value is a word as a shell reads it: up to an unquoted blank,
// a quoted part with its blanks, and text glued after a closing quote
// ('TOKEN="abc"def' is one value). A zero-width or no-break space between a
// name and its value separates them like a blank. A name left without a
// value does not take the next secret's name for its own ("--no-auth --token
// VALUE" hides VALUE).
//
// Found by position too, whatever the name: the known token shapes (cloud,
// GitHub, OpenAI, Stripe keys, web tokens, "sk-…" keys, a PEM private key
// block), the password of a URL ("scheme://user:VALUE@host"), the
// credentials after "Bearer" or "Basic", and the password glued to "-p"
// after a MySQL or MariaDB client ("mysql -pVALUE", up to the end of the
// client's command at ";", "&" or "|").
//
// Works on bytes: text that is not UTF-8 is masked like any other. Linear in
// the text; masking masked text changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::redact {

// What stands in for a hidden value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// A process's arguments as the system keeps them apart (the NUL-separated
// fields of /proc/<pid>/cmdline), each masked. An argument is a unit: a
// value that starts an argument ("--api-key" then "a b") or follows a name
// that starts it ("--api-key=a b", "NAME=a b", "Authorization: token a b")
// is hidden to the argument's end (to the line's end for "Name: VALUE");
// no value runs into the next argument. Returns as many arguments as given.
std::vector<std::string> MaskArguments(std::vector<std::string> args);

// A command line whose argument boundaries are gone (arguments joined by
// blanks, as a report carries them) or a line as typed in a shell: values
// end where a shell word ends.
std::string MaskCommandLine(std::string cmdline);

// A URL query ("a=1&token=VALUE") with the value of each parameter whose
// name, percent-decoded, marks a secret replaced by "[REDACTED]". Works on
// bytes.
std::string MaskQuery(std::string_view query);

}  // namespace orvel::redact
