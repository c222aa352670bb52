/*
 * Counts running tasks under one mutex; AddDelta blocks while the limit is reached, Wait until the
 * count drops to zero.
 */
#include "download/wait_group.h"

namespace velmora::download {

void WaitGroup::AddDelta() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return limit_ <= 0 || count_ < limit_; });
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  --count_;
  // Wakes everyone, because AddDelta and Wait sleep on the same cv_.
  cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

int WaitGroup::Running() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace velmora::download
