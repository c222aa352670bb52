#include "hovana/gcid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velmora::hovana {
namespace {

constexpr int64_t kMiB = 1 << 20;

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

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Up to `size` bytes; stops early only at the end of the file or on a read error.
size_t ReadBlock(int fd, unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

}  // namespace

int64_t calcBlockSize(int64_t size) {
  if (size <= 128 * kMiB) return 256 * 1024;
  if (size <= 256 * kMiB) return 512 * 1024;
  if (size <= 512 * kMiB) return kMiB;
  return 2 * kMiB;
}

std::expected<FileGcid, std::string> CalcFileGcid(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
  const int64_t size = st.st_size;
  const size_t block = size_t(calcBlockSize(size));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> block_ctx(EVP_MD_CTX_new());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> total_ctx(EVP_MD_CTX_new());
  if (!block_ctx || !total_ctx || EVP_DigestInit_ex(total_ctx.get(), EVP_sha1(), nullptr) != 1)
    return std::unexpected("sha1: cannot set up the digest");
  std::vector<unsigned char> buf(size > 0 ? std::min<size_t>(block, size_t(size)) : 0);
  const int64_t blocks = (size + int64_t(block) - 1) / int64_t(block);
  for (int64_t i = 0; i < blocks; ++i) {
    size_t want = std::min<int64_t>(int64_t(block), size - i * int64_t(block));
    size_t got = ReadBlock(fd.get(), buf.data(), want);
    if (got == 0) break;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex(block_ctx.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(block_ctx.get(), buf.data(), got);
    EVP_DigestFinal_ex(block_ctx.get(), digest, &n);
    // The running string of block digests is hashed as it grows: same result, no copy kept.
    EVP_DigestUpdate(total_ctx.get(), digest, n);
  }
  unsigned char gcid[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(total_ctx.get(), gcid, &n);
  static constexpr char kHex[] = "0123456789ABCDEF";
  FileGcid out;
  out.size = size;
  for (unsigned int i = 0; i < n; ++i) {
    out.gcid += kHex[gcid[i] >> 4];
    out.gcid += kHex[gcid[i] & 15];
  }
  return out;
}

}  // namespace velmora::hovana
