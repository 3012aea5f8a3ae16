#include "internal/base/redact.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(RedactTest, RedactURLHidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"redis://user:secret@host:6379/0", "redis://user:xxxxx@host:6379/0"},
      {"redis://:secret@host", "redis://:xxxxx@host"},
      {"postgres://u:p%40ss@[::1]:5432/db?sslmode=disable", "postgres://u:xxxxx@[::1]:5432/db?sslmode=disable"},
      {"redis://user@host:6379", "redis://user@host:6379"},
      {"redis://host:6379/0", "redis://host:6379/0"},
      {"postgres://host:5432/db?application_name=a@b", "postgres://host:5432/db?application_name=a@b"},
      {"not a url", "not a url"},
      {"", ""},
      // Malformed: the password's own '@' or '/' must not let any part of it through.
      {"redis://u:p@ss@host:1", "redis://u:xxxxx@host:1"},
      {"redis://u:pa/ss?w#rd@host:1/2", "redis://u:xxxxx@host:1/2"},
      {"postgres://u:se:cr/et@h/db", "postgres://u:xxxxx@h/db"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactTest, PasswordsAreFoundByPosition) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgres://h/db?sslmode=disable&password=Zq7W&user=u", "postgres://h/db?sslmode=disable&password=xxxxx&user=u"},
      {"postgres://u:Zq7W@h/db?PASSWORD=Zq7W#frag", "postgres://u:xxxxx@h/db?PASSWORD=xxxxx#frag"},
      {"host=h password=50%off user=u", "host=h password=xxxxx user=u"},
      {"host=h  Password = 'Zq 7\\'W' user=u", "host=h  Password = 'xxxxx' user=u"},
      {"password=Zq7W", "password=xxxxx"},
      {"host=h password= user=u", "host=h password= xxxxx"},  // blanks after "=" are skipped
      {"passwordx=1 mypassword=2", "passwordx=1 mypassword=2"},
      // A one-letter password leaves every other "a" alone.
      {"postgres://a:a@database/a?application_name=a", "postgres://a:xxxxx@database/a?application_name=a"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactTest, QuotedEchoIsHidden) {
  EXPECT_EQ(HideQuotedEcho(R"(missing "=" after "secret" in connection info string)"),
            R"(missing "xxxxx" after "xxxxx" in connection info string)");
  EXPECT_EQ(HideQuotedEcho(R"(a "b\"c" d)"), R"(a "xxxxx" d)");
  EXPECT_EQ(HideQuotedEcho("unterminated \"quote"), "unterminated \"quote");
  const std::string url = "postgres://u:s3cr/et@h:5432/db";
  EXPECT_EQ(HideQuotedEcho(R"(parse "postgres://u:s3cr/et@h:5432/db": invalid port ":s3cr" after host)", url),
            R"(parse "postgres://u:xxxxx@h:5432/db": invalid port "xxxxx" after host)");
  EXPECT_EQ(HideQuotedSecrets(R"(failed for user "a": "pw" at "a")", {"pw", ""}),
            R"(failed for user "a": "xxxxx" at "a")");
}

}  // namespace
}  // namespace orvel::base
