/*
 * Lends read buffers and keeps up to kMaxIdle returned ones for reuse, with all state under mu_.
 * Buffers out on loan are not tracked, so a size change affects them only when they come back.
 */
#include "download/buffer_pool.h"

namespace velmora::download {

PooledBuffer BufferPool::Take() {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    PooledBuffer b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  made_ = true;
  // Deliberately uninitialised: every byte is read into before it is used.
  return PooledBuffer{std::unique_ptr<char[]>(new char[size_]), size_};
}

void BufferPool::Give(PooledBuffer buffer) {
  if (!buffer.data) return;
  std::lock_guard lock(mu_);
  // A buffer lent before a size change fails this test and is freed.
  if (buffer.size != size_ || idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(buffer));
}

void BufferPool::SetSyncPoolSize(size_t size) {
  std::lock_guard lock(mu_);
  if (made_ && size != size_) idle_.clear();
  size_ = size;
}

size_t BufferPool::SyncPoolSize() const {
  std::lock_guard lock(mu_);
  return size_;
}

size_t BufferPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace velmora::download
