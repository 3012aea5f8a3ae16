#include "internal/base/result.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(ErrorTest, WrapKeepsIdentityAndText) {
  const Error not_found = Error::New("not found");
  const Error same_text = Error::New("not found");
  Error wrapped = Error::Wrap(Error::Wrap(not_found, "store: get"), "api");
  EXPECT_EQ(wrapped.message(), "api: store: get: not found");
  EXPECT_TRUE(wrapped.Is(not_found));
  EXPECT_FALSE(wrapped.Is(same_text)) << "errors compare by identity, not by text";
  EXPECT_FALSE(not_found == same_text);
  EXPECT_EQ(wrapped.cause().cause(), not_found);

  Error custom = Error::WithCause("decode \"x\": not found (retry)", not_found);
  EXPECT_TRUE(custom.Is(not_found));
  EXPECT_EQ(custom.message(), "decode \"x\": not found (retry)");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  EXPECT_TRUE(ok.error().ok());

  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_EQ(bad.value_or(3), 3);

  Status st;
  EXPECT_TRUE(st.ok());
  Status failed = Error::New("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace orvel::base
