/*
 * Checks MD5 against known lower-case hex digests, and that input fed in two pieces hashes like
 * the same bytes in one call.
 */
#include "util/md5.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Md5Test, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  Md5 m;
  m.Update("The quick brown fox ");
  m.Update("jumps over the lazy dog");
  EXPECT_EQ(m.HexDigest(), "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace velmora
