/*
 * Checks encode and decode round trips for every tail length, line breaks inside encoded text, the
 * exact error text and offset for malformed input, and the URL-safe form, including inputs it must
 * reject.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(Base64Test, EncodesAndDecodesEveryPaddingLength) {
  // Lengths 0 to 6 cover tails of zero, one and two bytes; the last case yields the alphabet's "/"
  // and "+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // Line breaks are skipped both inside and after the groups.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
}

TEST(Base64Test, RefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},  // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},      // too little data before padding
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},  // padding before the end
      {"Zm=v", "illegal base64 data at input byte 3"},     {"Zm9v-_", "illegal base64 data at input byte 6"},
  };
  for (const auto& [text, message] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(Base64Test, URLFormWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\x00\xff\xfe\xfb", 4), "AP_--w"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64URLEncode(plain), encoded);
    auto back = Base64URLDecode(encoded);
    ASSERT_TRUE(back.ok()) << encoded << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // In order, these inputs are refused for padding, standard-only characters, a line break, and a
  // single leftover character (the last two).
  for (std::string bad : {"Zg==", "AP/+", "Zm9v\nYg", "Z", "Zm9vY"}) {
    EXPECT_FALSE(Base64URLDecode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvel::base
