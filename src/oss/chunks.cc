/*
 * Computes part numbers, offsets and sizes that cover a file without gaps or overlap. For size 10
 * and 3 parts, the offsets are 0, 3 and 6 and the sizes 3, 3 and 4.
 */
#include "oss/chunks.h"

#include <fmt/format.h>

namespace velmora::oss {

std::expected<std::vector<FileChunk>, Error> SplitFileByPartNum(int64_t size, int64_t chunk_num) {
  if (chunk_num <= 0 || chunk_num > kMaxPartCount)
    return std::unexpected(Error::Argument(fmt::format("chunk number {} is not between 1 and {}", chunk_num, kMaxPartCount)));
  // This also refuses an empty file, and ensures that each part has at least one byte.
  if (chunk_num > size)
    return std::unexpected(Error::Argument(fmt::format("chunk number {} is larger than the file size {}", chunk_num, size)));
  std::vector<FileChunk> chunks;
  chunks.reserve(size_t(chunk_num));
  const int64_t each = size / chunk_num;
  for (int64_t i = 0; i < chunk_num; ++i)
    chunks.push_back({int(i + 1), i * each, i + 1 == chunk_num ? each + size % chunk_num : each});
  return chunks;
}

}  // namespace velmora::oss
