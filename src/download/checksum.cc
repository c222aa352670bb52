/*
 * Computes the digests of one open file in a single pass of reads. OpenPath records the length,
 * Sum creates a unit for each kind of digest asked for and feeds the chunks to them, and the
 * results land in meta, the MD5 sums as raw bytes that HexOf can print. The units stop at the
 * recorded length, so bytes appended after OpenPath are left out. OpenPath must succeed before
 * Sum; Sum rewinds the file, so it can be called again.
 */
#include "download/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <zlib.h>

namespace velmora::download {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string Final(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The MD5 unit: takes at most `end` bytes; on reaching the slice end it snapshots the digest so far.
struct Md5Unit {
  int64_t end = 0;
  int64_t slice_end = 0;
  bool only_slice = false;
  int64_t ptr = 0;
  bool done = false;
  MdCtx ctx{EVP_MD_CTX_new()};
  // An empty slice_sum also means that the slice end has not been reached yet.
  std::string slice_sum, sum;

  Md5Unit(int64_t end_, int64_t slice_end_, bool only_slice_) : end(end_), slice_end(slice_end_), only_slice(only_slice_) {
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    // A file shorter than the slice gets its whole MD5 as the slice sum.
    if (slice_end > end) slice_end = end;
    if (end <= 0) done = true;
  }

  void Write(const char* p, int64_t n) {
    if (done) return;
    n = std::min(n, end - ptr);
    // The chunk is split at the slice end: with slice_end 100 and a first chunk of 250 bytes, 100
    // are hashed, the snapshot is taken and the other 150 follow.
    if (slice_end > 0 && slice_sum.empty() && ptr + n >= slice_end) {
      int64_t head = slice_end - ptr;
      EVP_DigestUpdate(ctx.get(), p, static_cast<size_t>(head));
      // Finalising ends a context, so a copy is finalised and ctx can go on to the whole MD5.
      MdCtx copy{EVP_MD_CTX_new()};
      EVP_MD_CTX_copy_ex(copy.get(), ctx.get());
      slice_sum = Final(copy.get());
      ptr += head;
      p += head;
      n -= head;
      if (only_slice) {
        done = true;
        return;
      }
    }
    if (n > 0) EVP_DigestUpdate(ctx.get(), p, static_cast<size_t>(n));
    ptr += n;
    if (ptr >= end) {
      if (!only_slice) sum = Final(ctx.get());
      done = true;
    }
  }
};

struct Crc32Unit {
  int64_t end = 0;
  int64_t ptr = 0;
  bool done = false;
  uLong crc = crc32_z(0L, Z_NULL, 0);

  explicit Crc32Unit(int64_t end_) : end(end_) { done = end <= 0; }
  void Write(const char* p, int64_t n) {
    if (done) return;
    n = std::min(n, end - ptr);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(p), static_cast<z_size_t>(n));
    ptr += n;
    if (ptr >= end) done = true;
  }
};

}  // namespace

std::string HexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: byte 0xAF gives "af".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

LocalFileChecksum::LocalFileChecksum(std::string path, int buf_size, int64_t slice_size)
    : buf_size_(buf_size < kMinChecksumBufSize ? kMinChecksumBufSize : buf_size),
      slice_size_(slice_size < 1 ? kDefaultSliceSize : slice_size) {
  meta.Path = std::move(path);
}

LocalFileChecksum::~LocalFileChecksum() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LocalFileChecksum::OpenPath() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared at once, so that a failure below does not leave a closed descriptor for the
    // destructor to close again.
    fd_ = -1;
  }
  int fd = ::open(meta.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + meta.Path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    std::string err = "stat " + meta.Path + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected("read " + meta.Path + ": is a directory");
  }
  fd_ = fd;
  meta.Length = st.st_size;
  meta.ModTime = st.st_mtim.tv_sec;
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

std::expected<void, std::string> LocalFileChecksum::Close() {
  if (fd_ < 0) return std::unexpected("file is nil");
  ::close(fd_);
  fd_ = -1;
  return {};
}

std::expected<void, std::string> LocalFileChecksum::Sum(int flags) {
  if (fd_ < 0) return std::unexpected("file is nil");
  std::optional<Md5Unit> md5;
  std::optional<Crc32Unit> crc;
  if (flags & (kCHECKSUM_MD5 | kCHECKSUM_SLICE_MD5))
    md5.emplace(meta.Length, (flags & kCHECKSUM_SLICE_MD5) ? slice_size_ : 0, !(flags & kCHECKSUM_MD5));
  if (flags & kCHECKSUM_CRC32) crc.emplace(meta.Length);

  // A unit not asked for counts as done; with an empty file or no flags nothing is read.
  auto all_done = [&] { return (!md5 || md5->done) && (!crc || crc->done); };
  std::unique_ptr<char[]> buf(new char[buf_size_]);
  while (!all_done()) {
    ssize_t n = ::read(fd_, buf.get(), static_cast<size_t>(buf_size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "read " + meta.Path + ": " + std::strerror(errno);
      // Rewound on failure as well, so a later Sum starts from the first byte.
      lseek(fd_, 0, SEEK_SET);
      return std::unexpected(err);
    }
    // The file ended before its recorded length: the whole MD5 stays empty and the CRC32 becomes
    // 0.
    if (n == 0) break;
    if (md5) md5->Write(buf.get(), n);
    if (crc) crc->Write(buf.get(), n);
  }
  lseek(fd_, 0, SEEK_SET);
  if (md5) {
    meta.SliceMD5 = md5->slice_sum;
    meta.MD5 = md5->sum;
  }
  if (crc) meta.CRC32 = crc->done && crc->end > 0 ? static_cast<uint32_t>(crc->crc) : 0;
  return {};
}

}  // namespace velmora::download
