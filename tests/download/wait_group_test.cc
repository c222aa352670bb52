/*
 * Runs six threads through a WaitGroup of two slots and checks that no more than two overlap and
 * that Wait returns only after all six have finished.
 */
#include "download/wait_group.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, LimitsConcurrencyAndWaitsForAll) {
  WaitGroup wg(2);
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    wg.AddDelta();
    threads.emplace_back([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      // Raised before Done, since Wait may return right after the last Done.
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 6);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(wg.Running(), 0);
}

}  // namespace
}  // namespace velmora::download
