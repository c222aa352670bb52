#include "download/speeds.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

TEST(SpeedsTest, WindowRestartsAfterTheInterval) {
  Speeds sp;
  sp.SetInterval(50ms);
  sp.Add(500);
  std::this_thread::sleep_for(60ms);
  int64_t first = sp.GetSpeeds();  // 500 bytes over >= 60 ms, per 50 ms interval
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 500);
  EXPECT_EQ(sp.GetSpeeds(), 0);  // the window started again with nothing in it
}

// Readings right after a window began (a fresh meter, or a second reader just after the first
// restarted the window) must not blow a few bytes up into terabytes per second.
TEST(SpeedsTest, AReadingOverATinySpanStaysBounded) {
  const int64_t burst = 1 << 20;
  Speeds fresh;
  fresh.Add(burst);
  int64_t first = fresh.GetSpeeds();
  EXPECT_GT(first, 0);
  EXPECT_LE(first, burst * 10);  // at most the burst over a tenth of the interval

  Speeds restarted;
  restarted.SetInterval(1ms);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(restarted.GetSpeeds(), 0);  // window spanned: it starts again
  restarted.SetInterval(1s);
  restarted.Add(burst);
  int64_t second = restarted.GetSpeeds();
  EXPECT_GT(second, 0);
  EXPECT_LE(second, burst * 10);
}

TEST(RateLimitTest, AdmitsTwoReadsOfSixtyFourAndBlocksTheThirdUntilTheTick) {
  RateLimit limit(100);
  limit.Add(64);
  limit.Add(64);  // 64 < 100: admitted whole, crossing the limit
  std::atomic<bool> third_done{false};
  std::jthread third([&] {
    limit.Add(64);
    third_done = true;
  });
  std::this_thread::sleep_for(300ms);  // well inside the 1 s interval that began with the first read
  EXPECT_FALSE(third_done.load());
  for (int i = 0; i < 100 && !third_done; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(third_done.load());
  limit.Stop();
}

TEST(RateLimitTest, StopReleasesBlockedWriters) {
  RateLimit limit(10);
  limit.SetInterval(1h);
  limit.Add(10);
  std::atomic<bool> done{false};
  std::jthread blocked([&] {
    limit.Add(1);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  limit.Stop();
  blocked.join();
  EXPECT_TRUE(done.load());
  limit.Add(1000);  // a stopped limit no longer blocks
}

}  // namespace
}  // namespace velmora::download
