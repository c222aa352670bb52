// A wait group that also limits how many tasks run at once.
#pragma once

#include <condition_variable>
#include <mutex>

namespace velmora::download {

// Thread-safe.
class WaitGroup {
 public:
  // limit 0 or less: no limit.
  explicit WaitGroup(int limit) : limit_(limit) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Waits for a free slot, then counts one more task.
  void AddDelta();
  // Counts one task less and frees its slot.
  void Done();
  // Waits until no task is counted.
  void Wait();
  int Running() const;

 private:
  const int limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace velmora::download
