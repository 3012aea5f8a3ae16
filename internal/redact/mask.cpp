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
// A name of words joined by "_", "." or "-" whose last word marks a secret.
constexpr std::string_view kSecretWords =
    R"((?:[a-z0-9]+[_.-])*(?:api[_-]?key|apikey|key|token|secret|password|passwd|credentials?|auth))";

std::vector<Row> Rows() {
  const std::string option = "--?" + std::string(kSecretWords);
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes and "+" decoded; a broken escape is kept as it is.
std::string DecodeQueryPart(std::string_view part) {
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

bool IsSecretName(std::string_view name) {
  static const std::unique_ptr<const RE2> pattern = gateway::CompileBytePattern("(?i)" + std::string(kSecretWords));
  return RE2::FullMatch(DecodeQueryPart(name), *pattern);
}

}  // namespace

std::string MaskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      out += param;
    } else if (IsSecretName(param.substr(0, eq))) {
      out += param.substr(0, eq + 1);
      out += "[REDACTED]";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string MaskCommandLine(std::string cmdline) {
  for (const auto* table : {&gateway::RedactionRules(), &CommandLineRules()}) {
    for (const auto& rule : *table) {
      if (RE2::PartialMatch(cmdline, *rule.pattern)) RE2::GlobalReplace(&cmdline, *rule.pattern, rule.replacement);
    }
  }
  return cmdline;
}

}  // namespace orvel::redact
