#include "internal/redact/programs.h"

#include <algorithm>
#include <cstdlib>

#include "internal/redact/steps.h"

namespace orvel::redact {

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
    // FreeRDP's clients: "/p:VALUE", "/password:VALUE", and the older "-p VALUE".
    const std::vector<ProgramRule> freerdp = {{{},
                                               {{"/p:", Takes::kGlued, Part::kWhole},
                                                {"/password:", Takes::kGlued, Part::kWhole},
                                                {"-p", Takes::kApart, Part::kWhole}}}};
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
    // A run's entrypoint and health check are commands of their own.
    const Launch run = {{"run"}, "acehlmpuvw", run_flags, true, {}, 1, Then::kCommand, false,
                        {"--entrypoint", "--health-cmd"}};
    const Launch compose_exec = {{"exec"}, "euw", {"--env", "--user", "--workdir", "--index"}, false, {}, 1};
    const Launch compose_run = {{"run"}, "elpuvw", run_flags, true, {}, 1, Then::kCommand, false, {"--entrypoint"}};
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
    // Shells: the word after "-c" is a command line; without it the first
    // word is the script's file, named as a command.
    const std::vector<Launch> shell = {{{}, "oO", {"--rcfile", "--init-file"}, false, "c"}};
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
          {{"keyvault", "secret", "set"}, {{"--value", Takes::kBoth, Part::kWhole}}},
          {{"acr", "login"}, {{"-p", Takes::kBoth, Part::kWhole}}}},
         {},
         {"--subscription", "--output", "--query"}},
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
            {"-b", Takes::kBoth, Part::kCookie}}}},
         // Its short options that take a value: one of them before "u" in a
         // cluster takes the rest as its value ("-ou" writes to "u").
         "AbcCdDeEFHKmoPQrtTwxXyYz"},
        {"http", M::kExact, {{{}, {{"-a", Takes::kBoth, Part::kAfterColon}}}}},
        {"httpie", M::kExact, {{{}, {{"-a", Takes::kBoth, Part::kAfterColon}}}}},  // "python3 -m httpie"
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
        {"htpasswd", M::kExact, {{{}, {}, Positional::kLastWord, "-b"}}, "C"},
        {"rabbitmqctl",
         M::kExact,
         {{{"add_user"}, {}, Positional::kSecondWord}, {{"change_password"}, {}, Positional::kSecondWord}},
         "nt",
         {"--node", "--timeout"}},
        {"xfreerdp", M::kExact, freerdp},
        {"xfreerdp3", M::kExact, freerdp},
        {"wlfreerdp", M::kExact, freerdp},
        {"sdl-freerdp", M::kExact, freerdp},
        {"ipmitool", M::kExact, {{{}, {{"-P", Takes::kBoth, Part::kWhole}}}}, "IHUpLtbBTmRNfkKyCcOe"},
        {"pulumi",
         M::kExact,
         {{{"config", "set"}, {}, Positional::kKeyValue, "--secret"}},
         "Cs",
         {"--cwd", "--stack", "--config-file"}},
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
         {{{}, "uC", {"--unset", "--chdir"}, false, "S", 0, Then::kCommand, true, {"--split-string"}}}},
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
         {{{}, "sgGw", {"--shell", "--group"}, false, "c", 0, Then::kAfterScript, false, {"--command"}}}},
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
           {"--command"},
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
           {"--command"}}}},
        {"gosu", M::kExact, {}, {}, {}, {{{}, {}, {}, false, {}, 1}}},
        {"sg", M::kExact, {}, {}, {}, {{{}, {}, {}, false, "c", 1}}},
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
        // Programs that run a command given as an option's value only: find's
        // -exec and the like, rsync's remote shell, script's command.
        {"find", M::kExact, {}, {}, {}, {{{}, {}, {}, false, {}, 0, Then::kAfterScript, false,
                                          {"-exec", "-execdir", "-ok", "-okdir"}}}},
        {"rsync", M::kExact, {}, {}, {}, {{{}, {}, {}, false, "e", 0, Then::kAfterScript, false, {"--rsh"}}}},
        {"script",
         M::kExact,
         {},
         {},
         {},
         {{{}, "EIOBT", {"--echo", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format"}, false,
           "c", 0, Then::kAfterScript, false, {"--command"}}}},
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

// True when the option word names one of `spellings` ("-u", "--user"):
// its short option that takes a value is `letter`.
bool NamesPositional(std::string_view word, char letter, const std::vector<std::string_view>& spellings) {
  const std::string_view name = word.starts_with("--") ? word.substr(0, word.find('=')) : std::string_view{};
  return std::any_of(spellings.begin(), spellings.end(), [&](std::string_view s) {
    return s.starts_with("--") ? s == name : name.empty() && letter != 0 && s.size() == 2 && s[1] == letter;
  });
}

OptionWord ReadOption(std::string_view word, std::string_view letters, const std::vector<std::string_view>& longs,
                      bool longs_are_flags, std::string_view script_letters,
                      const std::vector<std::string_view>& script_longs) {
  OptionWord o;
  Steps(word.size() + 1);
  for (const std::string_view script_long : script_longs) {
    Steps(1);
    if (!word.starts_with(script_long)) continue;
    if (word.size() == script_long.size()) o.script = true;
    if (word.size() > script_long.size() && word[script_long.size()] == '=') o.script_at = script_long.size() + 1;
    if (o.script || o.script_at > 0) return o;
  }
  if (word.starts_with("--")) {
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

}  // namespace orvel::redact
