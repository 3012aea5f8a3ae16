// The work masking takes, counted in steps (builds for tests count them:
// mask.h), so that linear time is shown without timing anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/redact/cut.h"
#include "internal/redact/mask.h"
#include "internal/redact/test_util.h"

namespace orvel::redact {
namespace {

#ifdef ORVEL_REDACT_COUNT_STEPS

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
  for (const std::string& word : testing::Vocabulary()) {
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
