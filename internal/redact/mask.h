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
// pwd, pass, pw, passphrase, pat, credential(s), auth, authorization,
// bearer, cookie, sig, signature, jwt, otp, keytool's storepass and
// keypass, openssl's passin and passout, sshpass's SSHPASS, redis's
// requirepass and masterauth), written in any common spelling:
// words joined by "_", "-" or ".", camel or Pascal case, upper case
// ("api_key", "X-Api-Key", "accessToken", "ClientSecret", "GITHUB_TOKEN",
// "PassWord", "SecretString"), and a name run together that ends in one of
// the longer key words or in "pass" ("dbpassword", "authtoken", "apikey",
// "dbpass"; not "bypass", "compass" and the like).
// A single letter is never such a name ("-k" and "-t" are other things to
// curl and docker), nor a word inside a path ("/srv/keys/api.key"). The
// name is found in any container, and its value hidden up to where it ends
// in that syntax:
//   - an option: "--name VALUE", "-name VALUE", "--name=VALUE"; a value
//     that begins with "-" is the next option, not a value;
//   - a variable: "NAME=VALUE", code's "name = 'VALUE'", and "-e NAME
//     VALUE" or "--env NAME VALUE";
//   - a JSON or YAML member: {"name": "VALUE"} (to the end of the string,
//     escapes honoured; an object or a list as a whole), "name: VALUE",
//     "name:" with the value on the lines below or as a block scalar
//     ("apiKey: |"), and a variable listed by name and value
//     ([{"name":"OPENAI_API_KEY","value":"VALUE"}]);
//   - a header: "Name: VALUE" (an authorization's known scheme stays:
//     "Authorization: token [REDACTED]"; a scheme not known goes with its
//     credentials; a cookie's pairs "a=1; b=VALUE" are one value);
//   - a query parameter: "?name=VALUE&…" (to the "&"), its name
//     percent-decoded and read inside brackets ("auth[token]", "token[]").
// Elsewhere a value is a word as a shell reads it: up to an unquoted blank,
// a quoted part with its blanks, and text glued after a closing quote
// ('TOKEN="abc"def' is one value), but not the closing brackets, commas
// and ";" that end the word and close nothing opened in it (code's
// 'connect(password="VALUE")' keeps ")"), nor, after "NAME=", the pairs
// that follow a comma ("password=VALUE,vers=3.0" keeps ",vers=3.0"). A
// NUL separates words as a blank does (a line with the NULs of
// /proc/<pid>/cmdline), and stays. A zero-width or no-break space between a
// name and its value separates them like a blank. A name left without a
// value does not take the next secret's name for its own ("--no-auth --token
// VALUE" hides VALUE). A ";" that ends a value's word before a blank ends
// the shell's command, not the value ("TOKEN=[REDACTED]; next"). A name
// right after a "\n" or "\t" escape in a string is read as one
// ("printf 'user=u\npassword=VALUE\n'"), its value ending at the next
// such escape. SQL given on the command line hides the password after
// "IDENTIFIED BY" (quoted, in a statement written in capitals, or ending
// the statement; also "IDENTIFIED WITH plugin BY") and the quoted one
// after the word "PASSWORD" ("ALTER USER app WITH PASSWORD 'VALUE'",
// "PASSWORD('VALUE')", "SET PASSWORD FOR user = 'VALUE'").
//
// Ordinary text stays readable. In running text a word after a name and a
// colon ("fix the token: field") or after "Bearer" or "Basic" ("Use bearer
// tokens") is hidden only when it looks like a credential (eight or more
// characters of a token's alphabet mixing digits and letters, or cases);
// the name of a password or a secret, and a header or a YAML member, take
// any value. A key's name given a file's path ("--ssh-key ~/.ssh/id_rsa",
// "--client-key=/etc/k8s/admin.key") and any secret's name given "true" or
// "false" ("add_bos_token=bool:false") keep it; a PEM block is hidden
// wherever it stands.
//
// Found by position too, whatever the name: the published token shapes
// (cloud keys; GitHub's ghp_, gho_, ghu_, ghs_, ghr_ and github_pat_;
// GitLab's glpat-; Slack's xox?- tokens and hooks.slack.com/services/
// paths; npm_, pypi-, Vault's hvs. and hvb., Hugging Face's hf_, Google's
// AIza, Stripe's, OpenAI's and Anthropic's "sk-…" keys; web tokens; PEM
// private key blocks), also as a URL's user; the password of a URL
// ("scheme://user:VALUE@host"), which may hold "#", "?", "/" and "'" and
// ends at the last "@" of the authority (the user may be an e-mail); a
// user without a password that looks like a credential, 20 characters or
// more ("https://TOKEN@github.com/"; not "git@"); the
// credentials after "Bearer" or "Basic" that look like credentials; and
// what well-known programs take in options or words of their own, decided
// by the program: the password glued to MySQL's "-p", "-p" of the
// registry and cluster clients' logins (docker, podman, nerdctl, buildah,
// skopeo, oras, oc and cf login, helm registry login, crane auth login),
// sshpass, mongo, twine, az login and dotnet nuget, redis-cli "-a", sqlcmd
// "-P", ldap tools' "-w", zip's "-P", 7z's "-p", openssl enc "-k"/"-K",
// doctl auth init "-t", az acr login "-p", ipmitool's "-P", FreeRDP's
// "/p:" and "/password:" (a short option that takes a value also last in
// a cluster of flags: "curl -sfu user:VALUE", "zip -rP VALUE"); the
// password of htpasswd's batch mode (its last word), of rabbitmqctl's
// add_user and change_password, and pulumi config set's value of a
// secret's name or after "--secret"; the password of curl's "-u user:VALUE" (and
// "--user", "--proxy-user", "-U"), httpie's "-a", smbclient's
// "-U user%VALUE", sqlplus's "user/VALUE@db"; curl's cookie "-b a=VALUE";
// the value after a secret's name in "aws configure set", "npm/yarn/pnpm
// config set", redis-cli's "CONFIG SET" (any case), poetry's
// "pypi-token.NAME VALUE" and "http-basic.NAME USER VALUE" (the user may be
// quoted and hold blanks: the password is the command's last word); the
// token of "cargo login" and "vault login"; az keyvault's "--value"; lftp's
// "-u user,VALUE". A program is named only by the word that starts a
// command: a line's or a list of arguments' first, the first after ";",
// "&", "|", "(", "$(", "`" or a line's end, after a shell's keyword ("if",
// "then", "do", ...) and after variables given to the command ("PGPASSWORD=…
// psql"), the first of the string after "sh -c" (and bash's, su's "-c" or
// "--command", env's "-S" or "--split-string", the string also glued after
// "="), and the command that a program runs after its own options, their
// values and its positional words (sudo, doas, env, exec, nohup, time,
// xargs, sshpass, nice, timeout, watch, stdbuf, ionice, setsid, command;
// ssh after its host; a shell's script file; docker, podman and nerdctl
// exec and run, also as "container exec" and "container run", and
// compose's after its own options ("-f FILE", "-p NAME"), after the
// container or image; kubectl and oc exec and run after "--"), or that it
// is given as an option's value (docker run's "--entrypoint" and
// "--health-cmd", find's "-exec", rsync's "-e", script's "-c", sg's "-c", a
// value "NAME=…" whose name ends in "command" or "cmd":
// "-o ProxyCommand=…"); its name is the last part of a path
// ("/usr/bin/mysql", "MySQL.exe"). An option's value, a user, a host or any
// other word of a program in that table names none ("docker login -u AWS -p
// VALUE", "mysql -u docker -pVALUE", "redis-cli -h aws -a VALUE"). The words
// of a program not in it (an interpreter, a launcher, any other) are read
// for one that is, each word that ends a shell word and stands after a
// blank, a "/" or a quote naming it, and from there its rules hold: an
// interpreter's script is named by its file's base name ("python3
// /usr/local/bin/twine", "node /x/npm", "python3 -m twine"), as is a
// launcher's command ("nsenter -t 1 -n mysql"); the first word of a quoted
// part after a program named so names one again ("vagrant ssh -c
// \"mysql …\""). A program's rules hold up to the
// next command (inside "(", "$(" or "`" the command around goes on unless
// the first word there names a program; a line's end inside a quoted part of
// a command's words, or in an argument that is no script, ends none); a rule
// for a subcommand holds once its words have come as the program's first
// words that are neither options nor their values. A name whose last word is
// "creds" ("--creds", "--src-creds") is given "user:VALUE": what follows its
// first colon is hidden. The pairs of a connection string after a ";"
// ("Server=db;Password=VALUE;Encrypt=true", also in a URL's authority:
// "jdbc:sqlserver://db:1433;password=VALUE;encrypt=true") end at the next
// ";".
//
// Works on bytes: text that is not UTF-8 is masked like any other. Masking
// masked text changes nothing.
//
// Time and look-ahead. Masking reads the text in three scans, each from
// left to right: key blocks, then names and what programs take, then
// token shapes. Each takes a bounded number of steps per byte, whatever
// the text (a step: a byte read by a scan or by a look ahead, or a look
// ahead begun; builds for tests count them, MaskingSteps): a word of the
// rule's vocabulary repeated takes fewer than 20 per byte, and no text more
// than 64 (the fuzz target holds every input to that). No scan reads a
// part of the text again for each position inside it (a word, a run of a
// token's characters, a webhook's path, a URL's authority, the lines of a
// YAML value, a quoted part): every look ahead either ends at the next
// word or is remembered for the positions after it. So masking takes time
// linear in the text. A look ahead that decides whether a byte is hidden,
// and what stands in its place, reads at most kScanReach (4 KiB) bytes past
// that byte in the scan of names, 96 in the scan of key blocks and 1 KiB in
// that of token shapes (a web token's two parts of 512 bytes each);
// kMaxLookAhead holds them together, with room for values hidden before a
// cut to shrink. Where a bound is met before the answer, the answer is the
// one that hides (a run of a token's characters longer than the bound is a
// credential; a word longer than it is a value, not an option); only blank
// lines of more than kScanReach bytes inside a YAML value end it there. A
// few look-aheads run on unbounded, each byte read once for them, since
// what they find would change in length once masked and a second reading
// must decide the same: a URL's "@" and its authority's end, the quotes of
// a word read as "user:password" or "user/password@db", and the blanks
// after an authorization's scheme, a cookie's pair or a block scalar's
// indicator; a caller that keeps only the start of a text keeps nothing
// after where such a look-ahead starts when it runs past what was read. Any
// other look ahead that runs on unbounded only finds where a value that is
// hidden whatever follows ends: the end of a quoted part, of a key block,
// of a value's word or line. That is what lets a caller that keeps only the
// start of a long text mask only that start (MaskCommandLinePrefix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::redact {

// What stands in for a hidden value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// How far past a byte masking reads to decide its fate (see above).
inline constexpr size_t kMaxLookAhead = 8 * 1024;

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

// For a caller that keeps at most `keep` bytes of a masked command line:
// the start of MaskCommandLine(cmdline), at most `keep` bytes long and cut
// between two characters, found from the first keep + kMaxLookAhead bytes
// of `cmdline` alone; the rest is not read. The answer is always a start of
// what masking the whole line gives, so a cut never leaves a part of a
// secret that the whole line would have hidden. It is shorter than `keep`
// (and than the whole line's masking) only where a value hidden near its
// end runs on past what was read: then what follows the value is unknown
// and left out, and at most kMaxLookAhead bytes before it with it.
std::string MaskCommandLinePrefix(std::string_view cmdline, size_t keep);

// The same for a process's arguments: MaskArguments(args) joined by blanks
// takes at most `keep` bytes; the last argument returned may be cut, and
// the arguments after it are left out. Only the first keep +
// kMaxLookAhead bytes of the arguments (joined by one byte) are read.
std::vector<std::string> MaskArgumentsPrefix(std::vector<std::string> args, size_t keep);

// A URL query ("a=1&token=VALUE") with the value of each parameter whose
// name, percent-decoded and read inside brackets ("auth[token]"), marks a
// secret, or a session ("session", "sessionid", "JSESSIONID"), replaced by
// "[REDACTED]". Works on bytes.
std::string MaskQuery(std::string_view query);

// For tests and the fuzz target: the rule above with the scan of names
// bounding its look-aheads at `reach` bytes (the token shapes' at an
// eighth of it) instead of kScanReach, so that short texts meet the
// bounds too (32 bytes or more: "[REDACTED]" then stays well within it). `keep` as above, npos for the whole text. With
// kScanReach they are the functions above.
inline constexpr size_t kScanReach = 4096;
std::vector<std::string> MaskArgumentsWithReach(std::vector<std::string> args, size_t keep, size_t reach);
std::string MaskCommandLineWithReach(std::string_view cmdline, size_t keep, size_t reach);

#ifdef ORVEL_REDACT_COUNT_STEPS
// Builds for tests count the steps masking takes on each thread: a byte
// read by any scan or look ahead, and each look ahead begun. A test shows
// with them that the work grows as the text does, without timing it.
uint64_t MaskingSteps();
#endif

}  // namespace orvel::redact
