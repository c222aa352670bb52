/*
 * Checks how the block size follows the file size, and that SHA-1 digests of the blocks, added in
 * file order, combine into an upper-case hex gcid.
 */
#include "util/gcid.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(GcidTest, BlockSizeGrowsWithTheFileAtEachLimit) {
  struct Case {
    int64_t size, block;
  };
  // A limit belongs to the smaller block: 128 MiB is exactly 512 blocks of 256 KiB, and one byte
  // more doubles the block. Growth ends at 2 MiB, even for 1 TiB.
  for (Case c : {Case{0, 262144}, Case{1, 262144}, Case{128 * kMiB, 262144}, Case{128 * kMiB + 1, 524288},
                 Case{256 * kMiB, 524288}, Case{256 * kMiB + 1, kMiB}, Case{512 * kMiB, kMiB},
                 Case{512 * kMiB + 1, 2 * kMiB}, Case{int64_t(1) << 40, 2 * kMiB}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(GcidBlockSize(c.size), c.block);
  }
}

// Known answers: SHA-1 over the blocks' SHA-1 digests, worked out with another tool.
TEST(GcidTest, BlocksFedInPiecesGiveTheKnownGcid) {
  std::string data(262145, '\0');
  // The i / 4093 term keeps the bytes from simply repeating every 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 7 + i / 4093) & 0xFF);
  Sha1 block;
  GcidOfBlocks gcid;
  block.Update(data.data(), 100000);
  block.Update(data.data() + 100000, 262144 - 100000);
  gcid.Add(block.Digest());
  block.Update(data.data() + 262144, 1);  // Digest started the block afresh
  gcid.Add(block.Digest());
  EXPECT_EQ(gcid.HexDigest(), "9E6CC2402F444E148D2C40A2CB82C00CF3E6C58C");
  EXPECT_EQ(GcidOfBlocks().HexDigest(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

}  // namespace
}  // namespace velmora
