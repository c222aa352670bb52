/*
 * Checks that Group admits at most its limit of holders at once, and that a blocked Add ends
 * either with a slot from Done or with false after a stop request.
 */
#include "util/group.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "still_waiting.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using testing::ExpectStillWaiting;

TEST(GroupTest, NeverMoreHoldersThanTheLimit) {
  for (int limit : {1, 5}) {
    Group g(limit);
    std::atomic<int> inside{0}, peak{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 12; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          g.Add();
          // Counted after Add and uncounted before Done, so inside never exceeds the real number
          // of holders.
          int now = ++inside;
          int p = peak.load();
          // Raises peak to now unless another thread has already recorded more; a failed exchange
          // reloads p, so the comparison uses the fresh value.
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
  std::atomic<bool> entered{false}, second{false};
  std::jthread t([&] {
    entered = true;
    g.Add();
    second = true;
    g.Done();
  });
  ExpectStillWaiting(entered, second);
  g.Done();
  t.join();
  EXPECT_TRUE(second.load());
}

TEST(GroupTest, AddGivesUpOnStop) {
  Group g(1);
  ASSERT_TRUE(g.Add());
  // -1 marks a result not yet written, distinct from both outcomes of Add.
  std::atomic<int> result{-1};
  std::atomic<bool> entered{false}, returned{false};
  std::jthread t([&](std::stop_token st) {
    entered = true;
    result = g.Add(st) ? 1 : 0;
    returned = true;
  });
  ExpectStillWaiting(entered, returned);
  t.request_stop();
  t.join();
  EXPECT_EQ(result.load(), 0);
  g.Done();
}

}  // namespace
}  // namespace velmora
