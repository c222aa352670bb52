// The budget of the downloader's monitor: block hand-outs, splits and resets each spend one entry.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace velmora::download {

// At most `max` resets, block hand-outs and splits in any 9 seconds. Thread-safe.
class ResetController {
 public:
  explicit ResetController(int max = 80, std::chrono::milliseconds window = std::chrono::seconds(9))
      : max_(max), window_(window) {}
  void AddResetNum();
  bool CanReset();

 private:
  void ExpireLocked();
  const int max_;
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> entries_;  // guarded by mu_
};

}  // namespace velmora::download
