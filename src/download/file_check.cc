/*
 * Judges a downloaded file on disk and decides whether and when a failure is tried again.
 * CheckFileValid hashes the file once and hands digest and length to JudgeMd5, which does no file
 * access and so can also judge a digest obtained elsewhere. Nothing here keeps state between
 * calls.
 */
#include "download/file_check.h"

#include <sys/stat.h>

#include "download/checksum.h"

namespace velmora::download {

std::string InstanceStatePathOf(const std::string& save_path) { return save_path + ".Velmora-downloading"; }

bool FileExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  struct stat state {};
  return ::stat(InstanceStatePathOf(path).c_str(), &state) != 0;
}

std::expected<FileCheck, Error> CheckFileValid(const std::string& path, const std::string& md5, size_t block_list_size) {
  // Tested before the open, so a file with several blocks, or none, costs no read.
  if (block_list_size != 1) return FileCheck::kNotSupported;
  LocalFileChecksum sum(path, 262144, 262144);
  if (auto opened = sum.OpenPath(); !opened) return std::unexpected(Error::Path(opened.error()));
  if (auto summed = sum.Sum(kCHECKSUM_MD5); !summed) return std::unexpected(Error::Path(summed.error()));
  std::string got = HexOf(sum.meta.MD5);
  if (sum.meta.Length == 0) got = "d41d8cd98f00b204e9800998ecf8427e";
  return JudgeMd5(got, sum.meta.Length, md5, block_list_size);
}

FileCheck JudgeMd5(const std::string& local_md5, int64_t size, const std::string& md5, size_t block_list_size) {
  if (block_list_size != 1) return FileCheck::kNotSupported;
  // Equality comes first, so a file with one of the substitute contents still passes when the
  // service records that same MD5. The comparison is case-sensitive.
  if (local_md5 == md5) return FileCheck::kPass;
  // The contents the service substitutes for blocked files.
  if ((size == 1749504 && local_md5 == "48bb9b0361dc9c672f3dc7b3ffcfde97") ||
      (size == 120 && local_md5 == "6c1b84914588d09a6e5ec43605557457"))
    return FileCheck::kBanned;
  return FileCheck::kChecksumFailed;
}

bool NeedRetryFor(const Error& err) {
  switch (err.kind) {
    case Error::Kind::kBaidu:
      return !(err.remote_code == 2 || err.remote_code == 31045 || err.remote_code == 31066 || err.remote_code == 31297);
    case Error::Kind::kPath:
      return false;
    case Error::Kind::kOther:
      return true;
  }
  return true;
}

std::chrono::nanoseconds UnitRetryWait(int retry) {
  // Retry 1 waits 2 s, retry 2 waits 4 s, and from retry 3 on it stays at 6 s.
  if (retry <= 2) return std::chrono::seconds(2) * retry;
  return std::chrono::seconds(6);
}

}  // namespace velmora::download
