/*
 * Checks that NewUUID output carries the version and variant digits, round-trips through Parse and
 * does not repeat within a hundred draws, and that Parse accepts the four outer forms in either
 * case while reporting length and format problems.
 */
#include "internal/base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace orvel::base {
namespace {

TEST(UuidTest, NewV4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Index 19 holds the variant digit: its top two bits are 10, so only 8, 9, a or b can appear.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    auto parsed = Uuid::Parse(id);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->String(), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParseAcceptsTheUsualFormsOnly) {
  const std::string canonical = "00000000-0000-0000-0000-000000000001";
  for (const char* text : {"00000000-0000-0000-0000-000000000001", "{00000000-0000-0000-0000-000000000001}",
                           "urn:uuid:00000000-0000-0000-0000-000000000001", "00000000000000000000000000000001"}) {
    auto u = Uuid::Parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->String(), canonical);
  }
  // Upper-case input comes back lower-case from String.
  EXPECT_EQ(Uuid::Parse("A0000000-0000-0000-0000-00000000000F")->String(), "a0000000-0000-0000-0000-00000000000f");
  EXPECT_EQ(Uuid::Parse("abc").error().message(), "invalid UUID length: 3");
  EXPECT_EQ(Uuid::Parse("00000000x0000-0000-0000-000000000001").error().message(), "invalid UUID format");
  EXPECT_EQ(Uuid::Parse("0000000g-0000-0000-0000-000000000001").error().message(), "invalid UUID format");
  EXPECT_TRUE(Uuid().IsNil());
}

}  // namespace
}  // namespace orvel::base
