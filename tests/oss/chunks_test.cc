/*
 * Checks how a byte count is cut into numbered chunks: numbers start at 1, each offset continues
 * where the previous chunk ended, and sizes are equal except that the last takes the remainder.
 */
#include "oss/chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::oss {
namespace {

TEST(SplitFileByPartNum, EqualPartsAndTheRemainderToTheLast) {
  struct Case {
    int64_t size, n;
    std::vector<FileChunk> want;
  };
  // For 10 bytes in 3 parts the base size is 10 / 3 = 3, giving offsets 0, 3 and 6, and the last
  // part grows to 3 + 1 = 4.
  const Case cases[] = {
      {1, 1, {{1, 0, 1}}},
      {10, 3, {{1, 0, 3}, {2, 3, 3}, {3, 6, 4}}},
      {134217728, 1, {{1, 0, 134217728}}},
      {134217729, 2, {{1, 0, 67108864}, {2, 67108864, 67108865}}},
      {5, 5, {{1, 0, 1}, {2, 1, 1}, {3, 2, 1}, {4, 3, 1}, {5, 4, 1}}},
  };
  for (const auto& c : cases) {
    auto got = SplitFileByPartNum(c.size, c.n);
    ASSERT_TRUE(got) << c.size << "/" << c.n;
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].Number, c.want[i].Number);
      EXPECT_EQ((*got)[i].Offset, c.want[i].Offset);
      EXPECT_EQ((*got)[i].Size, c.want[i].Size);
    }
  }
  // The highest accepted count: 70003 / 10000 is 7 with 3 left over, so the last part holds 10
  // bytes.
  auto many = SplitFileByPartNum(int64_t(10000) * 7 + 3, 10000);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->back().Size, 10);
  EXPECT_EQ(many->back().Offset, int64_t(9999) * 7);

  // Refused are counts below one, more parts than bytes, and more than 10000 parts even where the
  // bytes would suffice.
  for (auto [size, n] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {10, 0}, {5, 6}, {100000, 10001}, {3, -1}}) {
    auto bad = SplitFileByPartNum(size, n);
    ASSERT_FALSE(bad) << size << "/" << n;
    EXPECT_EQ(bad.error().kind, Error::Kind::kArgument);
  }
}

}  // namespace
}  // namespace velmora::oss
