/*
 * Checks the block size rule and the file digest against a second calculation made here with
 * OpenSSL. The expected value is the upper-case hex of a SHA-1 taken over the joined raw SHA-1
 * digests of the file's blocks. Sizes sit on both sides of the limits where the block doubles, and
 * a missing file must give an error.
 */
#include "hovana/gcid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "testkit/testkit.h"

namespace velmora::hovana {
namespace {

// SHA-1 of `data` as raw bytes, computed apart from the code under test.
std::string Sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string UpperHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(GcidTest, BlockSizesAndDigestsByFileSize) {
  struct Case {
    int64_t size;
    int64_t block;  // the block size the drive expects for this size
  };
  // 134217728 bytes are exactly 512 blocks of 262144. One byte more moves to blocks of 524288.
  std::vector<Case> cases = {{0, 262144}, {262145, 262144}, {134217728, 262144}, {134217729, 524288}};
  EXPECT_EQ(calcBlockSize(268435456), 524288);
  EXPECT_EQ(calcBlockSize(268435457), 1048576);
  EXPECT_EQ(calcBlockSize(536870912), 1048576);
  EXPECT_EQ(calcBlockSize(536870913), 2097152);

  testkit::TempDir dir;
  std::string data(134217729, '\0');
  // Without the shifted term the bytes would repeat every 256 and full blocks would be identical.
  // With it, neighbouring 262144-byte blocks differ, so swapping them changes the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131 + (i >> 11)) & 0xff);
  for (const auto& c : cases) {
    EXPECT_EQ(calcBlockSize(c.size), c.block) << c.size;
    auto path = dir / ("f" + std::to_string(c.size));
    {
      // The inner scope closes the stream, which flushes the data before the file is hashed.
      std::ofstream out(path, std::ios::binary);
      out.write(data.data(), c.size);
    }
    std::string digests;
    // For size 0 the loop does not run, and the expected value becomes the SHA-1 of no bytes.
    for (int64_t at = 0; at < c.size; at += c.block) digests += Sha1(std::string_view(data).substr(at, std::min(c.block, c.size - at)));
    auto got = CalcFileGcid(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->gcid, UpperHex(Sha1(digests))) << c.size;
    std::filesystem::remove(path);
  }
  // Two blocks for 262145 bytes, the second of one byte; nothing for an empty file.
  std::string two = Sha1(std::string_view(data).substr(0, 262144)) + Sha1(std::string_view(data).substr(262144, 1));
  testkit::WriteFile(dir / "two", data.substr(0, 262145));
  EXPECT_EQ(CalcFileGcid(dir / "two")->gcid, UpperHex(Sha1(two)));
  testkit::WriteFile(dir / "empty", "");
  EXPECT_EQ(CalcFileGcid(dir / "empty")->gcid, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

  auto missing = CalcFileGcid(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace velmora::hovana
