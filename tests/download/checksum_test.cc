/*
 * Checks LocalFileChecksum on temporary files against digests computed separately from the same
 * bytes in memory. A case builds the object from a path, a buffer size and a slice length, calls
 * OpenPath, passes Sum the flags of the digests it wants, and reads the results from meta. Sum and
 * Close both return an error if the file was not opened first.
 */
#include <gtest/gtest.h>

#include "download/checksum.h"
#include "testkit/testkit.h"
#include "util/md5.h"

namespace velmora::download {
namespace {

// Fixed seed, so a given length yields the same bytes on every run. The multiplication wraps
// modulo 2^32, and the top byte is used because the low bits of such a generator repeat quickly.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(LocalFileChecksumTest, SumsMatchIndependentDigestsAcrossBufferAndSliceBoundaries) {
  testkit::TempDir dir;
  struct Case {
    size_t length;
    int buf;
    int64_t slice;
  };
  const Case cases[] = {
      {9, 0, 0},                       // shorter than the slice: slice MD5 = whole MD5
      {262144, 262144, 262144},        // slice ends exactly with the file
      {262144 * 2 + 5, 0, 262144 + 3}, // slice ends inside the second buffer
      {1000000, 300000, 1},            // one-byte slice
  };
  for (const auto& c : cases) {
    std::string data = c.length == 9 ? std::string("123456789") : Pattern(c.length);
    auto path = dir / "f";
    testkit::WriteFile(path, data);
    LocalFileChecksum sum(path.string(), c.buf, c.slice);
    ASSERT_TRUE(sum.OpenPath());
    EXPECT_EQ(sum.meta.Length, int64_t(c.length));
    EXPECT_GT(sum.meta.ModTime, 0);
    ASSERT_TRUE(sum.Sum(kCHECKSUM_MD5 | kCHECKSUM_SLICE_MD5 | kCHECKSUM_CRC32));
    // A slice below 1 stands for 262144 bytes; with the 9-byte file, min(262144, 9) makes the
    // slice digest cover the whole file.
    size_t slice = c.slice < 1 ? 262144 : size_t(c.slice);
    EXPECT_EQ(HexOf(sum.meta.MD5), Md5Hex(data)) << c.length;
    EXPECT_EQ(HexOf(sum.meta.SliceMD5), Md5Hex(data.substr(0, std::min(slice, data.size())))) << c.length;
    // 0xCBF43926 is the published CRC-32 check value for "123456789", so no second CRC
    // implementation is needed here.
    if (c.length == 9) {
      EXPECT_EQ(sum.meta.CRC32, 0xCBF43926u);
    }
    EXPECT_TRUE(sum.Close());
  }
}

TEST(LocalFileChecksumTest, FlagsSelectTheDigestsAndTheFileIsReadAgainFromItsStart) {
  testkit::TempDir dir;
  std::string data = Pattern(700000);
  testkit::WriteFile(dir / "f", data);
  LocalFileChecksum sum((dir / "f").string(), 0, 0);
  ASSERT_TRUE(sum.OpenPath());
  ASSERT_TRUE(sum.Sum(kCHECKSUM_SLICE_MD5));
  EXPECT_TRUE(sum.meta.MD5.empty());
  EXPECT_EQ(HexOf(sum.meta.SliceMD5), Md5Hex(data.substr(0, 262144)));
  ASSERT_TRUE(sum.Sum(kCHECKSUM_MD5));  // seeks back after the first sum
  EXPECT_EQ(HexOf(sum.meta.MD5), Md5Hex(data));
}

TEST(LocalFileChecksumTest, EmptyFileHasNoSumsAndErrorsAreReported) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "empty", "");
  LocalFileChecksum sum((dir / "empty").string(), 0, 0);
  ASSERT_TRUE(sum.OpenPath());
  // Sum succeeds on an empty file but leaves both digests empty, not set to the MD5 of zero bytes.
  ASSERT_TRUE(sum.Sum(kCHECKSUM_MD5 | kCHECKSUM_SLICE_MD5 | kCHECKSUM_CRC32));
  EXPECT_TRUE(sum.meta.MD5.empty());
  EXPECT_TRUE(sum.meta.SliceMD5.empty());
  EXPECT_EQ(sum.meta.CRC32, 0u);

  LocalFileChecksum closed((dir / "empty").string(), 0, 0);
  EXPECT_EQ(closed.Sum(kCHECKSUM_MD5).error(), "file is nil");
  EXPECT_EQ(closed.Close().error(), "file is nil");
  LocalFileChecksum missing((dir / "missing").string(), 0, 0);
  auto opened = missing.OpenPath();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("No such file"), std::string::npos);
  LocalFileChecksum folder(dir.path().string(), 0, 0);
  EXPECT_FALSE(folder.OpenPath());
}

}  // namespace
}  // namespace velmora::download
