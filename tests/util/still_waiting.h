// For tests of calls that block until something releases them.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::testing {

// Waits until a thread has entered a call that should block, then checks, a while later, that the
// call has not returned. A call that does not block returns at once, so it is caught here instead
// of passing for one that the later close, stop or release ended.
inline void ExpectStillWaiting(const std::atomic<bool>& entered, const std::atomic<bool>& returned) {
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "the call returned before it was released";
}

}  // namespace velmora::testing
