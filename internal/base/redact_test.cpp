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

TEST(RedactTest, ScrubSecretsReplacesEveryOccurrence) {
  EXPECT_EQ(ScrubSecrets("a pw b pw", {"pw"}), "a xxxxx b xxxxx");
  EXPECT_EQ(ScrubSecrets("keep", {"", "zz"}), "keep");
  EXPECT_EQ(ScrubSecrets("pwpw!", {"pw"}), "xxxxxxxxxx!");
}

}  // namespace
}  // namespace orvel::base
