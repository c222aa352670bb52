// Cutting a file into the parts of a multipart upload. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "oss/error.h"

namespace velmora::oss {

inline constexpr int kMaxPartCount = 10000;

struct FileChunk {
  int Number = 0;       // 1-based part number
  int64_t Offset = 0;   // first byte in the file
  int64_t Size = 0;
};

// `chunk_num` parts of floor(size / chunk_num) bytes each, the last one also taking the
// remainder. Fails unless 1 <= chunk_num <= 10000 and chunk_num <= size.
std::expected<std::vector<FileChunk>, Error> SplitFileByPartNum(int64_t size, int64_t chunk_num);

}  // namespace velmora::oss
