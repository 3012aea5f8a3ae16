#include "internal/base/home.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(UserHomeDirTest, HomeVariableFirstThenThePasswordDatabase) {
  EXPECT_EQ(UserHomeDir(MapEnv({{"HOME", "/home/u"}})).value_or(""), "/home/u");
  // Empty or unset: the password database's entry for this user.
  for (const auto& env : {MapEnv({{"HOME", ""}}), MapEnv({})}) {
    auto home = UserHomeDir(env);
    ASSERT_TRUE(home.ok()) << home.error().message();
    EXPECT_EQ(home->front(), '/');
  }
}

}  // namespace
}  // namespace orvel::base
