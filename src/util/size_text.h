// Byte counts as texts with binary units, as the page and the logs show them.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// "0B" below zero, "%dB" below 1024, else the value in KB, MB, GB, TB or PB
// (powers of 1024) with `precision` decimals: 1536 -> "1.50KB".
std::string ConvertFileSize(int64_t size, int precision = 2);

}  // namespace velmora
