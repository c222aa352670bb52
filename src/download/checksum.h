// Checksums of a local file: whole MD5, MD5 of the first slice and CRC32 in one read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace velmora::download {

struct LocalFileMeta {
  std::string Path;      // "path"
  int64_t Length = 0;    // "length"
  std::string SliceMD5;  // "slicemd5", raw bytes; empty when not computed or the file is empty
  std::string MD5;       // "md5", raw bytes; empty when not computed or the file is empty
  uint32_t CRC32 = 0;    // "crc32", IEEE
  int64_t ModTime = 0;   // "modtime", Unix seconds
};

enum ChecksumFlag : int { kCHECKSUM_MD5 = 1, kCHECKSUM_SLICE_MD5 = 2, kCHECKSUM_CRC32 = 4 };

inline constexpr int64_t kDefaultSliceSize = 262144;
inline constexpr int kMinChecksumBufSize = 262144;

// One file's checksums. Not thread-safe.
class LocalFileChecksum {
 public:
  // Buffer sizes below 262144 and slice sizes below 1 become 262144.
  LocalFileChecksum(std::string path, int buf_size, int64_t slice_size);
  ~LocalFileChecksum();
  LocalFileChecksum(const LocalFileChecksum&) = delete;
  LocalFileChecksum& operator=(const LocalFileChecksum&) = delete;

  // Opens the file (closing one opened before) and fills Length and ModTime. Error: the system's text.
  std::expected<void, std::string> OpenPath();
  // Reads from the current position to the end once, feeding every digest the flags ask for, then
  // returns to the start. Error: "file is nil" when not open, or the read error.
  std::expected<void, std::string> Sum(int flags);
  // "file is nil" when nothing is open.
  std::expected<void, std::string> Close();

  LocalFileMeta meta;

 private:
  int buf_size_;
  int64_t slice_size_;
  int fd_ = -1;
};

// Lower-case hexadecimal of raw digest bytes.
std::string HexOf(const std::string& bytes);

}  // namespace velmora::download
