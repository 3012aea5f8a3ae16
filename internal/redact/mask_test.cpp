#include "internal/redact/mask.h"

#include <gtest/gtest.h>

namespace orvel::redact {
namespace {

TEST(MaskCommandLineTest, Table) {
  const std::string openai = "sk-" + std::string(48, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"aider --api-key sk-abc123def", "aider --api-key [REDACTED]"},
      {"aider --api-key=sk-abc123def --model x", "aider --api-key=[REDACTED] --model x"},
      {"tool --auth-token abc --openai-key xyz", "tool --auth-token [REDACTED] --openai-key [REDACTED]"},
      {"env GITHUB_TOKEN=ghs_1234 node x", "env GITHUB_TOKEN=[REDACTED] node x"},
      {"env OPENAI_API_KEY=" + openai + " codex", "env OPENAI_API_KEY=[REDACTED] codex"},
      {"run " + openai, "run [OPENAI_KEY_REDACTED]"},
      {"claude sk-ant-api03-AbCdEf_123456789012", "claude [KEY_REDACTED]"},
      {"psql DB_PASSWORD=hunter2", "psql DB_PASSWORD=[REDACTED]"},
      {"curl https://h/x?token=abc&y=1", "curl https://h/x?token=[REDACTED]"},
      // A URL's password and an authorization's credentials, by position.
      {"node mcp.js --database-url postgres://admin:hunter2@db:5432/x",
       "node mcp.js --database-url postgres://admin:[REDACTED]@db:5432/x"},
      {"mcp redis://:s3cret@cache:6379/0 mongodb+srv://u:p@ss@m.example/db",
       "mcp redis://:[REDACTED]@cache:6379/0 mongodb+srv://u:[REDACTED]@m.example/db"},
      {"git clone https://oauth2:glpat-xyz@git.example/r.git", "git clone https://oauth2:[REDACTED]@git.example/r.git"},
      {"curl -H Authorization: Bearer abcdefopaque123 https://api",
       "curl -H Authorization: Bearer [REDACTED] https://api"},
      {"curl -H 'Authorization: bearer abc.def' -H \"X-A: Basic dXNlcjpwdw==\" https://api",
       "curl -H 'Authorization: bearer [REDACTED]' -H \"X-A: Basic [REDACTED]\" https://api"},
      // The password glued to "-p" in a MySQL or MariaDB client's arguments.
      {"mysql -uroot -phunter2 -h db shop", "mysql -uroot -p[REDACTED] -h db shop"},
      {"sh -c /usr/bin/mysqldump -u admin -p's3cr et' shop > x.sql",
       "sh -c /usr/bin/mysqldump -u admin -p[REDACTED] shop > x.sql"},
      {R"(C:\Program Files\MySQL\bin\MySQL.exe -pHunter2)", R"(C:\Program Files\MySQL\bin\MySQL.exe -p[REDACTED])"},
      {"mariadb-dump -p\"pw d\" db; mariadb -pX", "mariadb-dump -p[REDACTED] db; mariadb -p[REDACTED]"},
      {"mysql --password=hunter2 shop", "mysql --password=[REDACTED] shop"},
      // An option or variable without a value does not take the next
      // secret's name for its value.
      {"--no-auth --token X", "--no-auth --token [REDACTED]"},
      {"--use-key --api-key X", "--use-key --api-key [REDACTED]"},
      {"--verbose --password=X", "--verbose --password=[REDACTED]"},
      {"srv --no-auth --token hunter2value --port 1", "srv --no-auth --token [REDACTED] --port 1"},
      {"srv --no-auth --skip-auth --auth-token=hunter2value", "srv --no-auth --skip-auth --auth-token=[REDACTED]"},
      {"env DB_PASSWORD= API_KEY: hunter2value x", "env DB_PASSWORD= API_KEY: [REDACTED] x"},
      {"env TOKEN= GITHUB_TOKEN=hunter2value x", "env TOKEN= GITHUB_TOKEN=[REDACTED] x"},
      // Bytes, not characters: a value holding or starting with a byte that
      // is not UTF-8 is hidden whole.
      {"aider --password=caf\xe9-secret --file r\xe9sum\xe9.txt",
       "aider --password=[REDACTED] --file r\xe9sum\xe9.txt"},
      {"aider --api-key \xe9secret x", "aider --api-key [REDACTED] x"},
      {"env GITHUB_TOKEN=\xff\xfe-secret x", "env GITHUB_TOKEN=[REDACTED] x"},
      {"psql postgres://r\xe9my:s\xe9"
       "cret@db/x",
       "psql postgres://r\xe9my:[REDACTED]@db/x"},
      {"env PASSWORD='caf\xe9 secret' x", "env PASSWORD=[REDACTED] x"},
      {"--password=caf\xc3\xa9-secret", "--password=[REDACTED]"},  // é as UTF-8
      // No secret: unchanged.
      {"mysql -p shop", "mysql -p shop"},
      {"mysql -P3306 -uroot shop", "mysql -P3306 -uroot shop"},
      {"ssh -p2222 host", "ssh -p2222 host"},
      {"docker run -p3306:3306 mysql:8", "docker run -p3306:3306 mysql:8"},
      {"mysql shop && ssh -p2222 host", "mysql shop && ssh -p2222 host"},
      {"mysql_config -pfoo", "mysql_config -pfoo"},
      {"node mcp.js --url https://user@host:8080/p https://host/a:b@c ftp://h:21/x",
       "node mcp.js --url https://user@host:8080/p https://host/a:b@c ftp://h:21/x"},
      {"node server.js --max-tokens 100 --keyboard us", "node server.js --max-tokens 100 --keyboard us"},
      {"MONKEY=1 sleep 5", "MONKEY=1 sleep 5"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskCommandLine(in), want);
    // The daemon masks again what an agent masked: nothing more changes.
    EXPECT_EQ(MaskCommandLine(want), want);
  }
}

TEST(MaskQueryTest, HidesTheValuesOfParametersNamedAsSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"token=abc", "token=[REDACTED]"},
      {"limit=5&api_key=sk-1&offset=0", "limit=5&api_key=[REDACTED]&offset=0"},
      {"password=p%40ss&user=me", "password=[REDACTED]&user=me"},
      {"access_token=a&X-Api-Key=b&client.secret=c&AUTH=d&Credentials=e",
       "access_token=[REDACTED]&X-Api-Key=[REDACTED]&"
       "client.secret=[REDACTED]&AUTH=[REDACTED]&"
       "Credentials=[REDACTED]"},
      {"api%5Fkey=a&to%6Ben=b", "api%5Fkey=[REDACTED]&to%6Ben=[REDACTED]"},  // names percent-encoded
      {"token=a=b&token=&token", "token=[REDACTED]&token=[REDACTED]&token"},
      {"token=caf\xe9\xff", "token=[REDACTED]"},
      // Names that only contain a key word, and values that look like one.
      {"max_tokens=100&keyboard=us&monkey=1&author=x", "max_tokens=100&keyboard=us&monkey=1&author=x"},
      {"q=token%3Dabc&tenant_id=t", "q=token%3Dabc&tenant_id=t"},
      {"", ""},
      {"&&", "&&"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskQuery(in), want);
    EXPECT_EQ(MaskQuery(want), want);
  }
}

}  // namespace
}  // namespace orvel::redact
