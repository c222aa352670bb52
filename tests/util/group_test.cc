#include "util/group.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(GroupTest, NeverMoreHoldersThanTheLimit) {
  for (int limit : {1, 5}) {
    Group g(limit);
    std::atomic<int> inside{0}, peak{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 12; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          g.Add();
          int now = ++inside;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          std::this_thread::yield();
          --inside;
          g.Done();
        }
      });
    threads.clear();
    EXPECT_LE(peak.load(), limit) << "limit " << limit;
    EXPECT_GE(peak.load(), 1);
  }
}

TEST(GroupTest, SecondAddWaitsForDone) {
  Group g(1);
  ASSERT_TRUE(g.Add());
  EXPECT_FALSE(g.TryAdd());
  std::atomic<bool> second{false};
  std::jthread t([&] {
    g.Add();
    second = true;
    g.Done();
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second.load());
  g.Done();
  t.join();
  EXPECT_TRUE(second.load());
}

TEST(GroupTest, AddGivesUpOnStop) {
  Group g(1);
  ASSERT_TRUE(g.Add());
  std::atomic<int> result{-1};
  std::jthread t([&](std::stop_token st) { result = g.Add(st) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  t.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
  g.Done();
}

}  // namespace
}  // namespace velmora
