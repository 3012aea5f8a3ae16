#include "internal/redact/cut.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"
#include "internal/redact/mask.h"

namespace orvel::redact {
namespace {

constexpr size_t kMax = kMaxKeptTextBytes;

// What is kept of a text: at most the limit, never a part of a character,
// and a command line's secrets hidden before the cut, also a secret whose
// value the cut would have split, or that runs on past what masking reads
// of a long line. What is kept of a command line is always a start of what
// masking the whole line gives.
TEST(KeptTextTest, Table) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name;
    std::string in;
    bool cmdline;
    std::string want;    // empty: check the invariants only
    std::string secret;  // no part of which may be kept
  };
  const std::string filler(kMax - 10, 'x');
  const std::string early(kMax - 1000, 'x');
  const Case cases[] = {
      {"short text kept", "/usr/bin/node", false, "/usr/bin/node"},
      {"exactly the limit kept", std::string(kMax, 'a'), false, std::string(kMax, 'a')},
      {"2 MB cut to the limit", std::string(2'000'000, 'a'), false, std::string(kMax, 'a')},
      {"a character across the limit left out whole", std::string(kMax - 1, 'a') + euro + "tail", false,
       std::string(kMax - 1, 'a')},
      {"bytes that are not UTF-8 replaced", "ab\xFF", false, "ab" + std::string("\xEF\xBF\xBD")},
      {"short command line masked", "aider --api-key sk-abc123def", true, "aider --api-key [REDACTED]"},
      {"2 MB command line masked then cut", "aider --api-key sk-abc123def " + std::string(2'000'000, 'y'), true, ""},
      {"a secret the cut would split hidden whole", filler + " --token " + std::string(100, 'S'), true, "", "SS"},
      // Secrets found by their shape, which the part before the cut has not.
      {"a URL's password across the cut",
       std::string(kMax - 20, 'x') + " https://u:Q3MDTLxSvmQ3MDTLxSvm@db.orvel.example/x", true,
       std::string(kMax - 20, 'x') + " https://u:[REDACTED", "Q3MD"},
      {"a token across the cut", std::string(kMax - 16, 'x') + " ghp_zqLXsvm0Q3MDzqLXsvm0Q3MDzqLXsvm0Q3MD", true,
       std::string(kMax - 16, 'x') + " [GITHUB_PAT_RED", "zqLX"},
      // Values that begin in the part kept and run on far past what masking
      // reads (kMaxKeptTextBytes + kMaxLookAhead): none of them is left.
      {"a value past what is read", filler + " --token " + std::string(100'000, 'S'), true, "", "SS"},
      {"a quoted value past what is read", filler + " --token '" + std::string(100'000, 'S') + "' x", true, "", "SS"},
      {"a URL's password whose @ is past what is read",
       std::string(kMax - 30, 'x') + " https://u:" + std::string(100'000, 'S') + "@db.orvel.example/x", true, "", "SS"},
      {"a token's run past what is read", filler + " ghs_" + std::string(100'000, 'S'), true, "", "SS"},
      {"a key block past what is read",
       filler + " --key '-----BEGIN PRIVATE KEY-----\n" + std::string(100'000, 'S') + "\n-----END PRIVATE KEY-----'",
       true, "", "SS"},
      {"a YAML value past what is read", filler + " --config 'token:\n  " + std::string(100'000, 'S') + "'", true, "",
       "SS"},
      {"a JSON value past what is read", filler + " {\"token\":\"" + std::string(100'000, 'S') + "\"}", true, "", "SS"},
      {"a webhook's path past what is read", filler + " hooks.slack.com/services/" + std::string(100'000, 'S') + "/x",
       true, "", "SS"},
      {"a positional token past what is read", filler + " cargo login " + std::string(100'000, 'S'), true, "", "SS"},
      // Blanks past what is read between a scheme, or a cookie's pair, and
      // what follows: what is kept stops before what they decide.
      {"a scheme not known and its credentials far apart",
       early + " -H Authorization: Splunk" + std::string(20'000, ' ') + "S3cret x", true, "", "S3cret"},
      {"a known scheme and its credentials far apart",
       early + " -H Authorization: Bearer" + std::string(20'000, ' ') + "S3cret x", true, "", "S3cret"},
      {"a JSON authorization's scheme and credentials far apart",
       early + " {\"auth\": \"token" + std::string(20'000, ' ') + "S3cret\"}", true, "", "S3cret"},
      {"a block scalar's indicator far from the line's end",
       early + " -H apiKey: |" + std::string(20'000, ' ') + "S3cret x", true, "", "S3cret"},
      {"a cookie's pairs far apart", early + " -H Cookie: a=1;" + std::string(20'000, ' ') + "b=S3cret x", true, "",
       "S3cret"},
      // An ordinary long line keeps what masking the whole line keeps.
      {"an ordinary long line",
       [] {
         std::string line;
         while (line.size() < 100'000) line += "claude --model opus --api-key sk-abc123def --file r.txt ";
         return line;
       }(),
       true, "", "sk-abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.cmdline ? KeptCommandLine(c.in) : KeptText(c.in);
    EXPECT_LE(got.size(), kMax);
    EXPECT_EQ(base::ToValidUTF8(got), got);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    if (c.cmdline) {
      EXPECT_EQ(got.find("sk-abc"), std::string::npos);
      const std::string whole = base::ToValidUTF8(MaskCommandLine(c.in), kMax);
      EXPECT_TRUE(whole.starts_with(got)) << got.substr(got.size() > 64 ? got.size() - 64 : 0);
      // What masking the whole line keeps, unless a value hidden near the
      // cut runs on past what is read.
      if (c.secret.empty() || c.secret == "sk-abc") {
        EXPECT_EQ(got.size(), whole.size());
      }
    }
    if (!c.secret.empty()) {
      EXPECT_EQ(got.find(c.secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvel::redact
