/*
 * Computes a file's MD5 and gcid by reading back ranges that writers report through Written, in
 * whatever order they arrive. Written merges the ranges under the mutex and publishes two kinds of
 * work: a longer prefix from byte 0, and complete blocks beyond it. Run takes one piece at a time
 * and reads without the lock, as the digests, the buffer and the MD5 position are its own while it
 * runs. Finish lets Run drain the work and only then uses the results.
 */
#include "download/incremental_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmora::download {

namespace {

constexpr size_t kReadSize = 262144;

}  // namespace

IncrementalHasher::IncrementalHasher(int fd, int64_t size)
    : fd_(fd), size_(std::max<int64_t>(size, 0)), block_size_(GcidBlockSize(size_)) {
  // Rounded up so that a short last block counts: 10 bytes in blocks of 4 give 3.
  const int64_t blocks = (size_ + block_size_ - 1) / block_size_;
  digests_.resize(size_t(blocks));
  hashed_.resize(size_t(blocks));
  buf_.resize(kReadSize);
}

IncrementalHasher::~IncrementalHasher() {
  if (thread_.joinable()) {
    // The stop request ends the wait in Run; a block or read already under way is finished first.
    thread_.request_stop();
    thread_.join();
  }
}

void IncrementalHasher::Written(int64_t offset, int64_t n) {
  int64_t a = std::max<int64_t>(offset, 0), b = std::min(offset + n, size_);
  if (a >= b) return;
  std::lock_guard lock(mu_);
  auto next = covered_.upper_bound(a);
  auto prev = next == covered_.begin() ? covered_.end() : std::prev(next);
  // Ranges may touch but not overlap. With [0,4) and [8,12) covered, [4,8) passes and merges all
  // into [0,12), while [3,8) overlaps the first and makes the result unusable for good.
  if ((prev != covered_.end() && prev->second > a) || (next != covered_.end() && next->first < b)) {
    rewritten_ = true;
    cv_.notify_all();
    return;
  }
  int64_t begin = a, end = b;
  if (prev != covered_.end() && prev->second == a) {
    begin = prev->first;
    covered_.erase(prev);
  }
  if (next != covered_.end() && next->first == b) {
    end = next->second;
    covered_.erase(next);
  }
  covered_[begin] = end;
  if (begin == 0) prefix_ = end;
  // A block inside the prefix is hashed with the MD5 in one read; the others on their own.
  bool woke = begin == 0;
  if (begin > 0) {
    // Only blocks touched by the new bytes can have become complete, and as overlaps are refused
    // above, none is queued twice. The test uses the merged range, so a block filled by several
    // writes counts.
    for (int64_t k = a / block_size_; k * block_size_ < b; ++k) {
      const int64_t s = k * block_size_, e = std::min(s + block_size_, size_);
      if (begin <= s && end >= e) {
        ready_.push_back(k);
        woke = true;
      }
    }
  }
  if (woke) cv_.notify_all();
}

void IncrementalHasher::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

std::expected<size_t, std::string> IncrementalHasher::ReadAt(int64_t offset, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf_.data() + got, n - got, offset + int64_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(fmt::format("read back at {}: {}", offset + int64_t(got), std::strerror(errno)));
    if (r == 0) return std::unexpected(fmt::format("read back at {}: the file ends early", offset + int64_t(got)));
    got += size_t(r);
  }
  return got;
}

std::expected<void, std::string> IncrementalHasher::HashBlock(int64_t block) {
  const int64_t end = std::min((block + 1) * block_size_, size_);
  for (int64_t pos = block * block_size_; pos < end;) {
    auto got = ReadAt(pos, std::min<size_t>(buf_.size(), size_t(end - pos)));
    if (!got) return std::unexpected(got.error());
    block_sha_.Update(buf_.data(), *got);
    pos += int64_t(*got);
  }
  digests_[size_t(block)] = block_sha_.Digest();
  hashed_[size_t(block)] = 1;
  return {};
}

std::expected<void, std::string> IncrementalHasher::AdvancePrefix(int64_t prefix_end) {
  const int64_t block = md5_pos_ / block_size_;
  const int64_t block_end = std::min((block + 1) * block_size_, size_);
  // A read stops at the block's end, so prefix_block_ never mixes bytes of two blocks, and at the
  // end of the written prefix, beyond which the bytes may not be there yet.
  const size_t want = std::min<size_t>(buf_.size(), size_t(std::min(prefix_end, block_end) - md5_pos_));
  auto got = ReadAt(md5_pos_, want);
  if (!got) return std::unexpected(got.error());
  md5_.Update(buf_.data(), *got);
  const bool with_block = !hashed_[size_t(block)];
  if (with_block) prefix_block_.Update(buf_.data(), *got);
  md5_pos_ += int64_t(*got);
  if (with_block && md5_pos_ == block_end) {
    digests_[size_t(block)] = prefix_block_.Digest();
    hashed_[size_t(block)] = 1;
  }
  return {};
}

void IncrementalHasher::Run(std::stop_token stop) {
  for (;;) {
    int64_t block = -1, prefix_end = 0;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return rewritten_ || finishing_ || !ready_.empty() || prefix_ > md5_pos_; });
      if (stop.stop_requested() || rewritten_) return;
      prefix_end = prefix_;
      if (!ready_.empty()) {
        block = ready_.front();
        ready_.pop_front();
      } else if (prefix_end == md5_pos_) {
        return;  // finishing, and nothing is left to hash
      }
    }
    std::expected<void, std::string> done;
    if (block >= 0) {
      // A block the prefix has reached goes with the MD5's read, or went already.
      const int64_t start = block * block_size_, end = std::min(start + block_size_, size_);
      // With blocks of 4, block 2 is [8,12). Once the prefix has reached 12 it is left to
      // AdvancePrefix, which reads those bytes for the MD5 anyway; with the prefix at 6 it is
      // hashed here.
      if (hashed_[size_t(block)] || md5_pos_ > start || end <= prefix_end) continue;
      done = HashBlock(block);
    } else {
      done = AdvancePrefix(prefix_end);
    }
    if (!done) {
      std::lock_guard lock(mu_);
      error_ = done.error();
      return;
    }
  }
}

std::expected<FileHashes, std::string> IncrementalHasher::Finish() {
  {
    std::lock_guard lock(mu_);
    // Set before Run is entered, so that without a thread its wait returns at once rather than
    // blocking.
    finishing_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable())
    thread_.join();
  else
    Run(std::stop_token());
  std::lock_guard lock(mu_);
  if (rewritten_) return std::unexpected("some bytes were written twice");
  if (!error_.empty()) return std::unexpected(error_);
  // The MD5 moves only along the prefix, so a gap stops it short: with [0,4) and [8,12) of 12
  // bytes written it ends at 4.
  if (md5_pos_ != size_) return std::unexpected(fmt::format("only {} of {} bytes were written", md5_pos_, size_));
  GcidOfBlocks gcid;
  for (const auto& d : digests_) gcid.Add(d);
  return FileHashes{.size = size_, .md5 = md5_.HexDigest(), .gcid = gcid.HexDigest()};
}

std::expected<FileHashes, std::string> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("read {}: is a directory", path));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  IncrementalHasher hasher(fd, st.st_size);
  // The whole file is one prefix and no thread is started, so Finish reads it in order on the
  // calling thread, feeding the MD5 and the block digests from the same buffer.
  hasher.Written(0, st.st_size);
  return hasher.Finish();
}

}  // namespace velmora::download
