#include "download/download_status.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

TEST(DownloadStatusTest, CountersSpeedAndTimeLeft) {
  DownloadStatus s;
  s.SetTotalSize(1000);
  EXPECT_EQ(s.TimeLeft(), -1s);  // no speed yet
  s.AddDownloaded(400);
  s.SetMaxSpeeds(50);
  s.SetMaxSpeeds(30);
  EXPECT_EQ(s.MaxSpeeds(), 50);
  s.ClearMaxSpeeds();
  EXPECT_EQ(s.MaxSpeeds(), 0);
  s.AddSpeedsDownloaded(1000);
  std::this_thread::sleep_for(20ms);
  s.UpdateSpeeds();
  EXPECT_GT(s.SpeedsPerSecond(), 0);
  // 600 bytes left at a speed of at least 1000 B/s: under a second, whole seconds.
  EXPECT_EQ(s.TimeLeft() % 1s, 0s);
  EXPECT_GE(s.TimeElapsed(), 20ms);
}

}  // namespace
}  // namespace velmora::download
