/*
 * Tests how transfer speeds become the script of a "speed" page event. The fixture's callback
 * stores each script under a mutex, because the worker's loop can call it while the test reads the
 * list. One test stops the loop and calls its steps itself; the other lets it tick and counts what
 * arrives.
 */
#include "engine/speed_worker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "util/page_api.h"

namespace velmora::engine {
namespace {

class SpeedWorkerTest : public ::testing::Test {
 protected:
  SpeedWorker::EvalFn Recorder() {
    return [this](const std::string& script) {
      std::lock_guard lock(mu_);
      scripts_.push_back(script);
    };
  }
  std::vector<std::string> Scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  static std::string Event(const std::string& up, const std::string& down) { return SpeedEventScript(up, down); }

  std::mutex mu_;
  std::vector<std::string> scripts_;
};

TEST_F(SpeedWorkerTest, OneSecondsSamplesAreSummedPerDirection) {
  struct Case {
    std::vector<Speed> samples;
    std::string up, down;
  };
  // Samples are {upload, download} in bytes: 1048576 + 524288 = 1572864 = 1.5 * 1048576, shown as
  // "1.50MB". Below 1024 the fraction is cut, not rounded, so 1023.9 gives "1023B".
  const std::vector<Case> cases = {
      {{{0, 1048576}, {0, 524288}}, "0B", "1.50MB"},
      {{{1536, 0}, {-100, -5}}, "1.50KB", "0B"},  // negative values add nothing
      {{{1023.9, 1073741824}}, "1023B", "1.00GB"},
      {{{1125899906842624.0, 0}}, "1.00PB", "0B"},
  };
  for (const auto& c : cases) {
    SpeedWorker w;
    w.Start(Recorder());
    w.Stop();  // the loop is gone; drive its steps directly
    // Drops whatever the loop reported before it stopped, so the one script expected below can
    // only come from UpdateUi.
    scripts_.clear();
    for (const auto& s : c.samples) w.Accumulate(s);
    w.UpdateUi();
    ASSERT_EQ(Scripts().size(), 1u);
    EXPECT_EQ(Scripts()[0], Event(c.up, c.down)) << c.up << " " << c.down;
  }
  EXPECT_EQ(Event("1.50MB", "0B"),
            "window.dispatchEvent(new CustomEvent(\"speed\",{\n\t\t\"detail\":{\"upload\": \"1.50MB/s\",\"download\": "
            "\"0B/s\" },\n\t\t\"bubbles\":false\n\t}));");
}

TEST_F(SpeedWorkerTest, ElevenZeroReportsThenSilenceUntilSomethingMoves) {
  SpeedWorker::Options o;
  o.tick = std::chrono::milliseconds(5);
  SpeedWorker w(o);
  // If this sample were kept, one of the eleven reports below would show 999B.
  w.UpdateSpeed({0, 999});  // before Start: dropped
  w.Start(Recorder());
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Ticks() >= 30; }));
  auto scripts = Scripts();
  ASSERT_EQ(scripts.size(), 11u);
  for (const auto& s : scripts) EXPECT_EQ(s, Event("0B", "0B"));

  w.UpdateSpeed({2048, 1048576});
  ASSERT_TRUE(testing::WaitUntil([&] { return Scripts().size() >= 12; }));
  EXPECT_EQ(Scripts()[11], Event("2.00KB", "1.00MB"));
  // The count starts over: eleven more zero reports, then silence again.
  const uint64_t seen = w.Ticks();
  // Thirty further ticks leave ample room for the zero reports: 11 + 1 + 11 = 23 scripts in all.
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Ticks() >= seen + 30; }));
  EXPECT_EQ(Scripts().size(), 23u);
  w.Stop();
}

}  // namespace
}  // namespace velmora::engine
