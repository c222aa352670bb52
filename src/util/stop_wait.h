// A pause that a stop request cuts short: background loops and retry pauses wait through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velmora {

// Waits `d`; false when `stop` was requested (before or during the pause).
template <typename Rep, typename Period>
bool PauseFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace velmora
