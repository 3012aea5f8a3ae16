// Masking: masking masked text changes nothing (a line, a list of
// arguments, a query), and a secret given in any of the shapes below, with
// any text before and after it, leaves no byte of itself behind. Masking
// takes a bounded number of steps per byte, whatever the input; and what
// is masked of a start of the text only (MaskCommandLinePrefix, with a
// short reach so that short inputs meet its bounds) is a start of what
// masking the whole gives.
//
// Input: byte 0 picks the shape (with byte 1's highest bit, one of the
// later shapes), byte 1 whether the text is a list of arguments or one line
// (and for YAML on the lines below, whether the line keeps the quotes of
// its argument or has them joined away); the rest is
// the secret's seed, the text before and the text after, separated by NUL
// bytes. The secret is written with bytes 0xF8 to 0xFF only, which are
// taken out of the text around it, so any such byte left in the answer is a
// piece of the secret. A published token's shape is made of letters and
// digits: its run is drawn from the seed and taken out of the text around
// it, and must not be left whole. The whole input is also masked as it is,
// as a line and as arguments separated by NUL bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/fuzz/fuzz.h"
#include "internal/redact/mask.h"

namespace {

using orvel::fuzz::Check;
namespace redact = orvel::redact;

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool IsSecretByte(char c) { return static_cast<unsigned char>(c) >= 0xF8; }

bool HasSecretByte(std::string_view text) {
  for (char c : text) {
    if (IsSecretByte(c)) return true;
  }
  return false;
}

// The text without secret bytes, and in a line without quotes or
// backslashes, which could make the shape stand in a quoted part.
std::string Around(std::string_view text, bool line) {
  std::string out;
  for (char c : text) {
    if (IsSecretByte(c) || (line && (c == '"' || c == '\'' || c == '\\'))) continue;
    out += c;
  }
  return out;
}

// A shape as arguments and as a shell line, for the secret `s` (and a
// second part `t` where the shape allows a blank in a value). A token's
// shape carries its run in `token`.
struct Shape {
  std::vector<std::string> args;
  std::string line;
  std::string token;
};

// A token of `prefix` whose run is drawn from `seed`: at least 40
// characters of letters and digits.
Shape TokenShape(std::string_view prefix, std::string_view seed, bool as_url_user) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string run;
  for (char c : seed) run += kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  while (run.size() < 40) run += kAlphabet[(run.size() * 7) % kAlphabet.size()];
  const std::string token = std::string(prefix) + run;
  const std::string text = as_url_user ? "https://" + token + "@github.com/o/r" : token;
  return {{"--repo", text}, "--repo " + text, run};
}

Shape MakeShape(unsigned which, const std::string& s, const std::string& t, bool joined) {
  switch (which) {
    case 0: return {{"--accessToken", s}, "--accessToken " + s};
    case 1: return {{"--api-key=" + s}, "--api-key=" + s};
    case 2: return {{"FOO_TOKEN=" + s}, "FOO_TOKEN=" + s};
    case 3: return {{"-e", "OPENAI_API_KEY", s}, "-e OPENAI_API_KEY " + s};
    case 4: return {{"--env", "HF_TOKEN", s}, "--env HF_TOKEN " + s};
    case 5: {
      const std::string json = R"({"mcpServers":{"gh":{"env":{"GITHUB_TOKEN":")" + s + " " + t + R"("}}}})";
      return {{"--mcp-config", json}, "--mcp-config '" + json + "'"};
    }
    case 6: {
      const std::string json = R"({"x":{"args":["--token",")" + s + R"("]}})";
      return {{json}, "'" + json + "'"};
    }
    case 7: return {{"--config", "model: m\napi_key: " + s + " " + t + "\n"}, "'api_key: " + s + " " + t + "'"};
    case 8: return {{"-H", "Authorization: token " + s + " " + t}, "-H 'Authorization: token " + s + " " + t + "'"};
    case 9: {
      const std::string url = "https://h.orvel.example/x?a=1&X-Amz-Signature=" + s + "&b=2";
      return {{url}, url};
    }
    case 10: return {{"--api-key", s + " " + t}, "--api-key '" + s + " " + t + "'"};
    case 11: return {{"sh", "-c", "TOKEN=\"" + s + "\"" + t + " run"}, "TOKEN=\"" + s + "\"" + t};
    case 12: return {{"--token", "'" + s + "'" + t}, "--token '" + s + "'" + t};
    case 13: return {{"mysql", "-u", "root", "-p" + s}, "mysql -u root -p" + s};
    case 14: return {{"-H", "X-Auth: Bearer " + s}, "-H Authorization: Bearer " + s};
    case 15:
      return {{"postgres://admin:" + s + "@db.orvel.example/x"}, "postgres://admin:" + s + "@db.orvel.example/x"};
    case 16: return {{"--token\xe2\x80\x8b" + s}, "--token\xe2\x80\x8b " + s};
    case 17: {
      const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + s + "\n" + t + "\n-----END PRIVATE KEY-----";
      return {{"--private-key", pem}, "--private-key '" + pem + "'"};
    }
    case 18: return {{"--cookie", "session=" + s}, "--cookie session=" + s};
    case 19: {
      const std::string json = "{\"user\":\"u\",\n  \"password\" :\t\"" + s + " " + t + "\"}";
      return {{"--data", json}, "--data '" + json + "'"};
    }
    case 20: {
      const std::string url = "postgresql://app:" + s + "#" + t + "?x/y'z@db.orvel.example/prod";
      return {{"--db", url}, "--db " + url};
    }
    case 21: {
      const std::string url = "https://me@corp.orvel.example:" + s + "@git.orvel.example/r.git";
      return {{url}, url};
    }
    case 22: {
      const std::string yaml = "token:\n  " + s + "\n  " + t + "\nregion: eu";
      // Joined, after other words, a plain value is hidden as in running
      // text: a password's whatever it looks like.
      if (joined) return {{"--config", yaml}, "--config password:\n  " + s + "\n  " + t + "\nregion: eu"};
      return {{"--config", yaml}, "--config '" + yaml + "'"};
    }
    case 23: {
      const std::string yaml = "- apiKey: |\n    " + s + "\n    " + t + "\n  next: x";
      if (joined) return {{"--config", yaml}, "--config apiKey: |\n    " + s + "\n    " + t + "\nregion: eu"};
      return {{"--config", yaml}, "--config '" + yaml + "'"};
    }
    case 24:
      return {{"sh", "-c", "curl -H Authorization: Splunk " + s + " -X POST"}, "curl -H Authorization: SSWS " + s};
    case 25: return {{"sh", "-c", "curl -H Cookie: a=1; b=" + s}, "curl -H Cookie: a=1; theme=dark; b=" + s};
    case 26: return {{"curl", "-u", "admin:" + s + " " + t}, "curl --proxy-user=admin:" + s};
    case 27: return {{"docker", "login", "-u", "me", "-p", s}, "podman login -p" + s};
    case 28: return {{"sshpass", "-p" + s, "ssh", "-p", "22"}, "sshpass -p " + s + " ssh -p 22"};
    case 29: return {{"keytool", "-storepass", s, "DB_PASS=" + t}, "DB_PASS=" + s + " keytool -keypass " + t};
    case 30: return {{"aws", "configure", "set", "aws_secret_access_key", s}, "yarn config set npmAuthToken " + s};
    case 31: return {{"cargo", "login", s}, "vault login " + s};
    case 32: return {{"curl", "-b", "session=" + s}, "curl -b session=" + s + "; theme=" + t};
    case 33: return {{"python3", "-c", "api_key = '" + s + " " + t + "'"}, "const token = \"" + s + " " + t + "\""};
    case 34: {
      const std::string json = R"([{"name":"OPENAI_API_KEY","value":")" + s + " " + t + R"("}])";
      return {{"--overrides", json}, "--overrides '" + json + "'"};
    }
    case 35: {
      const std::string url = "https://h.orvel.example/x?api%5Fkey=" + s + "&auth%5Btoken%5D=" + t + "&b=2";
      return {{url}, url};
    }
    case 36: return {{"sqlplus", "system/" + s + "@db"}, "smbclient -U me%" + s};
    case 37: return {{"mysql", "-p" + s}, "7z x -p" + s};
    default: return {};
  }
}
constexpr unsigned kShapes = 38;
constexpr unsigned kFirstShapes = 20;

// Shapes picked by byte 1's highest bit, which no input kept before they
// came has set.
Shape MakeLaterShape(unsigned which, const std::string& s, const std::string& t) {
  switch (which) {
    case 0: {
      const std::string jdbc = "jdbc:sqlserver://db:1433;databaseName=app;user=sa;password=" + s + ";encrypt=true";
      return {{"-cp", "app.jar", "Main", jdbc}, "java -cp app.jar Main \"" + jdbc + "\""};
    }
    case 1: {
      const std::string dotnet = "Server=db;User Id=sa;Password=" + s + " " + t + ";Encrypt=true";
      return {{"--connection", dotnet}, "--connection \"" + dotnet + "\" Uid=sa;Pwd=" + s + ";x=1"};
    }
    case 2: return {{"skopeo", "copy", "--src-creds", "me:" + s, "docker://a"}, "podman login --creds=me:" + s + " q"};
    case 3: return {{"lftp", "-u", "me," + s, "ftp.orvel.example"}, "lftp -u me," + s + " ftp.orvel.example"};
    case 4: {
      // A password that holds "@" and ":" in a URL's authority, after a
      // port or after a pair that holds ":".
      const std::string port = "jdbc:sqlserver://db:1433;user=sa;password=" + s + "@" + t + ";encrypt=true";
      return {{"-cp", "app.jar", "Main", port}, "java Main jdbc:sqlserver://db;user=a:b;pwd=" + s + ":x@" + t + ";y=1"};
    }
    // Users and hosts named as programs; registry logins; launchers.
    case 5: return {{"docker", "login", "-u", "AWS", "-p", s, "reg"}, "docker login -u docker -p" + s + " reg"};
    case 6: return {{"mysql", "-u", "docker", "-p" + s}, "redis-cli -h aws -a " + s};
    case 7: return {{"helm", "registry", "login", "-u", "me", "-p", s, "reg"}, "crane auth login reg -u me -p " + s};
    case 8: return {{"sudo", "-u", "docker", "mysql", "-u", "aws", "-p" + s}, "docker exec -it db mysql -uroot -p" + s};
    // Names: SSHPASS, requirepass, SQL's passwords, a name after "\n".
    case 9: return {{"SSHPASS=" + s, "sshpass", "-e", "ssh", "me@host"}, "redis-server --requirepass " + s};
    case 10:
      return {{"redis-cli", "-h", "cache", "CONFIG", "SET", "requirepass", s}, "redis-cli config set requirepass " + s};
    case 11:
      return {{"mysql", "-e", "CREATE USER 'a'@'%' IDENTIFIED BY '" + s + " " + t + "'"},
              "psql -c \"ALTER USER app WITH PASSWORD '" + s + " " + t + "'\""};
    case 12: return {{"printf", "username=u\\npassword=" + s + "\\n"}, "printf 'user=me\\tpassword=" + s + "\\n'"};
    // poetry's http-basic user holding a blank, the password the command's
    // last word.
    case 13:
      return {{"poetry", "config", "http-basic.corp", "John Smith", s, ";"},
              "poetry config http-basic.corp 'John Smith' " + s + " ;"};
    default: return {};
  }
}
constexpr unsigned kLaterShapes = 14;

// The token shapes, after the others.
constexpr std::string_view kTokenPrefixes[] = {"ghs_", "github_pat_", "glpat-", "xoxb-", "npm_",
                                               "hvs.", "sk-ant-",     "hf_",    "AIza",  "pypi-AgE"};
constexpr unsigned kTokenShapes = std::size(kTokenPrefixes);

// `text` without any whole copy of `token`.
std::string Without(std::string text, std::string_view token) {
  for (size_t at = text.find(token); !token.empty() && at != std::string::npos; at = text.find(token)) {
    text.erase(at, token.size());
  }
  return text;
}

// The most steps masking takes per byte of its input, and for any input
// (mask.h: each scan takes a bounded number per byte). The vocabulary's
// words repeated take fewer than 20; a scan that read a word again from
// each position inside it takes more past a few KiB (the seeds of words
// glued to themselves are 8 KiB), thousands at the sizes fuzzed.
constexpr uint64_t kMaxStepsPerByte = 64;
constexpr uint64_t kMaxStepsPerCall = 1000;

// `mask()` masks `bytes` bytes within the bound on steps.
template <typename F>
auto Bounded(size_t bytes, F mask) {
  const uint64_t before = redact::MaskingSteps();
  auto out = mask();
  Check(redact::MaskingSteps() - before <= kMaxStepsPerByte * bytes + kMaxStepsPerCall,
        "masking takes a bounded number of steps per byte");
  return out;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i > 0 ? " " : "") + args[i];
  return out;
}

// With a short reach, which short inputs meet: masking masked text changes
// nothing, and the masked start of a text, or of a list of arguments, is a
// start of the whole masked, at most as long as asked.
void CheckStarts(std::string_view text, const std::vector<std::string>& args, size_t reach) {
  constexpr size_t kWhole = std::string::npos;
  const std::string line = redact::MaskCommandLineWithReach(text, kWhole, reach);
  Check(redact::MaskCommandLineWithReach(line, kWhole, reach) == line,
        "masking a masked line changes nothing, with a short reach");
  const std::vector<std::string> masked = redact::MaskArgumentsWithReach(args, kWhole, reach);
  Check(redact::MaskArgumentsWithReach(masked, kWhole, reach) == masked,
        "masking masked arguments changes nothing, with a short reach");
  const std::string joined = Joined(masked);
  for (size_t keep : {text.size() / 4, text.size() / 2, text.size() * 3 / 4}) {
    const std::string start = Bounded(text.size(), [&] { return redact::MaskCommandLineWithReach(text, keep, reach); });
    Check(start.size() <= keep && line.starts_with(start), "a line's masked start is a start of the whole masked");
    const std::vector<std::string> first =
        Bounded(text.size(), [&] { return redact::MaskArgumentsWithReach(args, keep, reach); });
    const std::string first_joined = Joined(first);
    Check(first.size() <= args.size() && first_joined.size() <= keep && joined.starts_with(first_joined),
          "the masked start of a list of arguments is a start of the whole masked");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = orvel::fuzz::Text(data, size);

  const std::string line = Bounded(size, [&] { return redact::MaskCommandLine(std::string(text)); });
  Check(redact::MaskCommandLine(line) == line, "masking a masked line changes nothing");
  // The daemon keeps a short masked line as it is: masking never cuts a
  // character of a text that is UTF-8.
  Check(orvel::base::ToValidUTF8(text) != text || orvel::base::ToValidUTF8(line) == line,
        "masking a UTF-8 line keeps it UTF-8");
  const std::vector<std::string> args = Split(text, '\0');
  const std::vector<std::string> masked = Bounded(size, [&] { return redact::MaskArguments(args); });
  Check(masked.size() == args.size(), "as many arguments come back as were given");
  Check(redact::MaskArguments(masked) == masked, "masking masked arguments changes nothing");
  const std::string query = Bounded(size, [&] { return redact::MaskQuery(text); });
  Check(redact::MaskQuery(query) == query, "masking a masked query changes nothing");
  CheckStarts(text, args, 32 + size % 57);

  if (size < 2) return 0;
  // Byte 0 below 128 picks one of the first shapes, as it did for the
  // inputs kept before the others came; from 128, one of the others.
  const unsigned which =
      data[0] < 128 ? data[0] % kFirstShapes : kFirstShapes + (data[0] - 128) % (kShapes - kFirstShapes + kTokenShapes);
  const bool as_line = (data[1] & 1) != 0;
  const std::vector<std::string> parts = Split(text.substr(2), '\0');
  std::string s;
  for (char c : parts[0]) s += static_cast<char>(0xF8 | (c & 7));
  if (s.empty()) s = "\xF8";
  const std::string t = s + "\xFF";
  const Shape shape = (data[1] & 0x80) != 0 ? MakeLaterShape(data[0] % kLaterShapes, s, t)
                      : which < kShapes     ? MakeShape(which, s, t, (data[1] & 4) != 0)
                                            : TokenShape(kTokenPrefixes[which - kShapes], parts[0], (data[1] & 2) != 0);
  const std::string before = parts.size() > 1 ? Without(Around(parts[1], as_line), shape.token) : "";
  const std::string after = parts.size() > 2 ? Without(Around(parts[2], as_line), shape.token) : "";
  auto secret_left = [&](std::string_view out) {
    return HasSecretByte(out) || (!shape.token.empty() && out.find(shape.token) != std::string_view::npos);
  };

  // Neutral words between the text before and the shape: a name at the
  // end of that text takes them for its value (an authorization of a
  // scheme not known, two), not the shape's first word; then ";", after
  // which the shape's first word starts a command (a program's name).
  if (as_line) {
    const std::string out = redact::MaskCommandLine(before + " x x ; " + shape.line + " " + after);
    Check(!secret_left(out), "no byte of a secret is left in a line");
  } else {
    std::vector<std::string> list = Split(before, '\x01');
    list.emplace_back("x");
    list.emplace_back("x");
    list.emplace_back(";");
    list.insert(list.end(), shape.args.begin(), shape.args.end());
    for (std::string& a : Split(after, '\x01')) list.push_back(std::move(a));
    for (const std::string& a : redact::MaskArguments(list)) {
      Check(!secret_left(a), "no byte of a secret is left in the arguments");
    }
  }
  const std::string q = redact::MaskQuery(Around(parts.size() > 1 ? parts[1] : "", false) + "&accessToken=" + s + "&" +
                                          Around(parts.size() > 2 ? parts[2] : "", false));
  Check(!HasSecretByte(q), "no byte of a secret is left in a query");
  return 0;
}
