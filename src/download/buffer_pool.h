// The pool of read buffers that every download's workers read into. The program makes one and
// hands it to each downloader; a test makes its own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::download {

// A buffer taken from the pool; its contents are whatever the last user left.
struct PooledBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Thread-safe.
class BufferPool {
 public:
  static constexpr size_t kDefaultSize = 65536;
  // Idle buffers kept; more are freed when given back, so a burst does not pin memory.
  static constexpr size_t kMaxIdle = 64;

  // A pooled buffer, or a new one of the current size.
  PooledBuffer Take();
  // Buffers of another size than the current one are dropped.
  void Give(PooledBuffer buffer);
  // Once buffers were made, a different size empties the pool.
  void SetSyncPoolSize(size_t size);
  size_t SyncPoolSize() const;
  size_t IdleCount() const;

 private:
  mutable std::mutex mu_;
  size_t size_ = kDefaultSize;        // guarded by mu_
  bool made_ = false;                 // guarded by mu_
  std::vector<PooledBuffer> idle_;    // guarded by mu_
};

// Takes a buffer on construction and gives it back on destruction.
class ScopedBuffer {
 public:
  explicit ScopedBuffer(BufferPool& pool) : pool_(pool), buffer_(pool.Take()) {}
  ~ScopedBuffer() { pool_.Give(std::move(buffer_)); }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;
  char* data() { return buffer_.data.get(); }
  size_t size() const { return buffer_.size; }

 private:
  BufferPool& pool_;
  PooledBuffer buffer_;
};

}  // namespace velmora::download
