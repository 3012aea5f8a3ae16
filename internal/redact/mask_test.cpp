#include "internal/redact/mask.h"

#include <gtest/gtest.h>

#include "internal/redact/test_util.h"

namespace orvel::redact {
namespace {

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i > 0 ? " " : "") + args[i];
  return out;
}

TEST(MaskArgumentsTest, EveryShapeOfSecret) {
  for (const testing::SecretShape& shape : testing::SecretShapes()) {
    SCOPED_TRACE(shape.what + ": " + ::testing::PrintToString(shape.args));
    const std::vector<std::string> masked = MaskArguments(shape.args);
    EXPECT_EQ(masked, shape.masked);
    EXPECT_EQ(MaskArguments(masked), masked) << "masking masked arguments changes nothing";
    // The agent reports the masked arguments joined by blanks; the daemon
    // masks that line again before it stores it, and nothing changes.
    const std::string line = Join(masked);
    EXPECT_EQ(MaskCommandLine(line), line);
    for (const std::string& secret : shape.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  }
}

TEST(MaskArgumentsTest, AValueNeverRunsIntoTheNextArgument) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      // A value that starts an argument is the whole argument.
      {{"--password", "a b", "--port", "1"}, {"--password", "[REDACTED]", "--port", "1"}},
      {{"TOKEN=a b", "next"}, {"TOKEN=[REDACTED]", "next"}},
      {{"--token=", "x", "y"}, {"--token=", "[REDACTED]", "y"}},
      {{"--token", "", "x"}, {"--token", "", "x"}},
      // Inside an argument, a value is a word.
      {{"sh", "-c", "claude --api-key k1 --model m"}, {"sh", "-c", "claude --api-key [REDACTED] --model m"}},
      {{"sh", "-c", "x --token", "y"}, {"sh", "-c", "x --token", "[REDACTED]"}},
      {{"--api-key"}, {"--api-key"}},
      // A name left without a value does not take the next secret's name.
      {{"--no-auth", "--token", "v"}, {"--no-auth", "--token", "[REDACTED]"}},
      {{"--auth", "Bearer v"}, {"--auth", "Bearer [REDACTED]"}},
      {{"--auth", "Bearer", "v"}, {"--auth", "Bearer", "[REDACTED]"}},
      {{"--password", "-e", "GH_TOKEN", "v"}, {"--password", "-e", "GH_TOKEN", "[REDACTED]"}},
      {{"-e", "NAME", "v"}, {"-e", "NAME", "v"}},
      // A header glued to its option runs to the argument's end.
      {{"curl", "--header=Authorization: Bearer a b"}, {"curl", "--header=Authorization: Bearer [REDACTED]"}},
      {{"curl", "--header=X-Api-Key: a b"}, {"curl", "--header=X-Api-Key: [REDACTED]"}},
      {{"curl", "-HX-Api-Key:a b\nX-B: c"}, {"curl", "-HX-Api-Key:[REDACTED]\nX-B: c"}},
      {{"x", "--headers=Authorization: Bearer a b"}, {"x", "--headers=Authorization: Bearer [REDACTED] b"}},
      // An option that turns something off takes no value.
      {{"psql", "--no-password", "-h", "host", "db"}, {"psql", "--no-password", "-h", "host", "db"}},
      {{"x", "--skip-auth", "-v", "file"}, {"x", "--skip-auth", "-v", "file"}},
      {{"x", R"(["--no-token","v"])"}, {"x", R"(["--no-token","v"])"}},
      // The MySQL client's command runs over its arguments.
      {{"mysqldump", "-u", "admin", "-p's3cr et'x", "shop"}, {"mysqldump", "-u", "admin", "-p[REDACTED]", "shop"}},
      {{"mysql", "shop", ";", "ssh", "-p2222"}, {"mysql", "shop", ";", "ssh", "-p2222"}},
      {{"mysql", "-p", "shop"}, {"mysql", "-p", "shop"}},
      // Nothing secret.
      {{"claude", "--max-tokens", "100", "--keyboard", "us", "--author", "me"},
       {"claude", "--max-tokens", "100", "--keyboard", "us", "--author", "me"}},
      {{"curl", "-k", "-t", "x", "--key-file", "/k.pem", "--tokenizer", "bpe"},
       {"curl", "-k", "-t", "x", "--key-file", "/k.pem", "--tokenizer", "bpe"}},
      {{"git", "rebase", "--continue", "--session", "5"}, {"git", "rebase", "--continue", "--session", "5"}},
      {{"MONKEY=1", "sleep", "5"}, {"MONKEY=1", "sleep", "5"}},
      {{}, {}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(MaskArguments(in), want);
    EXPECT_EQ(MaskArguments(want), want);
  }
}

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
      {"curl https://h/x?token=abc&y=1", "curl https://h/x?token=[REDACTED]&y=1"},
      // Every spelling of a name, and the containers of a shell line.
      {"x --accessToken a1 --ClientSecret a2 --db.password a3 --API_KEY a4 --authtoken a5",
       "x --accessToken [REDACTED] --ClientSecret [REDACTED] --db.password [REDACTED] --API_KEY [REDACTED] "
       "--authtoken [REDACTED]"},
      {"x --github-pat a1 --pat a2 --passphrase a3 --pwd a4 --cookie session=a5",
       "x --github-pat [REDACTED] --pat [REDACTED] --passphrase [REDACTED] --pwd [REDACTED] --cookie [REDACTED]"},
      {"docker run -e OPENAI_API_KEY a1 --env HF_TOKEN a2 img",
       "docker run -e OPENAI_API_KEY [REDACTED] --env HF_TOKEN "
       "[REDACTED] img"},
      {R"(claude --mcp-config '{"mcpServers":{"gh":{"env":{"GITHUB_TOKEN":"a1"}}}}' --resume)",
       R"(claude --mcp-config '{"mcpServers":{"gh":{"env":{"GITHUB_TOKEN":"[REDACTED]"}}}}' --resume)"},
      {R"(x --config '{"apiKey":"a1","api_key": "a 2"}')",
       R"(x --config '{"apiKey":"[REDACTED]","api_key": "[REDACTED]"}')"},
      {R"(x --data '{"user":"u","password" : "a1"}')", R"(x --data '{"user":"u","password" : "[REDACTED]"}')"},
      {"x {\"token\" :\"a1\"}", "x {\"token\" :\"[REDACTED]\"}"},
      {"x {\n  \"apiKey\"\t\n: \"a1\"\n}", "x {\n  \"apiKey\"\t\n: \"[REDACTED]\"\n}"},
      {"x '{\"tokens\" : 5, \"token\" : 7}'", "x '{\"tokens\" : 5, \"token\" : [REDACTED]}'"},
      {"curl -H 'Authorization: token a1' -H \"X-Api-Key: a 2\" https://h",
       "curl -H 'Authorization: token [REDACTED]' -H \"X-Api-Key: [REDACTED]\" https://h"},
      {"curl 'https://h/x?accessToken=a1&Authorization=a2&sig=a3&X-Amz-Signature=a4&page=2'",
       "curl 'https://h/x?accessToken=[REDACTED]&Authorization=[REDACTED]&sig=[REDACTED]&X-Amz-Signature=[REDACTED]"
       "&page=2'"},
      {"x --api-key \"a b\" --model m", "x --api-key [REDACTED] --model m"},
      {"x --private-key '-----BEGIN RSA PRIVATE KEY-----\nMIIE\nAB/C\n-----END RSA PRIVATE KEY-----' y",
       "x --private-key [REDACTED] y"},
      {"x --private-key -----BEGIN PRIVATE KEY----- MIIE AB/C -----END PRIVATE KEY----- y",
       "x --private-key [REDACTED] y"},
      {"x --token\xe2\x80\x8b a1 y", "x --token\xe2\x80\x8b [REDACTED] y"},
      {"x TOKEN\xe2\x80\x8b=a1 y", "x TOKEN\xe2\x80\x8b=[REDACTED] y"},
      // Text glued after a closing quote is the same value.
      {"TOKEN=\"abc\"def x", "TOKEN=[REDACTED] x"},
      {"x --token 'abc'def y", "x --token [REDACTED] y"},
      {"PASSWORD=''''kno x", "PASSWORD=[REDACTED] x"},
      {"x --token 'a b", "x --token [REDACTED]"},
      // Inside a quoted part a value ends at its close.
      {"sh -c \"export TOKEN=abc; run\" more", "sh -c \"export TOKEN=[REDACTED] run\" more"},
      {"sh -c 'TOKEN=\"a b\" run' more", "sh -c 'TOKEN=[REDACTED]' more"},
      {"echo it's --token abc' more", "echo it's --token [REDACTED]' more"},
      // A URL's password and an authorization's credentials, by position.
      {"node mcp.js --database-url postgres://admin:hunter2@db:5432/x",
       "node mcp.js --database-url postgres://admin:[REDACTED]@db:5432/x"},
      {"mcp redis://:s3cret@cache:6379/0 mongodb+srv://u:p@ss@m.example/db",
       "mcp redis://:[REDACTED]@cache:6379/0 mongodb+srv://u:[REDACTED]@m.example/db"},
      {"git clone https://oauth2:glpat-xyz@git.example/r.git", "git clone https://oauth2:[REDACTED]@git.example/r.git"},
      {"git clone https://x-access-token:ghs_abc@github.example/o/r",
       "git clone https://x-access-token:[REDACTED]@github.example/o/r"},
      {R"(x --cfg '{"url":"https://u:p1@h.example:8443/v1","token":"t1"}')",
       R"(x --cfg '{"url":"https://u:[REDACTED]@h.example:8443/v1","token":"[REDACTED]"}')"},
      {"curl -H Authorization: Bearer abcdefopaque123 https://api",
       "curl -H Authorization: Bearer [REDACTED] https://api"},
      {"curl -H 'Authorization: bearer abc.def' -H \"X-A: Basic dXNlcjpwdw==\" https://api",
       "curl -H 'Authorization: bearer [REDACTED]' -H \"X-A: Basic [REDACTED]\" https://api"},
      {"x --auth Bearer abc y", "x --auth Bearer [REDACTED] y"},
      // The password glued to "-p" in a MySQL or MariaDB client's arguments.
      {"mysql -uroot -phunter2 -h db shop", "mysql -uroot -p[REDACTED] -h db shop"},
      {"sh -c /usr/bin/mysqldump -u admin -p's3cr et' shop > x.sql",
       "sh -c /usr/bin/mysqldump -u admin -p[REDACTED] shop > x.sql"},
      {"mysql -p'abc'def shop", "mysql -p[REDACTED] shop"},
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
      // An option that turns something off is a switch: the next word is
      // not its value.
      {"psql --no-password -h host db", "psql --no-password -h host db"},
      {"x --skip-auth -v file", "x --skip-auth -v file"},
      {"x --No_Password a --skip_secret b --without-token c -no-key d",
       "x --No_Password a --skip_secret b --without-token c -no-key d"},
      {"x --no-password=a1 --skip-auth --token a2", "x --no-password=[REDACTED] --skip-auth --token [REDACTED]"},
      {"x --nopassword a1 --known-password a2", "x --nopassword [REDACTED] --known-password [REDACTED]"},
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
      {std::string("x TOKEN=ab\0cd y", 15), "x TOKEN=[REDACTED] y"},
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
      {"curl -k -t x --key-file /k.pem --sort-keys --tokens 5 x.token",
       "curl -k -t x --key-file /k.pem --sort-keys "
       "--tokens 5 x.token"},
      {"gh auth login && git credential fill", "gh auth login && git credential fill"},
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

// Inputs that would make a rule that looks back, or reads a value again
// for each name, slow: each is masked whole, with the right answer.
TEST(MaskCommandLineTest, LongInputs) {
  constexpr size_t kRepeats = 100'000;
  auto repeat = [](std::string_view unit) {
    std::string out;
    for (size_t i = 0; i < kRepeats; ++i) out += unit;
    return out;
  };
  EXPECT_EQ(MaskCommandLine(repeat("--token ") + "v"), repeat("--token ") + "[REDACTED]");
  EXPECT_EQ(MaskCommandLine(repeat("TOKEN= ") + "v"), repeat("TOKEN= ") + "[REDACTED]");
  EXPECT_EQ(MaskCommandLine("--token '" + repeat("a b ")), "--token [REDACTED]");
  EXPECT_EQ(MaskCommandLine("{\"auth\":" + repeat("[{\"a\":\"]\",")), "{\"auth\":[REDACTED]");
  const std::string quotes = repeat("\"'");
  EXPECT_EQ(MaskCommandLine(quotes), quotes);
  const std::string mysql = repeat("mysql a ");
  EXPECT_EQ(MaskCommandLine(mysql + "-pX"), mysql + "-p[REDACTED]");
  const std::string urls = repeat("a://b:c");
  EXPECT_EQ(MaskCommandLine(urls), urls);
  EXPECT_EQ(MaskCommandLine(repeat("-----BEGIN PRIVATE KEY-----")), "[PRIVATE_KEY_REDACTED]");
  const std::vector<std::string> args(kRepeats, "--api-key");
  std::vector<std::string> want = args;
  EXPECT_EQ(MaskArguments(args), want);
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
      {"accessToken=a&Authorization=Bearer%20b&sig=c&X-Amz-Signature=d&X-Amz-Date=e",
       "accessToken=[REDACTED]&Authorization=[REDACTED]&sig=[REDACTED]&X-Amz-Signature=[REDACTED]&X-Amz-Date=e"},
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
