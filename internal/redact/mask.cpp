#include "internal/redact/mask.h"

#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/gateway/redaction.h"

namespace orvel::redact {
namespace {

struct Row {
  std::string pattern;
  std::string_view replacement;
};

// The name must end in the key word, so "--max-tokens 100" stays. A value
// is the run up to the next blank (quotes are gone once the arguments are
// joined), or a quoted text that a shell line kept. An option that takes no
// value ("--no-auth") does not take the next secret option for its value:
// the names between the first and the value are kept ("--no-auth --token
// VALUE" hides VALUE).
std::vector<Row> Rows() {
  const std::string option =
      R"(--?(?:[a-z0-9]+[_.-])*(?:api[_-]?key|apikey|key|token|secret|password|passwd|credentials?|auth))";
  const std::string name(gateway::kSecretNamePattern);
  return {
      // --api-key VALUE, --auth-token=VALUE, -password VALUE
      {R"((?i)((?:^|\s))" + option + R"((?:\s+)" + option + R"()*(?:=|\s+)))" + R"(("[^"]*"|'[^']*'|\S+))",
       R"(\1[REDACTED])"},
      // OPENAI_API_KEY=VALUE, token: VALUE
      {R"((?i)(\b)" + name + R"(\s*[:=](?:\s+)" + name + R"(\s*[:=])*\s*))" + R"(("[^"]*"|'[^']*'|[^\s"']+))",
       R"(\1[REDACTED])"},
      // Provider keys of any length ("sk-ant-…", "sk-proj-…").
      {R"(\bsk-[A-Za-z0-9_-]{16,})", "[KEY_REDACTED]"},
      // By position, whatever the option's name: the password of a URL's
      // user information ("postgres://admin:VALUE@db"), up to the last '@'
      // before the host ends...
      {R"(([A-Za-z][A-Za-z0-9+.-]*://[^\s/?#@:]*:)[^\s/?#]+@)", R"(\1[REDACTED]@)"},
      // ...the credentials after an authorization scheme ("Bearer VALUE")...
      {R"((?i)(\b(?:bearer|basic)\s+)[^\s"']+)", R"(\1[REDACTED])"},
      // ...and the password glued to "-p" in the arguments of a MySQL or
      // MariaDB client ("mysql -uroot -pVALUE"), up to the end of its command
      // ("&&", "|", ";"). "-p" alone asks for the password, "-P" is the port,
      // and "-pVALUE" of any other program is left alone.
      {R"(((?:^|[\s/\\])(?i:mysql[a-z]*|mariadb(?:-[a-z]+)?)(?i:\.exe)?(?:\s+[^\s;&|]+)*?\s+-p))"
       R"(("[^"]*"|'[^']*'|[^\s"']+))",
       R"(\1[REDACTED])"},
  };
}

const std::vector<gateway::RedactionRule>& CommandLineRules() {
  static const std::vector<gateway::RedactionRule> rules = [] {
    std::vector<gateway::RedactionRule> out;
    for (const Row& row : Rows()) {
      out.push_back({gateway::CompileBytePattern(row.pattern), std::string(row.replacement)});
    }
    return out;
  }();
  return rules;
}

}  // namespace

std::string MaskCommandLine(std::string cmdline) {
  for (const auto* table : {&gateway::RedactionRules(), &CommandLineRules()}) {
    for (const auto& rule : *table) {
      if (RE2::PartialMatch(cmdline, *rule.pattern)) RE2::GlobalReplace(&cmdline, *rule.pattern, rule.replacement);
    }
  }
  return cmdline;
}

}  // namespace orvel::redact
