/*
 * Checks the size texts at the unit boundaries and for several precisions.
 */
#include "util/size_text.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(SizeTextTest, Table) {
  struct Case {
    int64_t size;
    int precision;
    const char* want;
  } cases[] = {
      {-5, 2, "0B"},
      {0, 2, "0B"},
      {1023, 2, "1023B"},
      {1024, 2, "1.00KB"},
      {1536, 2, "1.50KB"},
      {1048575, 2, "1024.00KB"},
      {1048576, 2, "1.00MB"},
      {int64_t{1} << 30, 2, "1.00GB"},
      {int64_t{3} << 40, 2, "3.00TB"},
      {int64_t{1} << 50, 2, "1.00PB"},
      {int64_t{5} << 60, 2, "5120.00PB"},
      {1572864, 0, "2MB"},
      {1536, 3, "1.500KB"},
  };
  // The unit is chosen before rounding, so 1048575 bytes, 1023.999 KB, print as 1024.00KB and not
  // 1.00MB. Plain bytes take no decimals, negatives give 0B, and PB is the largest unit, hence
  // 5120.00PB.
  for (const auto& c : cases) EXPECT_EQ(ConvertFileSize(c.size, c.precision), c.want) << c.size;
}

}  // namespace
}  // namespace velmora
