#include "util/ascii.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Protocol words fold case byte by byte; UTF-8 names and bytes above 0x7f (negative as char)
// must pass through untouched, whatever the locale.
TEST(AsciiTest, OnlyAsciiLettersFoldCase) {
  struct Case {
    std::string_view in, lower;
  } cases[] = {
      {"Content-MD5", "content-md5"}, {"", ""}, {"0123-_~", "0123-_~"},
      {"ÄÖ文件.TXT", "ÄÖ文件.txt"},   {"\xC0\xFF@[`{", "\xC0\xFF@[`{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lower(c.in), c.lower) << c.in;
    EXPECT_TRUE(IEquals(c.in, c.lower)) << c.in;
  }
  EXPECT_FALSE(IEquals("gzip", "gzip "));
  EXPECT_FALSE(IEquals("Ä", "ä")) << "not ASCII: compared as bytes";
  EXPECT_FALSE(IEquals("@", "`")) << "neighbours of the letter ranges do not fold";
  EXPECT_FALSE(IEquals("[", "{"));
}

}  // namespace
}  // namespace velmora
