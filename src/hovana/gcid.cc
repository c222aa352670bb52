/*
 * Hashes a local file block by block: each block gets its own SHA-1, and the digests go in file
 * order into the accumulator that yields the gcid. CalcFileGcid takes the size once from the open
 * descriptor, and that size fixes both the block length and the number of reads.
 */
#include "hovana/gcid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace velmora::hovana {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to `size` bytes; stops early only at the end of the file or on a read error.
size_t ReadBlock(int fd, unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    // A signal can interrupt the read before any byte arrives; without the retry the block would
    // come out short and change the hash.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

}  // namespace

std::expected<FileGcid, std::string> CalcFileGcid(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  const int64_t size = st.st_size;
  const size_t block = size_t(GcidBlockSize(size));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha1 block_sha;
  GcidOfBlocks gcid;
  std::vector<unsigned char> buf(size > 0 ? std::min<size_t>(block, size_t(size)) : 0);
  // Rounds up, so a partial last block counts: with blocks of 4, size 10 gives 13 / 4 = 3 blocks,
  // the last wanting 2 bytes. Size 0 gives none.
  const int64_t blocks = (size + int64_t(block) - 1) / int64_t(block);
  for (int64_t i = 0; i < blocks; ++i) {
    size_t want = std::min<int64_t>(int64_t(block), size - i * int64_t(block));
    size_t got = ReadBlock(fd.get(), buf.data(), want);
    if (got == 0) break;
    block_sha.Update(buf.data(), got);
    gcid.Add(block_sha.Digest());
  }
  return FileGcid{.size = size, .gcid = gcid.HexDigest()};
}

}  // namespace velmora::hovana
