/*
 * Checks how the plugin log stamps a message, drops old lines, cuts long messages and serves
 * several threads at once. Add puts the newest line in front, and Lines returns a copy that later
 * additions leave alone.
 */
#include "plugin/plugin_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::plugin {
namespace {

// Sets the time zone for one test and puts the old one back.
class ZoneGuard {
 public:
  // The C library reads TZ again at tzset, so the call must follow the change here and in the
  // destructor.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was absent is removed again, since an empty TZ would mean UTC and not the
    // system's zone.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(PluginLogTest, LinesCarryTheLocalTimeZeroFilled) {
  ZoneGuard zone("CST-8");  // eight hours east of UTC, no time-zone files needed
  // 2024-01-31 00:05:09 UTC.
  EXPECT_EQ(PluginLog::Line(1706659509, "Running code"), "2024-01-31 08:05:09 Running code");
  EXPECT_EQ(PluginLog::Line(1706659509, ""), "2024-01-31 08:05:09 ");
  EXPECT_EQ(PluginLog::Line(1706659509, "多 行\nline"), "2024-01-31 08:05:09 多 行\nline");
}

TEST(PluginLogTest, KeepsTheNewestLinesNewestFirst) {
  PluginLog log;
  EXPECT_TRUE(log.Lines().empty());
  for (int i = 0; i < 1500; ++i) log.Add("m" + std::to_string(i));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), PluginLog::kMaxLines);
  EXPECT_TRUE(lines.front().ends_with(" m1499"));
  // With 1024 lines kept of m0 to m1499, the oldest left is 1499 - 1023 = 476.
  EXPECT_TRUE(lines.back().ends_with(" m476"));
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(lines[i].ends_with(" m" + std::to_string(1499 - i))) << i;
}

TEST(PluginLogTest, AMessageOverTheBoundKeepsItsFirstWholeCharacters) {
  struct Case {
    std::string message;
    std::string kept;  // the message as logged
  };
  const std::string cut8 = " …(cut, ";
  // The count in the mark is the whole message's bytes, not those dropped: seven digits and one
  // three-byte character make 10.
  const std::vector<Case> cases = {
      {"12345678", "12345678"},
      {"123456789", "12345678" + cut8 + "9 bytes)"},
      {"1234567中", "1234567" + cut8 + "10 bytes)"},  // the bound falls inside a character
      {"123456中", "123456" + cut8 + "9 bytes)"},
      {"12345中", "12345中"},
      {std::string(1 << 20, 'x'), std::string(8, 'x') + cut8 + "1048576 bytes)"},
  };
  PluginLog log(8);
  for (const auto& c : cases) {
    log.Add(c.message);
    // The stamp takes 20 characters: ten for the date, eight for the time and two spaces.
    EXPECT_EQ(log.Lines().front().substr(20), c.kept) << c.message.substr(0, 20);
  }
}

TEST(PluginLogTest, WritersAndReadersShareOneLog) {
  PluginLog log;
  constexpr int kWriters = 4;
  constexpr int kEach = 600;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&log, w] {
      for (int i = 0; i < kEach; ++i) log.Add("w" + std::to_string(w) + " " + std::to_string(i));
    });
  // Every snapshot a reader takes is whole: at most the bound, and each writer's lines newest first.
  for (int round = 0; round < 200; ++round) {
    auto lines = log.Lines();
    ASSERT_LE(lines.size(), PluginLog::kMaxLines);
    // Starts one above the highest number a writer uses, so its first line seen passes the strict
    // comparison.
    std::vector<int> last(kWriters, kEach);
    for (const auto& line : lines) {
      // For "w2 57" the writer is the digit at index 1 and the number starts at index 3, which
      // holds while writers have one digit.
      std::string msg = line.substr(20);
      int w = msg[1] - '0';
      int i = std::stoi(msg.substr(3));
      ASSERT_LT(i, last[w]) << line;
      last[w] = i;
    }
  }
  // Destroying the threads joins them, so the 2400 lines are in before the final count.
  writers.clear();
  auto lines = log.Lines();
  EXPECT_EQ(lines.size(), PluginLog::kMaxLines);
}

}  // namespace
}  // namespace velmora::plugin
