// The drive's content hash "gcid" in pieces: SHA-1 over the SHA-1 digests of a file's blocks, in
// file order, as 40 upper-case hexadecimal digits. The block size grows with the file (256 KiB up
// to 128 MiB, 512 KiB up to 256 MiB, 1 MiB up to 512 MiB, 2 MiB beyond). Whoever has the bytes
// (a file read front to back, or a download hashing blocks as they complete) feeds these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

// The gcid block size for a file of `size` bytes.
int64_t GcidBlockSize(int64_t size);

using Sha1Digest = std::array<unsigned char, 20>;

// Incremental SHA-1, for one block read in pieces. Not thread-safe.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  void Update(const void* data, size_t size);
  // The digest of everything since the start or the last Digest; the object starts afresh.
  Sha1Digest Digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The gcid of a file from its blocks' digests, given in file order. Not thread-safe.
class GcidOfBlocks {
 public:
  void Add(const Sha1Digest& block) { total_.Update(block.data(), block.size()); }
  // The gcid; the object is spent afterwards. No block at all gives the SHA-1 of nothing.
  std::string HexDigest();

 private:
  Sha1 total_;
};

}  // namespace velmora
