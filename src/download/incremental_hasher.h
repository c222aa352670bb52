// Hashes a file while a download writes it: the whole-file MD5 and the gcid (file_hashes.h). Each
// gcid block is hashed as soon as all its bytes are written, and the MD5 advances over the written
// prefix as it grows. Both read back from the file what was just written (still in the page
// cache) rather than keep ranges that arrive out of order: memory is one read buffer and a digest
// per block.
//
// Thread-safe: Written may be called from several writer threads at once; the hashing runs on a
// thread of its own from Start on; Finish and the destructor belong to the owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "download/file_hashes.h"
#include "util/gcid.h"
#include "util/md5.h"

namespace velmora::download {

class IncrementalHasher {
 public:
  // `fd` is read with pread and must stay open until Finish has returned or the hasher is gone;
  // `size` is the whole file's.
  IncrementalHasher(int fd, int64_t size);
  ~IncrementalHasher();  // stops and joins the hashing thread
  IncrementalHasher(const IncrementalHasher&) = delete;
  IncrementalHasher& operator=(const IncrementalHasher&) = delete;

  // [offset, offset + n) now holds the file's bytes: just written, or already on disk when a
  // download resumes. Bytes given twice may have changed after they were hashed: Finish fails.
  void Written(int64_t offset, int64_t n);
  // Starts the hashing thread; without it Finish does all the work.
  void Start();
  // Waits until everything given is hashed and returns the hashes (check kNotChecked). Errors:
  // some byte never given, some byte given twice, a read error.
  std::expected<FileHashes, std::string> Finish();

 private:
  void Run(std::stop_token stop);
  std::expected<void, std::string> HashBlock(int64_t block);
  std::expected<void, std::string> AdvancePrefix(int64_t prefix_end);
  std::expected<size_t, std::string> ReadAt(int64_t offset, size_t n);

  const int fd_;
  const int64_t size_;
  const int64_t block_size_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int64_t, int64_t> covered_;  // guarded by mu_: begin -> end, disjoint and not touching
  std::deque<int64_t> ready_;           // guarded by mu_: whole blocks written outside the prefix
  int64_t prefix_ = 0;                  // guarded by mu_: [0, prefix_) is written
  bool rewritten_ = false;              // guarded by mu_
  bool finishing_ = false;              // guarded by mu_
  std::string error_;                   // guarded by mu_: a read error ends the hashing

  // The hashing thread's (Finish's once it has joined); md5_pos_ is also read under mu_ by it.
  int64_t md5_pos_ = 0;
  Md5 md5_;
  Sha1 prefix_block_;  // the block at md5_pos_, fed along with the MD5 when not hashed already
  Sha1 block_sha_;
  std::vector<Sha1Digest> digests_;
  std::vector<char> hashed_;
  std::vector<char> buf_;

  std::jthread thread_;
};

// The hashes of the file at `path`, read front to back once (check kNotChecked).
std::expected<FileHashes, std::string> HashFile(const std::string& path);

}  // namespace velmora::download
