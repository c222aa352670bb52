/*
 * Writes logs into a temporary folder and reads the files back as JSON, one object per line. The
 * tests choose the start time, which names the file, and small size limits, which force
 * roll-overs. They then check what is left on disk: the line format, the number and size of the
 * files, which old backups go, and that lines from several threads stay whole.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "store/file_log.h"
#include "testkit/testkit.h"

namespace velmora {
namespace {
namespace fs = std::filesystem;

std::vector<nlohmann::json> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<nlohmann::json> out;
  // parse throws on a torn line, so reading a file also proves that each of its lines is complete
  // JSON.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  // directory_iterator promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileLogTest, NameFirstEntryAndLineFormat) {
  testkit::TempDir dir;
  // This is 03:35:57 UTC; the offset of 8 hours gives the 11:35:57 in the file name.
  Time start{1696995357, 0, 8 * 3600};
  FileLog log(FileLog::Options{.dir = dir / "logs"}, start);
  ASSERT_TRUE(log.IsOpen());
  EXPECT_EQ(log.Path(), dir / "logs" / "20231011113557_app.log");
  log.Debug("d");
  // The field msg would collide with the message itself, so it is written as fields.msg.
  log.Warn("w <x>", {{"task_id", 7}, {"path", "/a b"}, {"ok", true}, {"msg", "clash"}, {"ratio", 0.5}});
  log.Error("e", {{"size", uint64_t{1} << 40}});

  auto lines = Lines(log.Path());
  // Three calls, plus the entry the log writes on opening.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["msg"], "文件日志初始化完成");
  EXPECT_EQ(lines[1]["level"], "debug");
  EXPECT_EQ(lines[2]["level"], "warning");
  EXPECT_EQ(lines[2]["msg"], "w <x>");
  EXPECT_EQ(lines[2]["task_id"], 7);
  EXPECT_EQ(lines[2]["path"], "/a b");
  EXPECT_EQ(lines[2]["ok"], true);
  EXPECT_EQ(lines[2]["fields.msg"], "clash");
  EXPECT_EQ(lines[3]["size"], uint64_t{1} << 40);
  // RFC 3339 with an offset (or Z), no fraction.
  auto t = ParseTime(lines[0]["time"].get<std::string>());
  ASSERT_TRUE(t);
  // The shortest form, such as 2023-10-11T03:35:57Z, has 20 characters.
  EXPECT_EQ(lines[0]["time"].get<std::string>().size() >= 20, true);

  // The raw text: keys sorted, HTML characters escaped as Go writes them.
  std::string raw = testkit::ReadFile(log.Path());
  EXPECT_NE(raw.find(R"("level":"warning","msg":"w \u003cx\u003e","ok":true)"), std::string::npos) << raw;
}

TEST(FileLogTest, RollsOverAndKeepsAtMostTheNewestBackups) {
  testkit::TempDir dir;
  FileLog::Options opts{.dir = dir.path(), .max_bytes = 400, .max_backups = 2};
  FileLog log(opts, Time{1696995357, 0, 0});
  std::string filler(100, 'x');
  // Each line is longer than its 100-byte filler, so a 400-byte file takes at most three, and 40
  // entries roll over far more often than the two backups kept.
  for (int i = 0; i < 40; ++i) {
    log.Info(filler, {{"i", i}});
    // Backup names carry the roll-over time to the millisecond; keep them distinct.
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto files = Files(dir.path());
  ASSERT_EQ(files.size(), 3u);  // the live file and two backups
  for (const auto& f : files) EXPECT_LE(fs::file_size(f), 400u) << f;
  EXPECT_TRUE(fs::exists(log.Path()));
  // Nothing lost between the live file and the newest backup: the last entry is the newest.
  auto live = Lines(log.Path());
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back()["i"], 39);
}

TEST(FileLogTest, PrunesBackupsOlderThanTheMaximumAge) {
  testkit::TempDir dir;
  auto old_backup = dir / "20000101000000_app-2000-01-01T00-00-00.000.log";
  testkit::WriteFile(old_backup, "{}\n");
  fs::last_write_time(old_backup, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  auto other = dir / "unrelated.txt";
  testkit::WriteFile(other, "keep");
  FileLog::Options opts{.dir = dir.path(), .max_bytes = 200};
  FileLog log(opts, Time{1696995357, 0, 0});
  // Carries the name of the running log, 03:35:57 at offset 0, and is planted after the log was
  // opened, so it is the writes below that must remove it.
  auto own_old = dir / "20231011033557_app-2000-01-01T00-00-00.000.log";
  testkit::WriteFile(own_old, "{}\n");
  fs::last_write_time(own_old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  // Lines of over 80 bytes fit at most twice into 200, so five entries force a roll-over.
  for (int i = 0; i < 5; ++i) log.Info(std::string(80, 'y'));
  EXPECT_FALSE(fs::exists(own_old));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(old_backup));  // another run's backups are that run's business
}

TEST(FileLogTest, ConcurrentWritersProduceWholeLines) {
  testkit::TempDir dir;
  FileLog log(FileLog::Options{.dir = dir.path(), .max_bytes = 1 << 20}, Time{1696995357, 0, 0});
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) log.Info("entry", {{"t", t}, {"i", i}});
      });
  }
  size_t total = 0;
  for (const auto& f : Files(dir.path())) total += Lines(f).size();  // every line parses
  // 1200 entries from the threads and the opening one.
  EXPECT_EQ(total, 4u * 300u + 1u);
}

TEST(FileLogTest, UnwritableFolderDropsEntriesWithoutFailing) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "file", "x");
  // A regular file stands where the parent folder should be, so logs cannot be created under it.
  FileLog log(FileLog::Options{.dir = dir / "file" / "logs"});
  EXPECT_FALSE(log.IsOpen());
  log.Info("dropped");
}

}  // namespace
}  // namespace velmora
