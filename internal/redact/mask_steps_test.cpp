// The work masking takes, counted in steps (builds for tests count them:
// mask.h), so that linear time is shown without timing anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/redact/cut.h"
#include "internal/redact/mask.h"

namespace orvel::redact {
namespace {

#ifdef ORVEL_REDACT_COUNT_STEPS

// The rule's vocabulary: every prefix of a token's shape, the schemes,
// what makes a URL, quotes, the programs' names and options, the starts of
// YAML, JSON and key blocks, the spellings of names and their values.
std::vector<std::string> Vocabulary() {
  std::vector<std::string> words = {
      // Token shapes, their prefixes alone and with a run, and the
      // gateway's; a webhook's host and path.
      "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-", "xoxa-", "xoxb-", "xoxe-", "xoxo-", "xoxp-", "xoxr-",
      "xoxs-", "npm_", "pypi-AgE", "hvs.", "hvb.", "hf_", "AIza", "sk-ant-", "sk-proj-", "sk-svcacct-", "sk-admin-",
      "ghp_", "sk-", "sk_live_", "sk_test_", "AKIA", "akia", "eyJ", ".eyJ", "eyJa.eyJb.", "eyJa.eyJ",
      "ghs_0123456789abcdefghijABCDEFGHIJ0123", "hooks.slack.com/services/", "hooks.slack.com/services/T0/",
      "hooks.slack.com/services//", "/",
      // Authorization's schemes, headers.
      "Basic ", "Bearer ", "Digest ", "Negotiate ", "NTLM ", "token ", "Bot ",
      "Authorization: ", "Authorization: Bearer ", "Authorization: Splunk ", "Cookie: a=1; ", "-H Cookie: a=1; ",
      // URLs and queries.
      "://", "@", "x://", "a://b:c", "x://h:a/", "x://:a", "x://h:8/@", "x://u:p@h/", "x://h:a@", "x://[::1", ":", "?",
      "&", "=", "#", "?token=", "&token=a", "?a%5Bb%5D=&", "api%5Fkey=", "%",
      // Quotes and escapes.
      "\"", "'", "\\", "\\\"", "'\"", "`", "a'b",
      // Programs and their options.
      "mysql ", "mariadb ", "sshpass ", "docker ", "podman ", "mongo ", "redis-cli ", "sqlcmd ", "ldap ", "lftp ",
      "zip ", "unzip ", "7z ", "openssl ", "twine ", "dotnet ", "az ", "doctl ", "curl ", "http ", "smbclient ",
      "sqlplus ", "aws ", "npm ", "yarn ", "pnpm ", "poetry ", "cargo ", "vault ", "mysql", "-p", "mysql -p",
      "docker login -p ", "curl -u a:", "curl -b ", "sqlplus a/b@c ", "lftp -u a,", "poetry config http-basic.x ",
      "poetry config pypi-token.x ", "cargo login ", "cargo login x ", "aws configure set token ",
      "az keyvault secret set --value ", "openssl enc -k ",
      // YAML, JSON, key blocks.
      "token:\n", "token: |\n", "a token:\n  ", "- ", "  ", "\n", "apiKey: >-\n  ", "token:\n  a\n", "token:\n  \n",
      "{", "[", "}", "]", ",", "{\"token\":", "\"token\":\"", "{\"name\":\"TOKEN\",\"value\":\"", "\\\"token\\\":\\\"",
      "[\"--token\",\"", "{token: ", "\"token\" : ", "-----BEGIN PRIVATE KEY-----", "-----BEGIN",
      "-----END PRIVATE KEY-----", "-----", "-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\n",
      // Names and values.
      ";password=", ";pwd=", "Password=a;", "-e ", "--env ", "-e TOKEN ", "--token=", "TOKEN= ", "token = ", "--creds ",
      "--creds a:", "--no-token ", "--key ~/.a ", "\xe2\x80\x8b", "\xc2\xa0", "x", " ", "-", "--", "a-b", "aB1cD2eF3",
      "dXNlcjpwYXNz="};
  for (std::string_view word : {"key", "token", "secret", "password", "pwd", "pass", "pw", "auth", "authorization",
                                "cookie", "credentials", "creds"}) {
    words.push_back("--" + std::string(word) + " ");
    words.push_back(std::string(word) + "=");
    words.push_back(std::string(word) + ": ");
  }
  return words;
}

// `unit` repeated, whole, to at most `size` bytes.
std::string Repeated(std::string_view unit, size_t size) {
  std::string out(unit);
  out.reserve(size);
  while (2 * out.size() <= size) out += out;
  out.append(out, 0, (size - out.size()) / unit.size() * unit.size());
  return out;
}

uint64_t StepsOf(const std::function<void()>& mask) {
  const uint64_t before = MaskingSteps();
  mask();
  return MaskingSteps() - before;
}

// Masking takes a bounded number of steps per byte: each word of the
// vocabulary repeated to 64 KiB and to 256 KiB, glued to itself and apart,
// takes about four times the steps at four times the size, through every
// entry (a scan that read a word again from each position inside it, as
// a Slack webhook's host glued to itself once was, takes sixteen).
TEST(MaskingStepsTest, EveryWordOfTheVocabularyRepeatedTakesStepsInProportion) {
  constexpr size_t kSmall = 64 * 1024;
  constexpr size_t kLarge = 256 * 1024;
  constexpr double kMaxRatio = 4.6;
  constexpr uint64_t kMaxStepsPerByte = 40;
  struct Entry {
    const char* name;
    std::function<void(const std::string& word, bool apart, size_t size)> mask;
  };
  const Entry entries[] = {
      {"MaskCommandLine", [](const std::string& word, bool apart,
                             size_t size) { MaskCommandLine(Repeated(apart ? word + " " : word, size)); }},
      {"MaskArguments",
       [](const std::string& word, bool apart, size_t size) {
         // Apart, each word is an argument of its own.
         if (!apart) {
           MaskArguments({Repeated(word, size)});
         } else {
           MaskArguments(std::vector<std::string>(size / (word.size() + 1), word));
         }
       }},
      {"MaskQuery",
       [](const std::string& word, bool apart, size_t size) { MaskQuery(Repeated(apart ? word + " " : word, size)); }},
  };
  for (const std::string& word : Vocabulary()) {
    for (const bool apart : {false, true}) {
      for (const Entry& e : entries) {
        SCOPED_TRACE(::testing::PrintToString(word) + (apart ? " apart" : " glued") + " through " + e.name);
        const uint64_t small = StepsOf([&] { e.mask(word, apart, kSmall); });
        const uint64_t large = StepsOf([&] { e.mask(word, apart, kLarge); });
        EXPECT_LE(static_cast<double>(large), kMaxRatio * static_cast<double>(small)) << small << " then " << large;
        EXPECT_LE(large, kMaxStepsPerByte * kLarge);
      }
    }
  }
}

// Where only a start is kept, only what can reach it is read: the daemon's
// and the agent's cut take the same steps for a line of 64 KiB as for one
// of 1 MiB, of ordinary words and of each word that makes a scan look far
// ahead.
TEST(MaskingStepsTest, KeepingAStartReadsNoMoreOfALongerText) {
  for (std::string_view unit : {"claude --model opus --api-key sk-abc123def --file r.txt ", "hooks.slack.com/services/",
                                "--token '", "x://h:a/", "-----BEGIN PRIVATE KEY-----", "token:\n  a\n", "\"'"}) {
    SCOPED_TRACE(unit);
    const std::string shorter = Repeated(unit, 64 * 1024);
    const std::string longer = Repeated(unit, 1024 * 1024);
    EXPECT_EQ(StepsOf([&] { KeptCommandLine(shorter); }), StepsOf([&] { KeptCommandLine(longer); }));
    EXPECT_EQ(StepsOf([&] {
                MaskArgumentsPrefix({shorter, "x"}, kMaxKeptTextBytes);
              }),
              StepsOf([&] {
                MaskArgumentsPrefix({longer, "x"}, kMaxKeptTextBytes);
              }));
  }
}

#else

TEST(MaskingStepsTest, CountedOnlyInBuildsForTests) { GTEST_SKIP() << "this build does not count masking's steps"; }

#endif

}  // namespace
}  // namespace orvel::redact
