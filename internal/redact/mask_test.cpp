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
  // Lists of views, made into strings one case at a time (as SecretShapes
  // does, for the same reason).
  struct Case {
    std::initializer_list<std::string_view> in;
    std::initializer_list<std::string_view> want;
  };
  const Case cases[] = {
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
      // A program's own option takes the next argument whole.
      {{"sshpass", "-p", "a b", "ssh", "-p", "22"}, {"sshpass", "-p", "[REDACTED]", "ssh", "-p", "22"}},
      {{"curl", "-u", "me:a b", "-b", "a=1; b=2"}, {"curl", "-u", "me:[REDACTED]", "-b", "[REDACTED]"}},
      {{"curl", "-u", "me", "-b", "cookies.txt"}, {"curl", "-u", "me", "-b", "cookies.txt"}},
      {{"docker", "login", "-p"}, {"docker", "login", "-p"}},
      // An authorization's scheme stays, the credentials after it go.
      {{"--auth", "Bearer a b"}, {"--auth", "Bearer [REDACTED]"}},
      {{"--token", "Basic", "v"}, {"--token", "Basic", "[REDACTED]"}},
      {{"--auth", "Token\n v"}, {"--auth", "Token\n [REDACTED]"}},
      // A value that begins with "-" is the next option; "-" alone and a
      // line of dashes are values.
      {{"--token", "-x", "v"}, {"--token", "-x", "v"}},
      {{"--token", "-", "--password", "-----x"}, {"--token", "[REDACTED]", "--password", "[REDACTED]"}},
      // After "login", the first word is the token; later ones only when
      // they look like one (an option's value may come first).
      {{"cargo", "login", "--registry", "corp", "cio0123456789abcdefXYZ", "-v"},
       {"cargo", "login", "--registry", "[REDACTED]", "[REDACTED]", "-v"}},
      {{"vault", "login", "-method=userpass", "username=me", "password=pw"},
       {"vault", "login", "-method=userpass", "username=me", "password=[REDACTED]"}},
      // A program is named only by the first argument or where a command
      // starts; a user or a host named as one switches nothing. In the words
      // of a program with no rules here a word that names one does.
      {{"docker", "login", "-u", "AWS", "-p", "a 1", "reg"},
       {"docker", "login", "-u", "AWS", "-p", "[REDACTED]", "reg"}},
      {{"mysql", "-u", "docker", "-pa1"}, {"mysql", "-u", "docker", "-p[REDACTED]"}},
      {{"redis-cli", "-h", "aws", "-a", "a 1", "ping"}, {"redis-cli", "-h", "aws", "-a", "[REDACTED]", "ping"}},
      {{"ssh", "-l", "mysql", "-p2222", "db"}, {"ssh", "-l", "mysql", "-p2222", "db"}},
      {{"claude", "-c", "while sleep 1; do :; done", "claude", "mysql", "-pfoo"},
       {"claude", "-c", "while sleep 1; do :; done", "claude", "mysql", "-p[REDACTED]"}},
      {{"sh", "-c", "mysql -u docker -pa1 -e 'select 1' -pa2; redis-cli -h aws -a a3"},
       {"sh", "-c", "mysql -u docker -p[REDACTED] -e 'select 1' -p[REDACTED]; redis-cli -h aws -a [REDACTED]"}},
      {{"curl", "-H", "X: a\nY: b", "-u", "me:a1"}, {"curl", "-H", "X: a\nY: b", "-u", "me:[REDACTED]"}},
      {{"bash", "-c", "set -e\nmysql -pa1\nredis-cli -a a2"},
       {"bash", "-c", "set -e\nmysql -p[REDACTED]\nredis-cli -a [REDACTED]"}},
      {{"sudo", "-u", "docker", "mysql", "-u", "aws", "-pa1"},
       {"sudo", "-u", "docker", "mysql", "-u", "aws", "-p[REDACTED]"}},
      {{"docker", "exec", "-it", "db", "mysql", "-pa1"}, {"docker", "exec", "-it", "db", "mysql", "-p[REDACTED]"}},
      {{"kubectl", "exec", "redis-0", "--", "redis-cli", "-a", "a1"},
       {"kubectl", "exec", "redis-0", "--", "redis-cli", "-a", "[REDACTED]"}},
      {{"docker", "compose", "-f", "dc.yml", "exec", "db", "mysql", "-pa1"},
       {"docker", "compose", "-f", "dc.yml", "exec", "db", "mysql", "-p[REDACTED]"}},
      {{"env", "--split-string=mysql -u docker -pa1"}, {"env", "--split-string=mysql -u docker -p[REDACTED]"}},
      {{"su", "-", "postgres", "--command", "redis-cli -a a1"},
       {"su", "-", "postgres", "--command", "redis-cli -a [REDACTED]"}},
      {{"SSHPASS=a 1", "sshpass", "-e", "ssh", "me@host"}, {"SSHPASS=[REDACTED]", "sshpass", "-e", "ssh", "me@host"}},
      {{"helm", "registry", "login", "-u", "me", "-p", "a b", "reg"},
       {"helm", "registry", "login", "-u", "me", "-p", "[REDACTED]", "reg"}},
      {{"redis-cli", "CONFIG", "SET", "requirepass", "a b"},
       {"redis-cli", "CONFIG", "SET", "requirepass", "[REDACTED]"}},
      {{"mysql", "-e", "CREATE USER 'a'@'%' IDENTIFIED BY 'a 1'"},
       {"mysql", "-e", "CREATE USER 'a'@'%' IDENTIFIED BY [REDACTED]"}},
      {{"psql", "-c", "ALTER USER app WITH PASSWORD 'a1'"}, {"psql", "-c", "ALTER USER app WITH PASSWORD [REDACTED]"}},
      {{"printf", "username=u\\npassword=a1\\n"}, {"printf", "username=u\\npassword=[REDACTED]\\n"}},
      // poetry's http-basic user holding a blank stays, the password goes.
      {{"poetry", "config", "http-basic.corp", "John Smith", "a 1"},
       {"poetry", "config", "http-basic.corp", "John Smith", "[REDACTED]"}},
      {{"poetry", "config", "http-basic.corp", "John Smith"}, {"poetry", "config", "http-basic.corp", "John Smith"}},
      // An interpreter's script, a launcher not in the table, a command given
      // as an option's value.
      {{"/usr/bin/python3", "/usr/local/bin/twine", "upload", "-u", "ci", "-p", "a 1", "dist/x.whl"},
       {"/usr/bin/python3", "/usr/local/bin/twine", "upload", "-u", "ci", "-p", "[REDACTED]", "dist/x.whl"}},
      {{"nsenter", "-t", "42", "-n", "mysql", "-pa1"}, {"nsenter", "-t", "42", "-n", "mysql", "-p[REDACTED]"}},
      {{"find", "/x", "-exec", "mysql", "-pa1", "{}", ";"}, {"find", "/x", "-exec", "mysql", "-p[REDACTED]", "{}", ";"}},
      {{"docker", "run", "--entrypoint", "mysql", "mysql:8", "-pa1"},
       {"docker", "run", "--entrypoint", "mysql", "mysql:8", "-p[REDACTED]"}},
      {{"rsync", "-e", "sshpass -p a1 ssh", "s/", "h:d/"}, {"rsync", "-e", "sshpass -p [REDACTED] ssh", "s/", "h:d/"}},
      {{"find", ".", "-name", "mysql", "-print"}, {"find", ".", "-name", "mysql", "-print"}},
      // An authorization's scheme that ends its argument stays; the next
      // argument is the credentials.
      {{"http", "POST", "https://h", "Authorization:Bearer", "a1"},
       {"http", "POST", "https://h", "Authorization:Bearer", "[REDACTED]"}},
      {{"x", "--header", "Authorization:token", "a1", "-v"}, {"x", "--header", "Authorization:token", "[REDACTED]", "-v"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> in(c.in.begin(), c.in.end());
    const std::vector<std::string> want(c.want.begin(), c.want.end());
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(MaskArguments(in), want);
    EXPECT_EQ(MaskArguments(want), want);
  }
}

TEST(MaskCommandLineTest, Table) {
  using std::string_literals::operator""s;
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
      {"sh -c \"export TOKEN=abc; run\" more", "sh -c \"export TOKEN=[REDACTED]; run\" more"},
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
      // A URL's password holds "#", "?", "/" and "'", up to the last "@" of
      // the authority; an e-mail may be its user.
      {"psql postgresql://app:ab#c?d/e'f@db/prod -c x", "psql postgresql://app:[REDACTED]@db/prod -c x"},
      {"redis-cli -u redis://:s3c?x@cache:6379", "redis-cli -u redis://:[REDACTED]@cache:6379"},
      {"git clone https://me@corp.example:s3c#x@git.example/r.git",
       "git clone https://me@corp.example:[REDACTED]@git.example/r.git"},
      {"x https://u:p@h/path?q=a@b https://u:a@b@h:5/x",
       "x https://u:[REDACTED]@h/path?q=a@b https://u:[REDACTED]@h:5/x"},
      {"curl https://host:8080/p?email=a@b.example https://me@host:8443/x?to=me@x.example",
       "curl https://host:8080/p?email=a@b.example https://me@host:8443/x?to=me@x.example"},
      // YAML whose value is on the lines below: plain, or a block scalar.
      {"x --config 'token:\n  s3cret\n  more\nnext: 1'", "x --config 'token:\n  [REDACTED]\nnext: 1'"},
      {"x --config '- apiKey: >-\n    a\n\n    b\n  next: 1'", "x --config '- apiKey: >-\n    [REDACTED]\n  next: 1'"},
      {"token:\n  true\nx token:\n  a\n  token:\nb", "token:\n  true\nx token:\n  a\n  token:\nb"},
      // The same in a line whose quotes are gone, the member after other
      // words: a block scalar whole, a plain value when it looks like a
      // credential (as after a name and a colon in running text).
      {"x --config token:\n  s3cret99\nregion: eu", "x --config token:\n  [REDACTED]\nregion: eu"},
      {"x --config apiKey: |\n    s3cret\n    more\nregion: eu", "x --config apiKey: |\n    [REDACTED]\nregion: eu"},
      {"x --values password:\n  hunter\nclaude -p fix the token:\n  see the docs",
       "x --values password:\n  [REDACTED]\nclaude -p fix the token:\n  see the docs"},
      // Headers whose quotes are gone: a scheme not known, a cookie's pairs.
      {"curl -H Authorization: Splunk s3cret https://h", "curl -H Authorization: [REDACTED] https://h"},
      {"curl -H Authorization: SSWS s3cret -X POST https://h", "curl -H Authorization: [REDACTED] -X POST https://h"},
      {"curl -H Authorization: s3cret https://h", "curl -H Authorization: [REDACTED] https://h"},
      {"curl -H Cookie: theme=dark; session=s3cret; lang=en https://h", "curl -H Cookie: [REDACTED] https://h"},
      {"curl -H 'Cookie: theme=dark; session=s3cret' https://h", "curl -H 'Cookie: [REDACTED]' https://h"},
      // user:password options.
      {"curl -u admin:a1 --user=me:a2 -U u:a3 --proxy-user 'p:a 4' https://h",
       "curl -u admin:[REDACTED] --user=me:[REDACTED] -U u:[REDACTED] --proxy-user 'p:[REDACTED]' https://h"},
      {"curl -u ad'min:a1' https://h", "curl -u [REDACTED] https://h"},
      {"http -a me:a1 h; smbclient //s/x -U me%a2; sqlplus system/a3@//db:1521/ORCL",
       "http -a me:[REDACTED] h; smbclient //s/x -U me%[REDACTED]; sqlplus system/[REDACTED]@//db:1521/ORCL"},
      {"sqlplus / as sysdba; sqlplus 'system/a1@db' @x.sql",
       "sqlplus / as sysdba; sqlplus 'system/[REDACTED]@db' @x.sql"},
      // Short password options, decided by the program.
      {"docker login -u me -p a1 reg && podman login -pa2 reg && docker --config c login -p a3",
       "docker login -u me -p [REDACTED] reg && podman login -p[REDACTED] reg && docker --config c login -p "
       "[REDACTED]"},
      {"sshpass -p a1 ssh -p 2222 h; sshpass -f pw.txt ssh -p 2222 h",
       "sshpass -p [REDACTED] ssh -p 2222 h; sshpass -f pw.txt ssh -p 2222 h"},
      {"redis-cli -a a1 ping; mongo -u a -p a2; mongodump -pa3; sqlcmd -P a4; ldapwhoami -w a5",
       "redis-cli -a [REDACTED] ping; mongo -u a -p [REDACTED]; mongodump -p[REDACTED]; sqlcmd -P [REDACTED]; "
       "ldapwhoami -w [REDACTED]"},
      {"zip -P a1 a.zip f; unzip -P a2 a.zip; 7z x -pa3 a.7z; 7za a -p a.7z",
       "zip -P [REDACTED] a.zip f; unzip -P [REDACTED] a.zip; 7z x -p[REDACTED] a.7z; 7za a -p a.7z"},
      {"openssl enc -aes-256-cbc -k a1 -K a2 -kfile k.txt; openssl rand -k 5",
       "openssl enc -aes-256-cbc -k [REDACTED] -K [REDACTED] -kfile k.txt; openssl rand -k 5"},
      {"twine upload -p a1 dist; dotnet nuget push x.nupkg -k a2; az login -p a3; doctl auth init -t a4",
       "twine upload -p [REDACTED] dist; dotnet nuget push x.nupkg -k [REDACTED]; az login -p [REDACTED]; "
       "doctl auth init -t [REDACTED]"},
      {"docker run -p 8080:80 img; dotnet run -p app; az vm create -p x; git log -p; ssh -p 22 h",
       "docker run -p 8080:80 img; dotnet run -p app; az vm create -p x; git log -p; ssh -p 22 h"},
      // "pass" as the last word of a name.
      {"DB_PASS=a1 REDIS_PASS=a2 x --pass a3 -storepass a4 -keypass a5 -srcstorepass a6 ansible_become_pass=a7 "
       "--PassWord a8 -pw a9",
       "DB_PASS=[REDACTED] REDIS_PASS=[REDACTED] x --pass [REDACTED] -storepass [REDACTED] -keypass [REDACTED] "
       "-srcstorepass [REDACTED] ansible_become_pass=[REDACTED] --PassWord [REDACTED] -pw [REDACTED]"},
      {"openssl pkcs12 -passin pass:a1 -passout env:PW -in a.p12",
       "openssl pkcs12 -passin pass:[REDACTED] -passout [REDACTED] -in a.p12"},
      {"x --bypass a --compass b", "x --bypass a --compass b"},
      // Values given positionally to commands that store credentials.
      {"aws configure set --profile p aws_secret_access_key a1; yarn config set npmAuthToken a2",
       "aws configure set --profile p aws_secret_access_key [REDACTED]; yarn config set npmAuthToken [REDACTED]"},
      {"npm config set //registry.npmjs.org/:_authToken a1; pnpm config set _auth=a2",
       "npm config set //registry.npmjs.org/:_authToken [REDACTED]; pnpm config set _auth=[REDACTED]"},
      {"poetry config pypi-token.pypi a1; poetry config http-basic.corp me a2; poetry config repositories.x https://h",
       "poetry config pypi-token.pypi [REDACTED]; poetry config http-basic.corp me [REDACTED]; "
       "poetry config repositories.x https://h"},
      {"cargo login a1; vault login a2; aws configure set region eu-west-1",
       "cargo login [REDACTED]; vault login [REDACTED]; aws configure set region eu-west-1"},
      {"aws secretsmanager put-secret-value --secret-string a1; az keyvault secret set -n n --value a2",
       "aws secretsmanager put-secret-value --secret-string [REDACTED]; az keyvault secret set -n n --value "
       "[REDACTED]"},
      {"x --cli-input-json '{\"SecretString\":\"a1\"}'", "x --cli-input-json '{\"SecretString\":\"[REDACTED]\"}'"},
      // Cookies and bearer options; code written with blanks.
      {"curl -b session=a1; theme=b --oauth2-bearer a2 https://h",
       "curl -b [REDACTED] --oauth2-bearer [REDACTED] https://h"},
      {"python -c \"api_key = 'a1'; run()\" && node -e 'const token = \"a 2\"; go()'",
       "python -c \"api_key = [REDACTED]; run()\" && node -e 'const token = [REDACTED]; go()'"},
      {"x 'if token == a1: f(token = a2)'", "x 'if token == a1: f(token = [REDACTED])'"},
      {"yarn config set a b const token = 'a 1'", "yarn config set a b const token = [REDACTED]"},
      // A user:password word with quotes inside is hidden whole, password or
      // not; a value of blanks alone stays, as a run of backslashes paired.
      {"sqlplus x'y' z; curl -u a'b' h; curl -u 'me' h", "sqlplus [REDACTED] z; curl -u [REDACTED] h; curl -u 'me' h"},
      {"x '{\"token\":\" \"}' --token ' ' y", "x '{\"token\":\" \"}' --token ' ' y"},
      {"x \"{\\\"token\\\":\\\\\" y", "x \"{\\\"token\\\":[REDACTED]\" y"},
      {"node -e '({token: a1, user: u})'", "node -e '({token: [REDACTED], user: u})'"},
      // Environment lists as container tools write them.
      {R"(kubectl run x --overrides '[{"name":"OPENAI_API_KEY","value":"a1"},{"name":"MODE","value":"m"}]')",
       R"(kubectl run x --overrides '[{"name":"OPENAI_API_KEY","value":"[REDACTED]"},{"name":"MODE","value":"m"}]')"},
      // Query parameters: names percent-encoded, with brackets, a session's.
      {"curl 'https://x.example/api?api%5Fkey=a1&auth[token]=a2&token%5B%5D=a3&session=a4&JSESSIONID=a5&user[name]=u'",
       "curl 'https://x.example/api?api%5Fkey=[REDACTED]&auth[token]=[REDACTED]&token%5B%5D=[REDACTED]"
       "&session=[REDACTED]&JSESSIONID=[REDACTED]&user[name]=u'"},
      // Published token shapes, also as a URL's user; and words that only
      // begin like one.
      {"git clone https://github_pat_11ABCDEFG0abcdefghijklmnopqrstuvwxyz@github.com/o/r",
       "git clone https://[TOKEN_REDACTED]@github.com/o/r"},
      {"x ghs_0123456789abcdefghijABCDEFGHIJ012345-tail, xoxp-123-456-abc hvb.AAAAAAAAAAAAAAAAAAAAAAAAAAAA.",
       "x [TOKEN_REDACTED], [TOKEN_REDACTED] [TOKEN_REDACTED]"},
      {"curl -d x https://hooks.slack.com/services/T000/B000/XXXX?a=1",
       "curl -d x https://hooks.slack.com/services/[REDACTED]?a=1"},
      {"x hooks.slack.com/services/T0/B0/x/://h:p@w", "x hooks.slack.com/services/[REDACTED]/://h:p@w"},
      {"x hooks.slack.com/services/T0/https://u:p#w@h", "x hooks.slack.com/services/[REDACTED]://u:[REDACTED]@h"},
      // A webhook's path is hidden as a token: no word in it is read (a
      // program's name), nor is it a key's file path.
      {"x hooks.slack.com/services/sqlplus a/b@c; x --api-key hooks.slack.com/services/T0/B0/k.pem y",
       "x hooks.slack.com/services/[REDACTED] a/b@c; x --api-key [REDACTED] y"},
      {"x sk-proj-abc12345 sk-ant-api03-x1y2z3w4", "x [KEY_REDACTED] [KEY_REDACTED]"},
      {"x ghp_" + std::string(36, 'a') + "-api-key v " + openai + "--token v",
       "x [GITHUB_PAT_REDACTED] v [OPENAI_KEY_REDACTED] v"},
      {"see github_pat_ docs; hf_hub_download sk-antelope glpat-short pypi-simple-index-mirror-url-long "
       "npm_config_cache_folder_path_of_node xoxo-hugs AIzawesome hvs.short",
       "see github_pat_ docs; hf_hub_download sk-antelope glpat-short pypi-simple-index-mirror-url-long "
       "npm_config_cache_folder_path_of_node xoxo-hugs AIzawesome hvs.short"},
      // Connection strings' pairs end at the next ";", also in a URL's
      // authority; a value in braces or quotes may hold one, and blanks.
      {"java -cp app.jar Main \"jdbc:sqlserver://db:1433;databaseName=app;user=sa;password=a1;encrypt=true\" "
       "jdbc:mysql://db:3306/app;password=a2;x=1",
       "java -cp app.jar Main \"jdbc:sqlserver://db:1433;databaseName=app;user=sa;password=[REDACTED];encrypt=true\" "
       "jdbc:mysql://db:3306/app;password=[REDACTED];x=1"},
      {"x jdbc:sqlserver://db;user=sa;pwd=a1;passwd=a2 x://[::1]:1433;Password=a3;y=2 x://u:p;w@h;password=a4;z=3",
       "x jdbc:sqlserver://db;user=sa;pwd=[REDACTED];passwd=[REDACTED] x://[::1]:1433;Password=[REDACTED];y=2 "
       "x://u:[REDACTED]@h;password=[REDACTED];z=3"},
      // A pair's value in an authority may hold "@" and ":" (the host, or
      // the host and its port, have no user there).
      {"x jdbc:sqlserver://db:1433;user=sa;password=p@a1;e=1 jdbc:sqlserver://db:1433;pwd=a:b@a2;e=1 "
       "jdbc:sqlserver://db;user=a:b;password=p@a3;e=1 jdbc:sqlserver://db;password=a4;u=a:b@h "
       "jdbc:sqlserver://db:1433;user=me@corp.example;password=a5;e=1",
       "x jdbc:sqlserver://db:1433;user=sa;password=[REDACTED];e=1 jdbc:sqlserver://db:1433;pwd=[REDACTED];e=1 "
       "jdbc:sqlserver://db;user=a:b;password=[REDACTED];e=1 jdbc:sqlserver://db;password=[REDACTED];u=a:b@h "
       "jdbc:sqlserver://db:1433;user=me@corp.example;password=[REDACTED];e=1"},
      {"dotnet app.dll \"Server=db;User Id=sa;Password=a 1;Encrypt=true\" \"Uid=sa;Pwd={a2;b};x=1\" "
       "'AccountName=x;AccountKey=a3==;EndpointSuffix=core.windows.net' Host=h;PWD=\"a4;b\";y=1 "
       "\"Driver={x};Pwd={a 5;b}}c};Encrypt=yes\"",
       "dotnet app.dll \"Server=db;User Id=sa;Password=[REDACTED];Encrypt=true\" \"Uid=sa;Pwd=[REDACTED];x=1\" "
       "'AccountName=x;AccountKey=[REDACTED];EndpointSuffix=core.windows.net' Host=h;PWD=[REDACTED];y=1 "
       "\"Driver={x};Pwd=[REDACTED];Encrypt=yes\""},
      // user:password after "creds"; lftp's user,password.
      {"skopeo copy --src-creds me:a1 --dest-creds=you:a2 docker://a docker://b; podman login --creds 'me:a 3' q; "
       "REGISTRY_CREDS=me:a4 x {\"creds\":\"me:a5\"}",
       "skopeo copy --src-creds me:[REDACTED] --dest-creds=you:[REDACTED] docker://a docker://b; podman login --creds "
       "'me:[REDACTED]' q; REGISTRY_CREDS=me:[REDACTED] x {\"creds\":\"me:[REDACTED]\"}"},
      // In an object, unquoted: the hidden part's "]" does not end the value
      // when it is read again.
      {"x {creds: me:a1} {\"creds\": me:a2, \"x\": 1} [x,creds::a3]",
       "x {creds: me:[REDACTED]} {\"creds\": me:[REDACTED], \"x\": 1} [x,creds::[REDACTED]]"},
      {"buildah from --creds me img; x --creds-file ~/.config/x.json; lftp -u me,a1 ftp.x; lftp -ume,a2 h; lftp -u me "
       "h",
       "buildah from --creds me img; x --creds-file ~/.config/x.json; lftp -u me,[REDACTED] ftp.x; lftp "
       "-ume,[REDACTED] "
       "h; lftp -u me h"},
      // Ordinary text stays readable; a word after "Basic", "Bearer" or a
      // name and a colon is a secret in running text only when it looks
      // like one.
      {"claude -p Add basic auth to the login page", "claude -p Add basic auth to the login page"},
      {"claude -p explain Bearer JavaScript clients and Basic PostgreSQL logins",
       "claude -p explain Bearer JavaScript clients and Basic PostgreSQL logins"},
      {"claude -p fix the token: field so it validates. Use bearer tokens in the client; what is a bearer token",
       "claude -p fix the token: field so it validates. Use bearer tokens in the client; what is a bearer token"},
      {"claude -p Note: Bearer authentication needs a token: see the docs",
       "claude -p Note: Bearer authentication needs a token: see the docs"},
      {"claude -p my token: abc123def456 expired, use Bearer dXNlcjpwYXNz",
       "claude -p my token: [REDACTED] expired, use Bearer [REDACTED]"},
      {"claude -p the password: hunter leaked", "claude -p the password: [REDACTED] leaked"},
      // The next option after a switch; a path given to a key option; a
      // setting named as a token.
      {"python train.py --use_auth_token --model_name_or_path gpt2",
       "python train.py --use_auth_token --model_name_or_path gpt2"},
      {"x --auth-type bearer --timeout 30 --token -v", "x --auth-type bearer --timeout 30 --token -v"},
      {"x --public-key ~/.ssh/id.pub --ssh-key ~/.ssh/id_rsa --key client.key --tls-key /etc/tls/k.pem",
       "x --public-key ~/.ssh/id.pub --ssh-key ~/.ssh/id_rsa --key client.key --tls-key /etc/tls/k.pem"},
      {"kubectl --client-key=/etc/k8s/admin.key get pods; docker run -v /srv/keys/api.key:/app/api.key:ro img",
       "kubectl --client-key=/etc/k8s/admin.key get pods; docker run -v /srv/keys/api.key:/app/api.key:ro img"},
      {"llama-server --override-kv tokenizer.ggml.add_bos_token=bool:false --use-token true",
       "llama-server --override-kv tokenizer.ggml.add_bos_token=bool:false --use-token true"},
      {"x --api-key /K7MDENGbPxRfiCYEXAMPLEKEY --private-key keyfile --key 'a b.pem'",
       "x --api-key [REDACTED] --private-key [REDACTED] --key [REDACTED]"},
      // A program is named only where a command starts: a user, a host or
      // any other option's value named as a program switches nothing. In
      // the words of a program with no rules here, a word that names one
      // does ("echo", "grep").
      {"docker login -u AWS -p a1 reg; docker login -u AWS -pa2 reg; docker login -u docker -p a3 reg",
       "docker login -u AWS -p [REDACTED] reg; docker login -u AWS -p[REDACTED] reg; docker login -u docker -p "
       "[REDACTED] reg"},
      {"mysql -u docker -pa1; mysql -u aws -pa2; mysql -h aws -u MySQL -pa3 shop; mysql -u Docker -h docker -p'a 4'",
       "mysql -u docker -p[REDACTED]; mysql -u aws -p[REDACTED]; mysql -h aws -u MySQL -p[REDACTED] shop; mysql -u "
       "Docker -h docker -p[REDACTED]"},
      {"redis-cli -h aws -a a1; redis-cli -h mysql -p 6379 -a a2 ping; REDIS-CLI -h Docker --user sshpass -a a3",
       "redis-cli -h aws -a [REDACTED]; redis-cli -h mysql -p 6379 -a [REDACTED] ping; REDIS-CLI -h Docker --user "
       "sshpass -a [REDACTED]"},
      {"podman login --username AWS -p a1 reg; docker --config c login -u twine -p a2 reg",
       "podman login --username AWS -p [REDACTED] reg; docker --config c login -u twine -p [REDACTED] reg"},
      {"ssh -l mysql -p2222 db; docker run --name twine -p 8080:80 img; docker run --name login -p 80:80 img",
       "ssh -l mysql -p2222 db; docker run --name twine -p 8080:80 img; docker run --name login -p 80:80 img"},
      {"echo mysql -pfoo; grep -r docker login -p x; ls /usr/bin/mysql -p",
       "echo mysql -p[REDACTED]; grep -r docker login -p [REDACTED]; ls /usr/bin/mysql -p"},
      // Where a command starts: after ";", "&&", "||", "|", "(", "$(", "`",
      // a line's end, a variable's assignment, a shell's keyword, and in
      // the string of "sh -c".
      {"make && mysql -pa1 || mysql -pa2 | cat; (mysql -pa3) $(mysql -pa4) `mysql -pa5`",
       "make && mysql -p[REDACTED] || mysql -p[REDACTED] | cat; (mysql -p[REDACTED] $(mysql -p[REDACTED] `mysql "
       "-p[REDACTED]"},
      // Inside "(" or "`" the command around goes on unless the first
      // word names a program; a line's end inside a quoted part of its
      // words ends no command.
      {"mysql -e 'select count(*) from t' -pa1; mysql -e \"$(cat q.sql)\" -pa2; curl -H 'X: a\nY: b' -u me:a3 h",
       "mysql -e 'select count(*) from t' -p[REDACTED]; mysql -e \"$(cat q.sql)\" -p[REDACTED]; curl -H 'X: a\nY: b' "
       "-u me:[REDACTED] h"},
      {"x\nmysql -pa1\nMYSQL_HOST=db A='b c' mysql -pa2; if true; then mysql -pa3; fi",
       "x\nmysql -p[REDACTED]\nMYSQL_HOST=db A='b c' mysql -p[REDACTED]; if true; then mysql -p[REDACTED]; fi"},
      {"sh -c 'mysql -uroot -pa1 -e \"select 1\"'; bash -lc \"docker login -u me -p a2 reg\"; sh -c redis-cli -a a3",
       "sh -c 'mysql -uroot -p[REDACTED] -e \"select 1\"'; bash -lc \"docker login -u me -p [REDACTED] reg\"; sh -c "
       "redis-cli -a [REDACTED]"},
      // The word that names a command ends where a second reading finds its
      // end: a value hidden inside it (a URL's password ";") does not end it.
      {"x://:;@/cargo login a1; x://u:p;q@h/mysql -pa2",
       "x://:[REDACTED]@/cargo login [REDACTED]; "
       "x://u:[REDACTED]@h/mysql -p[REDACTED]"},
      {"sh deploy.sh mysql -pfoo; bash -o pipefail -c 'mysql -pa1'",
       "sh deploy.sh mysql -p[REDACTED]; bash -o pipefail -c "
       "'mysql -p[REDACTED]'"},
      // Programs that run a command after their own options, their values
      // (a user, a host, a container) never taken for it.
      {"sudo -u docker mysql -u aws -pa1; sudo -E -u postgres redis-cli -a a2; env -i A=1 B='c d' mysql -pa3",
       "sudo -u docker mysql -u aws -p[REDACTED]; sudo -E -u postgres redis-cli -a [REDACTED]; env -i A=1 B='c d' "
       "mysql -p[REDACTED]"},
      {"exec mysql -pa1; nohup mysqldump -pa2 db & time mysql -pa3; nice -n 5 mysql -pa4; timeout 30 mysql -pa5",
       "exec mysql -p[REDACTED]; nohup mysqldump -p[REDACTED] db & time mysql -p[REDACTED]; nice -n 5 mysql "
       "-p[REDACTED]; timeout 30 mysql -p[REDACTED]"},
      {"xargs -a hosts -I{} sshpass -p a1 ssh {} uptime; xargs -n 1 redis-cli -a a2 -h",
       "xargs -a hosts -I{} sshpass -p [REDACTED] ssh {} uptime; xargs -n 1 redis-cli -a [REDACTED] -h"},
      {"runuser -u pg -- mysql -pa1; runuser --user=app redis-cli -a a2; runuser -l pg -c 'mysql -pa3'; runuser - "
       "pg -s /bin/sh -c \"mysql -pa4\"",
       "runuser -u pg -- mysql -p[REDACTED]; runuser --user=app redis-cli -a [REDACTED]; runuser -l pg -c 'mysql "
       "-p[REDACTED]'; runuser - pg -s /bin/sh -c \"mysql -p[REDACTED]\""},
      {"chroot /x mysql -pa1; chroot --userspec app:app /srv mysql -pa2; flock /tmp/l mysql -pa3; flock -w 5 /tmp/l "
       "-c 'mysql -pa4'",
       "chroot /x mysql -p[REDACTED]; chroot --userspec app:app /srv mysql -p[REDACTED]; flock /tmp/l mysql "
       "-p[REDACTED]; flock -w 5 /tmp/l -c 'mysql -p[REDACTED]'"},
      {"gosu app redis-cli -a a1; taskset -c 0,1 mysql -pa2; strace -f -o out.txt mysql -pa3; strace -e trace=open "
       "-u app mysql -pa4",
       "gosu app redis-cli -a [REDACTED]; taskset -c 0,1 mysql -p[REDACTED]; strace -f -o out.txt mysql "
       "-p[REDACTED]; strace -e trace=open -u app mysql -p[REDACTED]"},
      {"rlwrap mysql -pa1; rlwrap -H hist -C mysql mysql -pa2; poetry run mysql -pa3; poetry -C app run mysql -pa4; "
       "uv run --with pymysql mysql -pa5; pipenv run mysql -pa6; env - mysql -pa7",
       "rlwrap mysql -p[REDACTED]; rlwrap -H hist -C mysql mysql -p[REDACTED]; poetry run mysql -p[REDACTED]; "
       "poetry -C app run mysql -p[REDACTED]; uv run --with pymysql mysql -p[REDACTED]; pipenv run mysql "
       "-p[REDACTED]; env - mysql -p[REDACTED]"},
      // A launcher's option value that names a program runs none.
      {"runuser -u mysql -- ls -p x; flock -w mysql /l ls -p x; strace -o mysql ls -p x; rlwrap -C mysql ls -p x; "
       "gosu mysql ls -p x; chroot mysql ls -p x; taskset 3 mysql -pa1",
       "runuser -u mysql -- ls -p x; flock -w mysql /l ls -p x; strace -o mysql ls -p x; rlwrap -C mysql ls -p x; "
       "gosu mysql ls -p x; chroot mysql ls -p x; taskset 3 mysql -p[REDACTED]"},
      {"poetry run --directory mysql ls -p x; uv run --python mysql ls -p x; poetry show mysql -pa1; flock /l -c ls "
       "mysql -pa2",
       "poetry run --directory mysql ls -p x; uv run --python mysql ls -p x; poetry show mysql -pa1; flock /l -c ls "
       "mysql -p[REDACTED]"},
      {"sshpass -p a1 mysql -u root -pa2; sshpass -e ssh -p 22 docker@h; sshpass -f pw ssh h mysql -pa3; ssh mysql "
       "-pa4",
       "sshpass -p [REDACTED] mysql -u root -p[REDACTED]; sshpass -e ssh -p 22 docker@h; sshpass -f pw ssh h mysql "
       "-p[REDACTED]; ssh mysql -pa4"},
      {"docker exec -it db mysql -uroot -pa1; docker compose exec -u mysql db mysql -pa2; kubectl -n prod exec -it "
       "mysql-0 -- mysql -pa3",
       "docker exec -it db mysql -uroot -p[REDACTED]; docker compose exec -u mysql db mysql -p[REDACTED]; kubectl -n "
       "prod exec -it mysql-0 -- mysql -p[REDACTED]"},
      // Compose's own options before its "exec" or "run", and the engines'
      // "container exec" and "container run".
      {"docker compose -f dc.yml -p app exec -T db mysql -pa1; docker-compose --file dc.yml --env-file .env run --rm "
       "db "
       "mysql -pa2; podman-compose -p aws exec db redis-cli -a a3",
       "docker compose -f dc.yml -p app exec -T db mysql -p[REDACTED]; docker-compose --file dc.yml --env-file .env "
       "run --rm db mysql -p[REDACTED]; podman-compose -p aws exec db redis-cli -a [REDACTED]"},
      {"docker container exec -it -u mysql db mysql -pa1; podman container run --rm mysql:8 mysql -h db -pa2; docker "
       "compose -f x.yml up -d; docker -H tcp://h compose -p p logs -f db",
       "docker container exec -it -u mysql db mysql -p[REDACTED]; podman container run --rm mysql:8 mysql -h db "
       "-p[REDACTED]; docker compose -f x.yml up -d; docker -H tcp://h compose -p p logs -f db"},
      // A script option's long spelling, its script glued after "=" too.
      {"su - postgres --command 'mysql -pa1'; su --command=\"redis-cli -a a2\" redis; env --split-string='mysql "
       "-pa3' x; env --split-string 'mysql -pa4'",
       "su - postgres --command 'mysql -p[REDACTED]'; su --command=\"redis-cli -a [REDACTED]\" redis; env "
       "--split-string='mysql -p[REDACTED]' x; env --split-string 'mysql -p[REDACTED]'"},
      {"env --split-string=mysql -pa1; su --commandx mysql -pa2; env --split-stringx='mysql -pa3'",
       "env --split-string=mysql -p[REDACTED]; su --commandx mysql -pa2; env --split-stringx='mysql -pa3'"},
      {"docker run --rm -it -e A=1 mysql:8 mysql -h db -pa1; docker run -d redis redis-server --requirepass a2",
       "docker run --rm -it -e A=1 mysql:8 mysql -h db -p[REDACTED]; docker run -d redis redis-server --requirepass "
       "[REDACTED]"},
      {"ssh -p 2222 root@db mysql -pa1; ssh db 'redis-cli -a a2'; su - postgres -c 'mysql -pa3'",
       "ssh -p 2222 root@db mysql -p[REDACTED]; ssh db 'redis-cli -a [REDACTED]'; su - postgres -c 'mysql "
       "-p[REDACTED]'"},
      {"/usr/bin/sudo -u aws /usr/local/bin/mysql -pa1; C:\\Program Files\\My Tools\\mysql.exe -u docker -pa2",
       "/usr/bin/sudo -u aws /usr/local/bin/mysql -p[REDACTED]; C:\\Program Files\\My Tools\\mysql.exe -u docker "
       "-p[REDACTED]"},
      // Registry and cluster clients' logins take "-p" as docker's does;
      // their other subcommands' "-p" is something else.
      {"helm registry login -u me -p a1 reg; helm registry login reg --username AWS -p a2; helm install x -p y",
       "helm registry login -u me -p [REDACTED] reg; helm registry login reg --username AWS -p [REDACTED]; helm "
       "install x -p y"},
      {"buildah login -u me -p a1 quay.io; nerdctl login -u docker -pa2 reg; skopeo login --username me -p a3 reg",
       "buildah login -u me -p [REDACTED] quay.io; nerdctl login -u docker -p[REDACTED] reg; skopeo login --username "
       "me -p [REDACTED] reg"},
      {"oras login -u me -p a1 ghcr.io; crane auth login reg -u aws -p a2; oc login -u kubeadmin -p a3 "
       "https://api:6443",
       "oras login -u me -p [REDACTED] ghcr.io; crane auth login reg -u aws -p [REDACTED]; oc login -u kubeadmin -p "
       "[REDACTED] https://api:6443"},
      {"cf login -a https://api.cf -u me -p a1 -o org; nerdctl run -p 8080:80 img; oc port-forward -p x; crane push -p "
       "y",
       "cf login -a https://api.cf -u me -p [REDACTED] -o org; nerdctl run -p 8080:80 img; oc port-forward -p x; "
       "crane push -p y"},
      // SSHPASS and requirepass are secrets' names.
      {"SSHPASS=a1 sshpass -e ssh me@host; export SSHPASS=a2; redis-server --requirepass a3 --port 6380",
       "SSHPASS=[REDACTED] sshpass -e ssh me@host; export SSHPASS=[REDACTED]; redis-server --requirepass [REDACTED] "
       "--port 6380"},
      {"redis-cli CONFIG SET requirepass a1; redis-cli -h aws -n 0 config set requirepass a2; redis-cli config get "
       "requirepass",
       "redis-cli CONFIG SET requirepass [REDACTED]; redis-cli -h aws -n 0 config set requirepass [REDACTED]; "
       "redis-cli config get requirepass"},
      // SQL's passwords in a statement given on the command line.
      {"mysql -e \"CREATE USER 'app'@'%' IDENTIFIED BY 'a1'\"; mysql -e \"ALTER USER 'root'@'localhost' IDENTIFIED "
       "WITH mysql_native_password BY 'a 2'; FLUSH PRIVILEGES\"",
       "mysql -e \"CREATE USER 'app'@'%' IDENTIFIED BY [REDACTED]\"; mysql -e \"ALTER USER 'root'@'localhost' "
       "IDENTIFIED WITH mysql_native_password BY [REDACTED]; FLUSH PRIVILEGES\""},
      {"sqlplus / as sysdba <<< 'alter user scott identified by a1;'; x 'ALTER USER s IDENTIFIED BY a2 ACCOUNT UNLOCK'",
       "sqlplus / as sysdba <<< 'alter user scott identified by [REDACTED]'; x 'ALTER USER s IDENTIFIED BY [REDACTED] "
       "ACCOUNT UNLOCK'"},
      {"psql -c \"ALTER USER app WITH PASSWORD 'a1'\"; sudo -u postgres psql -c \"create role r login password "
       "'a''2';\"",
       "psql -c \"ALTER USER app WITH PASSWORD [REDACTED]\"; sudo -u postgres psql -c \"create role r login password "
       "[REDACTED]\""},
      {"x 'identified by prefixes (the'; x --password-file p; x \"the password\" 'a'",
       "x 'identified by prefixes (the'; x --password-file p; x \"the password\" 'a'"},
      // A secret's name after a "\n" or "\t" escape in a string.
      {"printf 'username=u\\npassword=a1\\n' | git credential approve; printf \"user=me\\ttoken=a2\\tx=1\"",
       "printf 'username=u\\npassword=[REDACTED]\\n' | git credential approve; printf "
       "\"user=me\\ttoken=[REDACTED]\\tx=1\""},
      // poetry's http-basic user in quotes holding a blank: the user shown,
      // the password after it hidden (in a line whose quotes are gone, the
      // command's last word).
      {"poetry config http-basic.corp \"John Smith\" a1; poetry config http-basic.x John Smith a2 --local; poetry "
       "config http-basic.y me",
       "poetry config http-basic.corp \"John Smith\" [REDACTED]; poetry config http-basic.x John Smith [REDACTED] "
       "--local; poetry config http-basic.y me"},
      // A program with no rules here (an interpreter, a launcher not in the
      // table, any other): its words are read for one that has them. An
      // interpreter's script is named by its file's base name.
      {"/usr/bin/python3 /opt/ci/bin/twine upload -u ci -p a1 dist/*; node /usr/lib/node_modules/npm/bin/npm config "
       "set //reg.example/:_authToken a2; python3 -m twine upload -p a3 x.whl; bash /usr/local/bin/twine upload "
       "--password a4",
       "/usr/bin/python3 /opt/ci/bin/twine upload -u ci -p [REDACTED] dist/*; node /usr/lib/node_modules/npm/bin/npm "
       "config set //reg.example/:_authToken [REDACTED]; python3 -m twine upload -p [REDACTED] x.whl; bash "
       "/usr/local/bin/twine upload --password [REDACTED]"},
      {"parallel mysqldump -uroot -pa1 {} ::: a b; nsenter -t 42 -n redis-cli -a a2 ping; su-exec app mysql -pa3; "
       "systemd-run --scope -p MemoryMax=1G mysqldump -pa4 db; /usr/bin/time -f \"%e %M\" mysqldump -pa5 db",
       "parallel mysqldump -uroot -p[REDACTED] {} ::: a b; nsenter -t 42 -n redis-cli -a [REDACTED] ping; su-exec app "
       "mysql -p[REDACTED]; systemd-run --scope -p MemoryMax=1G mysqldump -p[REDACTED] db; /usr/bin/time -f \"%e %M\" "
       "mysqldump -p[REDACTED] db"},
      // A command given as an option's value, and the first word of a
      // quoted part in the words of a program named so.
      {"docker run --entrypoint mysql mysql:8 -h db -uroot -pa1; docker run --entrypoint=redis-cli redis -a a2; podman "
       "run --health-cmd \"mysqladmin ping -pa3\" img; docker compose run --entrypoint mysql db -pa4",
       "docker run --entrypoint mysql mysql:8 -h db -uroot -p[REDACTED]; docker run --entrypoint=redis-cli redis -a "
       "[REDACTED]; podman run --health-cmd \"mysqladmin ping -p[REDACTED]\" img; docker compose run --entrypoint mysql "
       "db -p[REDACTED]"},
      {"find /x -name '*.sql' -exec mysql -pa1 db {} +; rsync -e \"sshpass -p a2 ssh\" -av s/ h:d/; rsync "
       "--rsh='sshpass -p a3 ssh' s/ h:d/; script -qc \"redis-cli -a a4\" /dev/null; ssh -o "
       "ProxyCommand=\"sshpass -p a5 ssh -W %h:%p jump\" app",
       "find /x -name '*.sql' -exec mysql -p[REDACTED] db {} +; rsync -e \"sshpass -p [REDACTED] ssh\" -av s/ h:d/; "
       "rsync --rsh='sshpass -p [REDACTED] ssh' s/ h:d/; script -qc \"redis-cli -a [REDACTED]\" /dev/null; ssh -o "
       "ProxyCommand=\"sshpass -p [REDACTED] ssh -W %h:%p jump\" app"},
      {"vagrant ssh -c \"mysql -uroot -pa1\"; sg docker \"docker login -u me -p a2 reg\"; sg docker -c 'mysql -pa3'",
       "vagrant ssh -c \"mysql -uroot -p[REDACTED]\"; sg docker \"docker login -u me -p [REDACTED] reg\"; sg docker -c "
       "'mysql -p[REDACTED]'"},
      // A program named so keeps its rules: its values never switch them.
      {"parallel docker login -u aws -p a1 reg; python3 deploy.py mysql -u docker -pa2; tool redis-cli -h aws -a a3",
       "parallel docker login -u aws -p [REDACTED] reg; python3 deploy.py mysql -u docker -p[REDACTED]; tool redis-cli "
       "-h aws -a [REDACTED]"},
      {"pip install httpie twine -U; systemctl restart mysql && apt-get install -y docker -p; python3 -m http.server "
       "8000; git rebase --continue; nsenter -t 1 -n ip addr; find . -name mysql -print; bash -x ./build.sh --prefix "
       "/opt; sh -c 'make -j4'",
       "pip install httpie twine -U; systemctl restart mysql && apt-get install -y docker -p; python3 -m http.server "
       "8000; git rebase --continue; nsenter -t 1 -n ip addr; find . -name mysql -print; bash -x ./build.sh --prefix "
       "/opt; sh -c 'make -j4'"},
      // NULs separate arguments as blanks do (a line as /proc gives it),
      // and stay.
      {"aider\0--api-key\0a1\0--model\0m"s, "aider\0--api-key\0[REDACTED]\0--model\0m"s},
      {"x TOKEN=ab\0cd y"s, "x TOKEN=[REDACTED]\0cd y"s},
      {"mysql\0-uroot\0-pa1\0db\0&&\0sh\0-c\0redis-cli -a a2"s,
       "mysql\0-uroot\0-p[REDACTED]\0db\0&&\0sh\0-c\0redis-cli -a [REDACTED]"s},
      {"curl\0-H\0X-Api-Key:\0a1\0-u\0me:a2\0https://h\0;\0docker\0login\0-p\0a3"s,
       "curl\0-H\0X-Api-Key:\0[REDACTED]\0-u\0me:[REDACTED]\0https://h\0;\0docker\0login\0-p\0[REDACTED]"s},
      {"env\0GITHUB_TOKEN=a1\0node\0x\0--password\0\0a2"s, "env\0GITHUB_TOKEN=[REDACTED]\0node\0x\0--password\0\0[REDACTED]"s},
      // What follows a hidden value and is no part of it stays: the next
      // pair of a list of them, the brackets and commas of the code around.
      {"mount -o user=u,password=a1,vers=3.0 //s/x /mnt; helm upgrade x c --set-string secrets.apiKey=a2,image.tag=1.2",
       "mount -o user=u,password=[REDACTED],vers=3.0 //s/x /mnt; helm upgrade x c --set-string "
       "secrets.apiKey=[REDACTED],image.tag=1.2"},
      {"python3 -c connect(host=\"h\", password=\"a1\"); x $(y --token a2) z; f(token = a3), g",
       "python3 -c connect(host=\"h\", password=[REDACTED]); x $(y --token [REDACTED]) z; f(token = [REDACTED]), g"},
      {"x --password=a(b) password=\"a)b\" --token=a,b token='a1'] --pass=a1,x=1 '--pass=a1,x=1'",
       "x --password=[REDACTED] password=[REDACTED] --token=[REDACTED] token=[REDACTED]] --pass=[REDACTED],x=1 "
       "'--pass=[REDACTED]'"},
      {"pulumi config set --secret dbPassword a1; pulumi config set --secret endpoint a2; pulumi config set region "
       "eu-west-1; pulumi config set -s prod app:apiKey a3; pulumi config set --secret x",
       "pulumi config set --secret dbPassword [REDACTED]; pulumi config set --secret endpoint [REDACTED]; pulumi "
       "config set region eu-west-1; pulumi config set -s prod app:apiKey [REDACTED]; pulumi config set --secret x"},
      // Short options run together, the one that takes the value last.
      {"curl -su api:a1 https://h; curl -sfu api:a2 https://h; curl -sSLu 'me:a 3' https://h; zip -rP a4 x.zip d",
       "curl -su api:[REDACTED] https://h; curl -sfu api:[REDACTED] https://h; curl -sSLu 'me:[REDACTED]' https://h; "
       "zip -rP [REDACTED] x.zip d"},
      {"curl -ou x https://h; curl -su me https://h; ssh -fu x h", "curl -ou x https://h; curl -su me https://h; ssh -fu x h"},
      // Passwords given as a tool's positional words.
      {"htpasswd -nbB admin a1; htpasswd -b /etc/h user a2; htpasswd -bBC 10 /etc/h u a3 && x; htpasswd -B /etc/h "
       "user; htpasswd -n admin",
       "htpasswd -nbB admin [REDACTED]; htpasswd -b /etc/h user [REDACTED]; htpasswd -bBC 10 /etc/h u [REDACTED] && "
       "x; htpasswd -B /etc/h user; htpasswd -n admin"},
      {"rabbitmqctl add_user app a1; rabbitmqctl -n r@h change_password app a2; rabbitmqctl add_vhost app x; "
       "rabbitmqctl set_permissions -p / app .* .* .*",
       "rabbitmqctl add_user app [REDACTED]; rabbitmqctl -n r@h change_password app [REDACTED]; rabbitmqctl "
       "add_vhost app x; rabbitmqctl set_permissions -p / app .* .* .*"},
      // Names of the password family run together, and ordinary words that
      // end alike.
      {"redis-server --masterauth a1; wp config create --dbpass=a2 --dbuser=wp; x --db-pass a3 --adminpass a4 "
       "--bypass b --compass c --passive d --multipass e",
       "redis-server --masterauth [REDACTED]; wp config create --dbpass=[REDACTED] --dbuser=wp; x --db-pass "
       "[REDACTED] --adminpass [REDACTED] --bypass b --compass c --passive d --multipass e"},
      // SQL's SET PASSWORD and PASSWORD().
      {"mysql -e \"SET PASSWORD FOR 'root'@'localhost' = PASSWORD('a1')\"; mysql -e SET PASSWORD FOR 'app'@'%' = "
       "'a''2'; x PASSWORD(\"a3\") PASSWORD(x)",
       "mysql -e \"SET PASSWORD FOR 'root'@'localhost' = PASSWORD([REDACTED])\"; mysql -e SET PASSWORD FOR 'app'@'%' "
       "= [REDACTED]; x PASSWORD([REDACTED]) PASSWORD(x)"},
      // A token as a URL's user; users that are names stay.
      {"git push https://0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b@github.com/o/r.git; git clone "
       "https://git@github.com/o/r; ssh://user@host; https://deploy-bot-01@h:8443/x",
       "git push https://[REDACTED]@github.com/o/r.git; git clone https://git@github.com/o/r; ssh://user@host; "
       "https://deploy-bot-01@h:8443/x"},
      // FreeRDP's "/p:", ipmitool's "-P", a registry login of az.
      {"xfreerdp /v:h /u:me /p:a1 /size:1024x768; wlfreerdp /u:me /password:a2 /v:h; xfreerdp /v:h -p a3; ls /p:x",
       "xfreerdp /v:h /u:me /p:[REDACTED] /size:1024x768; wlfreerdp /u:me /password:[REDACTED] /v:h; xfreerdp /v:h -p "
       "[REDACTED]; ls /p:x"},
      {"ipmitool -I lanplus -H 10.0.0.5 -U admin -P a1 chassis status; ipmitool -PA2x sdr; az acr login -n reg -u reg "
       "-p a3; az acr login --name reg; az vm create -p x",
       "ipmitool -I lanplus -H 10.0.0.5 -U admin -P [REDACTED] chassis status; ipmitool -P[REDACTED] sdr; az acr login "
       "-n reg -u reg -p [REDACTED]; az acr login --name reg; az vm create -p x"},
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
  // URLs whose password runs to an "@" far ahead, or that have none.
  EXPECT_EQ(MaskCommandLine(repeat("x://:a") + "@h"), "x://:[REDACTED]@h");
  EXPECT_EQ(MaskCommandLine(repeat("x://h:a/") + "@"), "x://h:[REDACTED]@");
  const std::string ports = repeat("x://h:8/@");
  EXPECT_TRUE(MaskCommandLine(ports) == ports);
  // Names whose look ahead finds nothing to hide.
  for (std::string_view unit :
       {"token:\n", "a token:\n  ", " Bearer a'", " token: a'", "{\"name\":\"TOKEN\",", "?a%5Bb%5D=&",
        "Authorization: Splunk ", " --key /a.b", "ghs_0123456789-", "cargo login x y", "sqlplus a/b@c "}) {
    SCOPED_TRACE(unit);
    std::string text = "\"";
    for (size_t i = 0; i < kRepeats / 5; ++i) text += unit;
    const std::string masked = MaskCommandLine(text);
    EXPECT_TRUE(MaskCommandLine(masked) == masked);
  }
  EXPECT_TRUE(MaskCommandLine(repeat("Cookie: a=1; ")) == repeat("Cookie: [REDACTED]; "));
  EXPECT_EQ(MaskCommandLine("curl -b " + repeat("a=1; ")), "curl -b [REDACTED]; ");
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
      // Sessions, one-time passwords, web tokens, short password names.
      {"jwt=a&session=b&sessionid=c&JSESSIONID=d&session_id=e&pass=f&pw=g&otp=h",
       "jwt=[REDACTED]&session=[REDACTED]&sessionid=[REDACTED]&JSESSIONID=[REDACTED]&session_id=[REDACTED]"
       "&pass=[REDACTED]&pw=[REDACTED]&otp=[REDACTED]"},
      {"session_count=5&sessions=2&passage=x&bypass=1", "session_count=5&sessions=2&passage=x&bypass=1"},
      // Names with brackets: the last part named.
      {"token[]=a&auth[token]=b&auth%5Btoken%5D=c&user[password][]=d&user[name]=e&auth[user]=f&[]=g",
       "token[]=[REDACTED]&auth[token]=[REDACTED]&auth%5Btoken%5D=[REDACTED]&user[password][]=[REDACTED]"
       "&user[name]=e&auth[user]=f&[]=g"},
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
