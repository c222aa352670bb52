// The drive's content hash "gcid" of a local file: SHA-1 over the SHA-1 digests of the file's
// blocks, as 40 upper-case hexadecimal digits. The block size grows with the file (256 KiB up to
// 128 MiB, 512 KiB up to 256 MiB, 1 MiB up to 512 MiB, 2 MiB beyond). Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace velmora::hovana {

struct FileGcid {
  int64_t size = 0;
  std::string gcid;
};

// The block size for a file of `size` bytes.
int64_t calcBlockSize(int64_t size);

// Reads the file once, front to back, holding one block in memory. Fails only when the file
// cannot be opened (or its size read); a read error part-way ends the reading, and the digests
// of the blocks read so far make the gcid.
std::expected<FileGcid, std::string> CalcFileGcid(const std::filesystem::path& path);

}  // namespace velmora::hovana
