// The shapes in which command lines carry secrets, each with values of its
// own: the masking's table test checks what each becomes, and the agent's
// end-to-end test starts a process with each and searches what the daemon
// stored and serves for the values.
#pragma once

#include <string>
#include <vector>

namespace orvel::redact::testing {

struct SecretShape {
  std::string what;
  // A process's arguments, as the system keeps them apart.
  std::vector<std::string> args;
  // MaskArguments' answer.
  std::vector<std::string> masked;
  // Parts of the secret, none of which may be left anywhere.
  std::vector<std::string> secrets;
};

inline std::vector<SecretShape> SecretShapes() {
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nzqPemBodyLine2\n-----END PRIVATE KEY-----";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ6cTQ0In0.zq44jwtSignature";
  return {
      // Names in every spelling, as options.
      {"camelCase option", {"--accessToken", "zq01value"}, {"--accessToken", "[REDACTED]"}, {"zq01value"}},
      {"camelCase option", {"--clientSecret", "zq02value"}, {"--clientSecret", "[REDACTED]"}, {"zq02value"}},
      {"camelCase option", {"--authToken", "zq03value"}, {"--authToken", "[REDACTED]"}, {"zq03value"}},
      {"camelCase option", {"--dbPassword", "zq04value"}, {"--dbPassword", "[REDACTED]"}, {"zq04value"}},
      {"camelCase option", {"--apiToken", "zq05value"}, {"--apiToken", "[REDACTED]"}, {"zq05value"}},
      {"camelCase option", {"--apiKey", "zq06value"}, {"--apiKey", "[REDACTED]"}, {"zq06value"}},
      {"PascalCase option with =", {"--AccessToken=zq07value"}, {"--AccessToken=[REDACTED]"}, {"zq07value"}},
      {"snake_case option", {"--api_key", "zq08value"}, {"--api_key", "[REDACTED]"}, {"zq08value"}},
      {"kebab-case option with =", {"--api-key=zq09value"}, {"--api-key=[REDACTED]"}, {"zq09value"}},
      {"dot.case option", {"--api.key", "zq10value"}, {"--api.key", "[REDACTED]"}, {"zq10value"}},
      {"single-dash option", {"-password", "zq11value"}, {"-password", "[REDACTED]"}, {"zq11value"}},
      {"run-together lower case", {"--authtoken", "zq12value"}, {"--authtoken", "[REDACTED]"}, {"zq12value"}},
      // Variables.
      {"UPPER_CASE variable", {"OPENAI_API_KEY=zq13value"}, {"OPENAI_API_KEY=[REDACTED]"}, {"zq13value"}},
      {"camelCase variable", {"accessToken=zq14value"}, {"accessToken=[REDACTED]"}, {"zq14value"}},
      {"-e NAME VALUE", {"-e", "OPENAI_API_KEY", "zq15value"}, {"-e", "OPENAI_API_KEY", "[REDACTED]"}, {"zq15value"}},
      {"--env NAME VALUE", {"--env", "HF_TOKEN", "zq16value"}, {"--env", "HF_TOKEN", "[REDACTED]"}, {"zq16value"}},
      {"-e NAME=VALUE", {"-e", "ANTHROPIC_API_KEY=zq17value"}, {"-e", "ANTHROPIC_API_KEY=[REDACTED]"}, {"zq17value"}},
      // Query parameters.
      {"camelCase query parameter",
       {"https://api.orvel.example/v1?accessToken=zq18value&page=2"},
       {"https://api.orvel.example/v1?accessToken=[REDACTED]&page=2"},
       {"zq18value"}},
      {"Authorization query parameter",
       {"https://api.orvel.example/v1?x=1&Authorization=Bearer%20zq19value"},
       {"https://api.orvel.example/v1?x=1&Authorization=[REDACTED]"},
       {"zq19value"}},
      {"sig query parameter",
       {"https://store.orvel.example/b/f?sv=2024&sig=zq20value%3D&se=2030"},
       {"https://store.orvel.example/b/f?sv=2024&sig=[REDACTED]&se=2030"},
       {"zq20value"}},
      {"X-Amz-Signature query parameter",
       {"https://s3.orvel.example/o?X-Amz-Date=20300101&X-Amz-Signature=zq21value"},
       {"https://s3.orvel.example/o?X-Amz-Date=20300101&X-Amz-Signature=[REDACTED]"},
       {"zq21value"}},
      // JSON and YAML.
      {"JSON passed inline",
       {"--mcp-config", R"({"mcpServers":{"gh":{"command":"npx","env":{"GITHUB_TOKEN":"zq22value"}}}})"},
       {"--mcp-config", R"({"mcpServers":{"gh":{"command":"npx","env":{"GITHUB_TOKEN":"[REDACTED]"}}}})"},
       {"zq22value"}},
      {"JSON camelCase member",
       {"--config", R"({"apiKey":"zq23value"})"},
       {"--config", R"({"apiKey":"[REDACTED]"})"},
       {"zq23value"}},
      {"JSON snake_case member, a blank and an escaped quote",
       {"--config", R"({"api_key": "zq24value \"zq24more\"", "model": "m"})"},
       {"--config", R"({"api_key": "[REDACTED]", "model": "m"})"},
       {"zq24value", "zq24more"}},
      {"JSON list of an option and its value",
       {"--mcp-config", R"({"mcpServers":{"x":{"args":["-y","srv","--token","zq25value"]}}})"},
       {"--mcp-config", R"({"mcpServers":{"x":{"args":["-y","srv","--token","[REDACTED]"]}}})"},
       {"zq25value"}},
      {"JSON inside a JSON string",
       {"--payload", R"({"config":"{\"token\":\"zq26value\"}"})"},
       {"--payload", R"({"config":"{\"token\":\"[REDACTED]\"}"})"},
       {"zq26value"}},
      {"JSON member holding an object",
       {"--config", R"({"credentials":{"user":"u","pass":"zq27value"},"model":"m"})"},
       {"--config", R"({"credentials":[REDACTED],"model":"m"})"},
       {"zq27value"}},
      {"JSON member with blanks before its colon",
       {"x", "--data", R"({"user":"u","password" : "zq50value"})"},
       {"x", "--data", R"({"user":"u","password" : "[REDACTED]"})"},
       {"zq50value"}},
      {"JSON member over lines, a blank before its colon",
       {"{\n  \"apiKey\" : \"zq51value\"\n}"},
       {"{\n  \"apiKey\" : \"[REDACTED]\"\n}"},
       {"zq51value"}},
      {"YAML member",
       {"--config", "model: m\napi_key: zq28value zq28more\nregion: eu\n"},
       {"--config", "model: m\napi_key: [REDACTED]\nregion: eu\n"},
       {"zq28value", "zq28more"}},
      // Headers.
      {"header with a scheme",
       {"-H", "Authorization: token zq29value"},
       {"-H", "Authorization: token [REDACTED]"},
       {"zq29value"}},
      {"header named as a secret",
       {"--header", "X-Api-Key: zq30value zq30more"},
       {"--header", "X-Api-Key: [REDACTED]"},
       {"zq30value", "zq30more"}},
      {"header glued to --header=",
       {"curl", "--header=Authorization: Digest username=\"u\", response=\"zq52value\"", "https://h"},
       {"curl", "--header=Authorization: Digest [REDACTED]", "https://h"},
       {"zq52value"}},
      {"header glued to -H, its value with a blank",
       {"curl", "-HAuthorization: Bearer zq53value zq53more", "https://h"},
       {"curl", "-HAuthorization: Bearer [REDACTED]", "https://h"},
       {"zq53value", "zq53more"}},
      {"cookie header", {"-H", "Cookie: session=zq31value; theme=dark"}, {"-H", "Cookie: [REDACTED]"}, {"zq31value"}},
      // Values that hold blanks or lines.
      {"quoted value with a blank",
       {"--api-key", "zq32value zq32more"},
       {"--api-key", "[REDACTED]"},
       {"zq32value", "zq32more"}},
      {"PEM block after --private-key",
       {"--private-key", pem},
       {"--private-key", "[REDACTED]"},
       {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "zqPemBodyLine2"}},
      {"option with = and a blank in its value",
       {"--api-key=zq33value zq33more"},
       {"--api-key=[REDACTED]"},
       {"zq33value", "zq33more"}},
      // Other secret words.
      {"--github-pat", {"--github-pat", "zq34value"}, {"--github-pat", "[REDACTED]"}, {"zq34value"}},
      {"--pat", {"--pat", "zq35value"}, {"--pat", "[REDACTED]"}, {"zq35value"}},
      {"--passphrase", {"--passphrase", "zq36value"}, {"--passphrase", "[REDACTED]"}, {"zq36value"}},
      {"--pwd", {"--pwd", "zq37value"}, {"--pwd", "[REDACTED]"}, {"zq37value"}},
      {"--cookie", {"--cookie", "session=zq38value"}, {"--cookie", "[REDACTED]"}, {"zq38value"}},
      // A zero-width space between a name and its value.
      {"zero-width space before the value",
       {"--token\xe2\x80\x8bzq39value"},
       {"--token\xe2\x80\x8b[REDACTED]"},
       {"zq39value"}},
      {"zero-width space ending the option",
       {"--api-key\xe2\x80\x8b", "zq40value"},
       {"--api-key\xe2\x80\x8b", "[REDACTED]"},
       {"zq40value"}},
      // Text glued after a closing quote, in a shell line.
      {"glued after double quotes",
       {"sh", "-c", "TOKEN=\"zq41value\"zq41more exec claude"},
       {"sh", "-c", "TOKEN=[REDACTED]"},
       {"zq41value", "zq41more"}},
      {"glued after single quotes",
       {"sh", "-c", "claude --token 'zq42value'zq42more --resume"},
       {"sh", "-c", "claude --token [REDACTED] --resume"},
       {"zq42value", "zq42more"}},
      {"empty quotes before the value",
       {"sh", "-c", "PASSWORD=''''zq43value claude"},
       {"sh", "-c", "PASSWORD=[REDACTED]"},
       {"zq43value"}},
      // By position and shape, whatever the name.
      {"web token", {"--header", "X-Session: " + jwt}, {"--header", "X-Session: [JWT_REDACTED]"}, {jwt}},
      {"bearer credentials",
       {"sh", "-c", "curl -H 'X-Auth: Bearer zq45value' https://api.orvel.example"},
       {"sh", "-c", "curl -H 'X-Auth: Bearer [REDACTED]' https://api.orvel.example"},
       {"zq45value"}},
      {"URL password",
       {"--database-url", "postgres://admin:zq46value@db.orvel.example:5432/x"},
       {"--database-url", "postgres://admin:[REDACTED]@db.orvel.example:5432/x"},
       {"zq46value"}},
      {"MySQL client password",
       {"mysql", "-uroot", "-pzq47value", "shop"},
       {"mysql", "-uroot", "-p[REDACTED]", "shop"},
       {"zq47value"}},
      {"provider key",
       {"--model", "x", "sk-proj-zq48valueABCDEFGH0123"},
       {"--model", "x", "[KEY_REDACTED]"},
       {"zq48value"}},
      {"GitHub token",
       {"clone", "ghp_zq49value000000000000000000000000000"},
       {"clone", "[GITHUB_PAT_REDACTED]"},
       {"zq49value"}},
  };
}

}  // namespace orvel::redact::testing
