#include "util/ascii.h"

#include <algorithm>

namespace velmora {
namespace {

// std::tolower follows the locale and is undefined for negative chars; protocol words need neither.
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerByte);
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return LowerByte(x) == LowerByte(y); });
}

}  // namespace velmora
