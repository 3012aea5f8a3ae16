#include "internal/gateway/redaction.h"

#include <gtest/gtest.h>

namespace orvel::gateway {
namespace {

std::string Apply(const RedactionRule& rule, std::string text) {
  RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
  return text;
}

TEST(RedactionRulesTest, EachRowHidesItsSecretAndLeavesOtherTextAlone) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_Abc";
  struct Case {
    std::string text;
    std::string want;  // == text for a negative sample
  };
  // One row of samples per table row, in the table's order.
  const std::vector<std::vector<Case>> rows = {
      {
          {"key=AKIAIOSFODNN7EXAMPLE end", "key=[AWS_KEY_REDACTED] end"},
          {"akiaiosfodnn7example", "[AWS_KEY_REDACTED]"},
          {"AKIAIOSFODNN7EXAMPLEEXTRA", "[AWS_KEY_REDACTED]"},  // no tail left visible
          {"AKIA-IOSFODNN7EXAMPLE", "AKIA-IOSFODNN7EXAMPLE"},
          {"AKIASHORT", "AKIASHORT"},
      },
      {
          {"token ghp_" + std::string(36, 'a'), "token [GITHUB_PAT_REDACTED]"},
          {"ghp_" + std::string(40, 'Z'), "[GITHUB_PAT_REDACTED]"},
          {"GHP_" + std::string(36, 'a'), "GHP_" + std::string(36, 'a')},
          {"ghp_" + std::string(35, 'a'), "ghp_" + std::string(35, 'a')},
      },
      {
          {"sk-" + std::string(48, '1') + " next", "[OPENAI_KEY_REDACTED] next"},
          {"sk-" + std::string(47, '1'), "sk-" + std::string(47, '1')},
      },
      {
          {"Authorization: Bearer " + jwt, "Authorization: Bearer [JWT_REDACTED]"},
          {"eyJ.eyJ.x", "eyJ.eyJ.x"},
          {"eyJa.eyJb", "eyJa.eyJb"},
      },
      {
          {"AWS_SECRET_ACCESS_KEY = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
           "AWS_SECRET_ACCESS_KEY = [AWS_SECRET_REDACTED]"},
          {"aws_secret_access_key:\twJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY+more",
           "aws_secret_access_key:\t[AWS_SECRET_REDACTED]"},
          {"AWS_SECRET_ACCESS_KEY=short", "AWS_SECRET_ACCESS_KEY=short"},
      },
      {
          {"sk_live_" + std::string(24, 'x'), "[STRIPE_KEY_REDACTED]"},
          {"pay with sk_test_" + std::string(30, '_') + ".", "pay with [STRIPE_KEY_REDACTED]."},
          {"sk_prod_" + std::string(30, 'x'), "sk_prod_" + std::string(30, 'x')},
          {"sk_live_" + std::string(23, 'x'), "sk_live_" + std::string(23, 'x')},
      },
      {
          {"DB_PASSWORD=hunter2 next", "DB_PASSWORD=[PASSWORD_REDACTED] next"},
          {"password:\n  s3cr3t!", "password:\n  [PASSWORD_REDACTED]"},
          {"MY_PASSWORD=x", "MY_PASSWORD=[PASSWORD_REDACTED]"},  // the match begins at PASSWORD
          {"redis_password = abc", "redis_password = [PASSWORD_REDACTED]"},
          {"password is hunter2", "password is hunter2"},
          // A quoted value is hidden up to its closing quote, blanks included.
          {R"(SMTP_PASSWORD="correct horse" port=25)", "SMTP_PASSWORD=[PASSWORD_REDACTED] port=25"},
          {"root_password: 'a b c'", "root_password: [PASSWORD_REDACTED]"},
          {R"(PASSWORD="unclosed value)", "PASSWORD=[PASSWORD_REDACTED] value"},
          // An empty assignment does not take the next secret's name for
          // its value.
          {"DB_PASSWORD= API_KEY: value next", "DB_PASSWORD= API_KEY: [PASSWORD_REDACTED] next"},
          {"password:\n  token:\n  s3cr3t!", "password:\n  token:\n  [PASSWORD_REDACTED]"},
          {"PASSWORD= value", "PASSWORD= [PASSWORD_REDACTED]"},
          // Bytes, not characters: a value holding or starting with a byte
          // that is not UTF-8 is hidden whole.
          {"PASSWORD=caf\xe9-secret next", "PASSWORD=[PASSWORD_REDACTED] next"},
          {"PASSWORD=\xe9-secret", "PASSWORD=[PASSWORD_REDACTED]"},
          {"PASSWORD='caf\xe9 s' next", "PASSWORD=[PASSWORD_REDACTED] next"},
      },
  };
  const auto& rules = RedactionRules();
  ASSERT_EQ(rules.size(), rows.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    for (const Case& c : rows[i]) {
      SCOPED_TRACE("row " + std::to_string(i + 1) + ": " + c.text);
      EXPECT_EQ(Apply(rules[i], c.text), c.want);
    }
  }
}

TEST(RedactionRulesTest, TheWholeTableLeavesNoSecretBehind) {
  std::string text = "AKIAIOSFODNN7EXAMPLE ghp_" + std::string(36, 'b') + " sk-" + std::string(50, 'c') +
                     " API_PASSWORD=p@ss AWS_SECRET_ACCESS_KEY=" + std::string(40, 'd');
  for (const auto& rule : RedactionRules()) RE2::GlobalReplace(&text, *rule.pattern, rule.replacement);
  EXPECT_EQ(text,
            "[AWS_KEY_REDACTED] [GITHUB_PAT_REDACTED] [OPENAI_KEY_REDACTED] API_PASSWORD=[PASSWORD_REDACTED] "
            "AWS_SECRET_ACCESS_KEY=[AWS_SECRET_REDACTED]");
}

}  // namespace
}  // namespace orvel::gateway
