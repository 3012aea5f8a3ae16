#include "internal/gateway/redaction.h"

#include <cstdlib>
#include <string_view>

namespace orvel::gateway {
namespace {

struct Row {
  std::string pattern;
  std::string_view replacement;
};

// Key lengths are open-ended ({16,} rather than {16}): a fixed count would
// replace the first part of a longer run and leave its tail in the clear.
// For the same reason a password in quotes is taken up to its closing quote,
// blanks included; any other value is the run up to the next white space.
// The rows of an assignment keep, with the name and separator, any further
// secret names that stand between them and the value ("PASSWORD= API_KEY:
// value"), so an empty assignment does not hide the next name and show its
// value.
std::vector<Row> Rows() {
  const std::string then_names = R"((?:\s+)" + std::string(kSecretNamePattern) + R"(\s*[:=])*)";
  return {
      {R"((?i)AKIA[0-9A-Z]{16,})", "[AWS_KEY_REDACTED]"},
      {R"(ghp_[A-Za-z0-9]{36,})", "[GITHUB_PAT_REDACTED]"},
      {R"(sk-[A-Za-z0-9]{48,})", "[OPENAI_KEY_REDACTED]"},
      {R"(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "[JWT_REDACTED]"},
      {R"((?i)(AWS_SECRET_ACCESS_KEY\s*[:=]\s*)[A-Za-z0-9/+=]{40,})", R"(\1[AWS_SECRET_REDACTED])"},
      {R"(sk_(?:live|test)_[0-9A-Za-z_]{24,})", "[STRIPE_KEY_REDACTED]"},
      {R"((?i)((?:DB_|ADMIN_|ROOT_|USER_|SERVICE_|API_|REDIS_|MYSQL_|POSTGRES_|SMTP_)?PASSWORD\s*[:=])" + then_names +
           R"(\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|\S+))",
       R"(\1[PASSWORD_REDACTED])"},
  };
}

}  // namespace

std::unique_ptr<const RE2> CompileBytePattern(std::string_view pattern) {
  RE2::Options options(RE2::Quiet);
  options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<const RE2>(pattern, options);
  if (!re->ok()) std::abort();
  return re;
}

const std::vector<RedactionRule>& RedactionRules() {
  static const std::vector<RedactionRule> rules = [] {
    std::vector<RedactionRule> out;
    for (const Row& row : Rows()) out.push_back({CompileBytePattern(row.pattern), std::string(row.replacement)});
    return out;
  }();
  return rules;
}

}  // namespace orvel::gateway
