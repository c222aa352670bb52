#include "util/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Base64UrlTest, RoundTripAndStrictDecoding) {
  using namespace std::string_literals;  // a NUL inside a case must not end it
  for (const std::string& s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "fooba"s, "foobar"s, "\xff\xfe\x00\x01"s}) {
    auto back = Base64UrlDecode(Base64UrlEncode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlDecode("Zm9v=").error(), "illegal base64 data at input byte 4");
  EXPECT_EQ(Base64UrlDecode("Zm+v").error(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(Base64UrlDecode("Z").has_value());
  EXPECT_FALSE(Base64UrlDecode("Zh").has_value());  // non-zero leftover bits
}

}  // namespace
}  // namespace velmora
