/*
 * Picks the largest unit that leaves a value of at least 1, stopping at PB, then formats the
 * quotient.
 */
#include "util/size_text.h"

#include <fmt/format.h>

namespace velmora {

std::string ConvertFileSize(int64_t size, int precision) {
  if (size < 0) return "0B";
  if (size < 1024) return fmt::format("{}B", size);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  int k = 1;
  while (k < 5 && size >= (int64_t{1} << (10 * (k + 1)))) ++k;
  double value = static_cast<double>(size) / static_cast<double>(int64_t{1} << (10 * k));
  // Rounding follows the choice of unit: 1048575 stays in KB and gives "1024.00KB".
  return fmt::format("{:.{}f}{}", value, precision < 0 ? 0 : precision, kUnits[k - 1]);
}

}  // namespace velmora
