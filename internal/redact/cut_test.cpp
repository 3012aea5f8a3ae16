#include "internal/redact/cut.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"

namespace orvel::redact {
namespace {

constexpr size_t kMax = kMaxKeptTextBytes;

// What is kept of a text: at most the limit, never a part of a character,
// and a command line's secrets hidden before the cut, also a secret whose
// value the cut would have split.
TEST(KeptTextTest, Table) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name;
    std::string in;
    bool cmdline;
    std::string want;  // empty: check the invariants only
  };
  const std::string filler(kMax - 10, 'x');
  const Case cases[] = {
      {"short text kept", "/usr/bin/node", false, "/usr/bin/node"},
      {"exactly the limit kept", std::string(kMax, 'a'), false, std::string(kMax, 'a')},
      {"2 MB cut to the limit", std::string(2'000'000, 'a'), false, std::string(kMax, 'a')},
      {"a character across the limit left out whole", std::string(kMax - 1, 'a') + euro + "tail", false,
       std::string(kMax - 1, 'a')},
      {"bytes that are not UTF-8 replaced", "ab\xFF", false, "ab" + std::string("\xEF\xBF\xBD")},
      {"short command line masked", "aider --api-key sk-abc123def", true, "aider --api-key [REDACTED]"},
      {"2 MB command line masked then cut", "aider --api-key sk-abc123def " + std::string(2'000'000, 'y'), true, ""},
      {"a secret the cut would split hidden whole", filler + " --token " + std::string(100, 'S'), true, ""},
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
      EXPECT_EQ(got.find("SS"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvel::redact
