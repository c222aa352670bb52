// The drive's content hash "gcid" of a local file (util/gcid.h has the rule). Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "util/gcid.h"

namespace velmora::hovana {

struct FileGcid {
  int64_t size = 0;
  std::string gcid;
};

// The block size for a file of `size` bytes.
inline int64_t calcBlockSize(int64_t size) { return GcidBlockSize(size); }

// Reads the file once, front to back, holding one block in memory. Fails only when the file
// cannot be opened (or its size read); a read error part-way ends the reading, and the digests
// of the blocks read so far make the gcid.
std::expected<FileGcid, std::string> CalcFileGcid(const std::filesystem::path& path);

}  // namespace velmora::hovana
