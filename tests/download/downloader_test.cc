#include "download/downloader.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/buffer_pool.h"
#include "download/instance_info.h"
#include "download/pcs_url_check.h"
#include "download/reset_controller.h"
#include "download/unit_support.h"
#include "net/cache.h"
#include "net/requester.h"
#include "platform/prealloc.h"
#include "util/gcid.h"
#include "util/md5.h"
#include "sim_fixture.h"

namespace velmora::download {
namespace {

using namespace std::chrono_literals;
using testing::TargetFile;

class DownloaderTest : public testing::SimFixture {
 protected:
  struct Run {
    std::expected<void, Error> result;
    std::string data;
    std::optional<FileHashes> hashes;  // with hashing on
  };
  // Downloads `url` into `name` under the temporary folder with its state file beside it.
  // A download still running after `limit` is canceled.
  Run Download(const std::string& url, const std::string& name, Config config = {},
               std::function<void(Downloader&)> setup = nullptr, std::chrono::seconds limit = 120s) {
    auto path = (dir_ / name).string();
    if (config.InstanceStatePath.empty()) config.InstanceStatePath = path + ".Velmora-downloading";
    TargetFile target(path);
    FdWriterAt writer(target.fd());
    Downloader d(url, &writer, buffers_, config);
    d.SetClient(client_.get());
    d.SetDURLCheckFunc(BaiduPCSURLCheckFunc);
    d.SetReadTimeout(5s);
    if (setup) setup(d);
    std::jthread watchdog([&d, limit](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, st, limit, [] { return false; });
      if (!st.stop_requested()) d.Cancel();
    });
    auto result = d.Execute();
    watchdog.request_stop();
    watchdog.join();
    return {result, testkit::ReadFile(path), d.Hashes()};
  }
  // The range answered to the request of `name` that carried the fault `kind`.
  std::optional<std::pair<int64_t, int64_t>> FaultedRange(const std::string& name, const std::string& kind) {
    const auto requests = Stats()["requests"];
    for (const auto& r : requests)
      if (r["file"] == name && r["fault"] == kind) return std::pair<int64_t, int64_t>{r["begin"], r["end"]};
    return std::nullopt;
  }

  // The hashes the run took while it wrote are those of the file it left.
  static void ExpectHashesOf(const Run& run) {
    ASSERT_TRUE(run.hashes);
    EXPECT_EQ(run.hashes->size, int64_t(run.data.size()));
    EXPECT_EQ(run.hashes->md5, Md5Hex(run.data));
    const size_t block = size_t(GcidBlockSize(int64_t(run.data.size())));
    Sha1 sha;
    GcidOfBlocks gcid;
    for (size_t at = 0; at < run.data.size(); at += block) {
      sha.Update(run.data.data() + at, std::min(block, run.data.size() - at));
      gcid.Add(sha.Digest());
    }
    EXPECT_EQ(run.hashes->gcid, gcid.HexDigest());
  }
  static void Hashing(Downloader& d) { d.SetHashing(true); }

  BufferPool buffers_;
  // The ranges of content requests (not the probe) in the simulator's log.
  std::vector<std::pair<int64_t, int64_t>> RangeRequests() {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto stats = Stats();
    for (const auto& r : stats["requests"])
      if (r["status"] == 206 && !(r["begin"] == 0 && r["end"].get<int64_t>() <= baidu::kInitRangeSize))
        out.emplace_back(r["begin"], r["end"]);
    return out;
  }
};

TEST_F(DownloaderTest, OneMebibyteWithFiveConnectionsUsesFourWorkersAndEndsIdentical) {
  auto url = MakeFile("one.bin", 1 << 20);
  // Every block comes slowly (a quarter mebibyte at 200 kB/s), so the run outlasts the status
  // report's one-second period and the report sees the workers the download was given.
  Faults({{{"kind", "slow"}, {"bytes_per_second", 200000}, {"count", 4}, {"skip", 1}}});
  std::atomic<int> reports{0}, workers_seen{0};
  Config config;
  config.MaxParallel = 5;
  auto setup = [&](Downloader& d) {
    d.OnDownloadStatusEvent([&](const DownloadStatuser&, const WorkerVisitor& workers) {
      int n = 0;
      workers([&](int, Worker&) { return ++n, true; });
      workers_seen = n;
      ++reports;
    });
  };
  auto run = Download(url, "one.bin", config, setup);
  ASSERT_TRUE(run.result) << run.result.error().text;
  ASSERT_GT(reports.load(), 0);
  EXPECT_EQ(workers_seen.load(), 4);
  EXPECT_EQ(run.data, Content("one.bin", 1 << 20));
  auto ranges = RangeRequests();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{
                        {0, 262144}, {262144, 524288}, {524288, 786432}, {786432, 1048576}}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "one.bin.Velmora-downloading"));
}

TEST_F(DownloaderTest, EverySizeEndsByteIdenticalUnderEveryFault) {
  const int64_t sizes[] = {1, 262145, 5 * 1048576 + 3};
  // "skip": 1 lets the probe through; the downloader is what must cope.
  const nlohmann::json faults[] = {
      nlohmann::json::array(),
      {{{"kind", "drop_after"}, {"bytes", 1000}, {"count", 2}, {"skip", 1}}},
      {{{"kind", "status"}, {"status", 429}, {"count", 2}, {"skip", 1}}},
      {{{"kind", "status"}, {"status", 500}, {"count", 2}, {"skip", 1}}},
      {{{"kind", "stall"}, {"stall_ms", 1500}, {"count", 1}, {"skip", 1}}},
      {{{"kind", "wrong_length"}, {"count", 2}, {"skip", 1}}},
      {{{"kind", "short_body"}, {"count", 2}, {"skip", 1}}},
      {{{"kind", "ignore_range"}, {"count", 2}, {"skip", 1}}},
  };
  int n = 0;
  for (int64_t size : sizes) {
    for (const auto& fault : faults) {
      std::string name = "f" + std::to_string(n++);
      auto url = MakeFile(name, size);
      Faults(fault);
      auto run = Download(url, name, {}, Hashing);
      ASSERT_TRUE(run.result) << size << " " << fault.dump() << ": " << run.result.error().text;
      EXPECT_TRUE(run.data == Content(name, size)) << size << " " << fault.dump();
      {
        SCOPED_TRACE(fault.dump());
        ExpectHashesOf(run);
      }
      EXPECT_FALSE(std::filesystem::exists(dir_ / (name + ".Velmora-downloading")));
      if (fault.empty()) continue;
      // The case proves something only if its fault was served. A one-byte file has no bytes to
      // drop after the first thousand and no length to get wrong.
      const std::string kind = fault[0]["kind"];
      if (size == 1 && (kind == "drop_after" || kind == "wrong_length")) continue;
      int served = 0;
      const auto requests = Stats()["requests"];
      for (const auto& r : requests) served += r["file"] == name && r["fault"] == kind;
      EXPECT_GE(served, 1) << size << " " << fault.dump();
    }
  }
}

// With the checker's own timer at an hour, only the workers' ends can finish a download; a watchdog
// cancels a run that hangs so the test fails instead of waiting out the hour.
TEST_F(DownloaderTest, AWorkersEndWakesTheCompletionChecker) {
  struct Case {
    const char* name;
    int64_t size;
    int parallel;
    nlohmann::json faults;
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"tiny", 1, 5, nlohmann::json::array(), nullptr},
      {"one_block", 65536, 5, nlohmann::json::array(), nullptr},
      // Three blocks for two workers: the last one is handed out after a worker's end.
      {"handed_out", 3 * 1048576, 2, nlohmann::json::array(), nullptr},
      {"forbidden", 3 * 1048576, 2, {{{"kind", "status"}, {"status", 403}, {"count", 1}, {"skip", 1}}}, "403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = MakeFile(c.name, c.size);
    Faults(c.faults);
    Config config;
    config.MaxParallel = c.parallel;
    auto path = (dir_ / c.name).string();
    config.InstanceStatePath = path + ".Velmora-downloading";
    TargetFile target(path);
    FdWriterAt writer(target.fd());
    Downloader d(url, &writer, buffers_, config);
    d.SetClient(client_.get());
    d.SetDURLCheckFunc(BaiduPCSURLCheckFunc);
    d.SetCompletionCheckInterval(std::chrono::hours(1));
    std::atomic<bool> fired{false};
    std::jthread watchdog([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      if (!cv.wait_for(l, st, 60s, [] { return false; })) {
        if (st.stop_requested()) return;
        fired = true;
        d.Cancel();
      }
    });
    Run run{d.Execute(), "", std::nullopt};
    watchdog.request_stop();
    watchdog.join();
    run.data = testkit::ReadFile(path);
    EXPECT_FALSE(fired) << "the download waited for the checker's timer";
    if (c.want_error) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().text, c.want_error);
    } else {
      ASSERT_TRUE(run.result) << run.result.error().text;
      EXPECT_TRUE(run.data == Content(c.name, c.size));
    }
  }
}

TEST_F(DownloaderTest, ForbiddenFailsTheDownloadAndTheNextRunFinishesIt) {
  auto url = MakeFile("forbidden.bin", 3 * 1048576);
  Faults({{{"kind", "status"}, {"status", 403}, {"count", 1}, {"skip", 2}}});
  auto first = Download(url, "forbidden.bin");
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().text, "403 Forbidden");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "forbidden.bin.Velmora-downloading"));
  auto second = Download(url, "forbidden.bin");
  ASSERT_TRUE(second.result) << second.result.error().text;
  EXPECT_TRUE(second.data == Content("forbidden.bin", 3 * 1048576));
}

TEST_F(DownloaderTest, ACanceledRunResumesFetchingOnlyTheMissingRanges) {
  const int64_t size = 30 * 1048576 + 17;
  auto url = MakeFile("resume.bin", size);
  Throttle(3'000'000);
  auto path = dir_ / "resume.bin";
  auto state_path = (dir_ / "resume.bin.Velmora-downloading").string();
  {
    TargetFile target(path.string());
    FdWriterAt writer(target.fd());
    Config config;
    config.InstanceStatePath = state_path;
    Downloader d(url, &writer, buffers_, config);
    d.SetClient(client_.get());
    d.SetDURLCheckFunc(BaiduPCSURLCheckFunc);
    std::jthread canceler([&] {
      // Cancel once a good part has arrived and been saved.
      for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(50ms);
        auto s = Stats()["served"];
        if (s.contains("resume.bin") && s["resume.bin"].get<int64_t>() > 12 * 1048576) break;
      }
      std::this_thread::sleep_for(1100ms);
      d.Cancel();
    });
    auto result = d.Execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "download canceled");
  }
  auto saved = DecodeInstanceInfo(testkit::ReadFile(state_path), InstanceStateStorageFormat::kProtoBuf);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->total_size, size);
  EXPECT_EQ(saved->range_gen_mode, RangeGenMode::kBlockSize);
  EXPECT_EQ(saved->block_size, 2097152);
  std::vector<std::pair<int64_t, int64_t>> missing;
  int64_t missing_bytes = size - saved->gen_begin;
  if (saved->gen_begin < size) missing.emplace_back(saved->gen_begin, size);
  for (const auto& r : saved->ranges)
    if (r.end > r.begin) {
      missing.emplace_back(r.begin, r.end);
      missing_bytes += r.end - r.begin;
    }
  ASSERT_GT(missing_bytes, 0);
  ASSERT_LT(missing_bytes, size - 8 * 1048576);

  ResetStats();  // also lifts the throttle
  auto run = Download(url, "resume.bin", {}, Hashing);
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_TRUE(run.data == Content("resume.bin", size));
  ExpectHashesOf(run);
  EXPECT_FALSE(std::filesystem::exists(state_path));
  for (auto [b, e] : RangeRequests()) {
    bool inside = std::any_of(missing.begin(), missing.end(), [&](auto& m) { return b >= m.first && e <= m.second; });
    EXPECT_TRUE(inside) << "fetched " << b << "-" << e << " which the first run already had";
  }
}

// Killed mid-download, the program leaves its target and state file as they were at the last
// save; the next run takes up exactly what that state lists as missing.
TEST_F(DownloaderTest, AfterACrashTheNextRunFetchesOnlyWhatTheStateListsAsMissing) {
  if (!testing::ForkedChild::kAvailable) GTEST_SKIP() << "a forked child cannot start threads in this build";
  const int64_t size = 30 * 1048576 + 17;
  auto url = MakeFile("crash.bin", size);
  Throttle(1'000'000);
  const std::string path = (dir_ / "crash.bin").string();
  const std::string state_path = path + ".Velmora-downloading";
  testing::ForkedChild child([&]() -> std::string {
    net::CacheOpMap caches;
    net::Requester requester(caches);
    net::HTTPClient client(requester);
    client.SetTimeout(120s);
    BufferPool buffers;
    TargetFile target(path);
    FdWriterAt writer(target.fd());
    Config config;
    config.InstanceStatePath = state_path;
    Downloader d(url, &writer, buffers, config);
    d.SetClient(&client);
    d.SetDURLCheckFunc(BaiduPCSURLCheckFunc);
    auto r = d.Execute();
    return r ? "finished" : r.error().text;
  });
  ASSERT_TRUE(child.Started());
  auto missing_bytes = [&](const DownloadInstanceInfoExport& info) {
    int64_t n = size - info.gen_begin;
    for (const auto& r : info.ranges) n += std::max<int64_t>(r.end - r.begin, 0);
    return n;
  };
  // Killed right after a save that shows progress: the next save is about a second away, so the
  // kill does not land in the middle of one.
  bool killed = false;
  for (int i = 0; i < 3000 && child.Running(); ++i) {
    auto info = DecodeInstanceInfo(testkit::ReadFile(state_path), InstanceStateStorageFormat::kProtoBuf);
    if (info && info->total_size == size && missing_bytes(*info) < size - 1048576) {
      child.Kill();
      killed = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  child.Reap();
  ASSERT_TRUE(killed) << "no saved progress before the child ended";
  auto saved = DecodeInstanceInfo(testkit::ReadFile(state_path), InstanceStateStorageFormat::kProtoBuf);
  ASSERT_TRUE(saved);
  std::vector<std::pair<int64_t, int64_t>> missing;
  if (saved->gen_begin < size) missing.emplace_back(saved->gen_begin, size);
  for (const auto& r : saved->ranges)
    if (r.end > r.begin) missing.emplace_back(r.begin, r.end);
  ASSERT_GT(missing_bytes(*saved), 0);
  ASSERT_LT(missing_bytes(*saved), size - 1048576);

  ResetStats();  // also lifts the throttle
  auto run = Download(url, "crash.bin", {}, Hashing);
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_TRUE(run.data == Content("crash.bin", size));
  ExpectHashesOf(run);
  EXPECT_FALSE(std::filesystem::exists(state_path));
  auto ranges = RangeRequests();
  EXPECT_FALSE(ranges.empty());
  for (auto [b, e] : ranges) {
    bool inside = std::any_of(missing.begin(), missing.end(), [&](auto& m) { return b >= m.first && e <= m.second; });
    EXPECT_TRUE(inside) << "fetched " << b << "-" << e << " which the saved state did not list as missing";
  }
}

// One block crawls while the others are done at once: the overall speed collapses, and an idle
// worker takes over the back half of what the slow one has left.
TEST_F(DownloaderTest, ASlowConnectionHasItsRemainingRangeSplit) {
  const int64_t size = 1 << 20;
  auto url = MakeFile("slow.bin", size);
  Faults({{{"kind", "slow"}, {"bytes_per_second", 15000}, {"skip", 1}}});
  auto run = Download(url, "slow.bin", {}, Hashing);
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_TRUE(run.data == Content("slow.bin", size));
  ExpectHashesOf(run);
  auto slow = FaultedRange("slow.bin", "slow");
  ASSERT_TRUE(slow) << Stats()["requests"].dump();
  auto [b, e] = *slow;
  // A split leaves the slow connection the front half of what it had left, so the other half
  // starts at or past the middle of the whole block and ends where the block ends.
  auto ranges = RangeRequests();
  bool split = std::any_of(ranges.begin(), ranges.end(), [&](auto& r) { return r.second == e && r.first >= (b + e) / 2 && r.first < e; });
  EXPECT_TRUE(split) << "slow block " << b << "-" << e << ", requests " << Stats()["requests"].dump();
}

// A connection that goes quiet mid-block is dropped and asked again from where it stood. Nothing
// else could restart it within the time limit: the quiet lasts a minute, the read time-out is
// longer, and what the block has left (at most 65536 bytes) is too short to split. The worker
// table is drawn every second, as on a console that shows it; its readings keep each
// connection's meter current, so the silent one reads 0 when the overall speed collapses.
TEST_F(DownloaderTest, AConnectionThatFallsSilentIsReloaded) {
  const int64_t size = 1 << 20;
  auto url = MakeFile("quiet.bin", size);
  Faults({{{"kind", "stall"}, {"bytes", 200000}, {"stall_ms", 60000}, {"skip", 1}}});
  auto setup = [](Downloader& d) {
    d.SetReadTimeout(120s);
    d.OnDownloadStatusEvent([](const DownloadStatuser&, const WorkerVisitor& workers) { WorkerTable(workers); });
  };
  auto run = Download(url, "quiet.bin", {}, setup, 30s);
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_TRUE(run.data == Content("quiet.bin", size));
  auto quiet = FaultedRange("quiet.bin", "stall");
  ASSERT_TRUE(quiet) << Stats()["requests"].dump();
  auto [b, e] = *quiet;
  auto ranges = RangeRequests();
  bool reloaded = std::any_of(ranges.begin(), ranges.end(), [&](auto& r) { return r.second == e && r.first > b && r.first <= b + 200000; });
  EXPECT_TRUE(reloaded) << "quiet block " << b << "-" << e << ", requests " << Stats()["requests"].dump();
}

TEST_F(DownloaderTest, AStateThatDoesNotFitTheFileIsIgnored) {
  auto url = MakeFile("changed.bin", 600000);
  DownloadInstanceInfoExport stale;  // from a file of another length
  stale.range_gen_mode = RangeGenMode::kBlockSize;
  stale.total_size = 700000;
  stale.gen_begin = 700000;
  stale.block_size = 262144;
  stale.ranges = {{699000, 700000}};
  testkit::WriteFile(dir_ / "changed.bin.Velmora-downloading", EncodeInstanceInfo(stale, InstanceStateStorageFormat::kProtoBuf));
  auto run = Download(url, "changed.bin");
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_TRUE(run.data == Content("changed.bin", 600000));
}

TEST_F(DownloaderTest, ProbeAndAnswerErrors) {
  auto url = MakeFile("p.bin", 1 << 20);
  MakeFile("empty.bin", 0);
  {  // an error answer to the probe goes through the body check
    Faults({{{"kind", "status"}, {"status", 403}}});
    std::string seen_body;
    auto run = Download(url, "p1", {}, [&](Downloader& d) {
      d.SetStatusCodeBodyCheckFunc([&](const std::string& body) -> std::optional<Error> {
        seen_body = body;
        return Error::Baidu("checked", 31326);
      });
    });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "checked");
    EXPECT_NE(seen_body.find("31326"), std::string::npos);
  }
  {  // without a body check the status line is the error
    Faults({{{"kind", "status"}, {"status", 500}}});
    auto run = Download(url, "p2");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "500 Internal Server Error");
  }
  {  // no usable length: nothing to fetch
    auto run = Download(url, "p3", {}, [](Downloader& d) {
      d.SetDURLCheckFunc([](net::HTTPClient& c, const std::string& u) {
        auto a = ProbeGet(c, u, {{"Range", "bytes=0-10"}});
        return std::expected<std::pair<int64_t, ProbeAnswer>, Error>(std::pair<int64_t, ProbeAnswer>{0, *a});
      });
    });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "no workers");
  }
  {  // a total that disagrees with the server's Content-Range is fatal for the download
    DownloadFirstInfo info;
    info.ContentLength = (1 << 20) - 10;
    auto run = Download(url, "p4", {}, [&](Downloader& d) { d.SetFirstInfo(info); });
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "Content-Range total length is unexpected: 1048576, need 1048566");
  }
  {  // unknown mode
    Config config;
    config.Mode = static_cast<RangeGenMode>(9);
    auto run = Download(url, "p5", config);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text, "Unknown RangeGenMode");
  }
}

// A file whose missing bytes exceed the free space of its folder fails at once, before the target
// is allocated or a state file made; one byte more of room and it downloads. The free space is a
// figure the test reports, so no test allocates in proportion to a real disk.
TEST_F(DownloaderTest, AFileTheDiskCannotHoldFailsBeforeAnythingIsWritten) {
  auto url = MakeFile("room.bin", 600000);
  for (int64_t free : {599999, 600000}) {
    SCOPED_TRACE(free);
    ResetStats();
    std::filesystem::remove(dir_ / "room.bin");
    int asked = 0;
    auto run = Download(url, "room.bin", {}, [&](Downloader& d) {
      d.SetFreeSpaceFunc([&](int fd) -> std::expected<int64_t, std::string> {
        ++asked;
        EXPECT_GE(fd, 0);
        return free;
      });
    });
    EXPECT_EQ(asked, 1);
    if (free == 600000) {
      ASSERT_TRUE(run.result) << run.result.error().text;
      EXPECT_TRUE(run.data == Content("room.bin", 600000));
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind, Error::Kind::kPath);
    EXPECT_EQ(run.result.error().text, "not enough free space: the file needs 600000 more bytes, 599999 are free");
    EXPECT_EQ(run.data, "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "room.bin.Velmora-downloading"));
    EXPECT_TRUE(RangeRequests().empty());
  }

  // What a target still lacks: all of it at first, nothing once its space is reserved.
  TargetFile probe((dir_ / "probe").string());
  auto unallocated = platform::UnallocatedBytes(probe.fd(), 1 << 20);
  ASSERT_TRUE(unallocated);
  EXPECT_EQ(*unallocated, 1 << 20);
  ASSERT_TRUE(platform::PreAlloc(probe.fd(), 1 << 20));
  unallocated = platform::UnallocatedBytes(probe.fd(), 1 << 20);
  ASSERT_TRUE(unallocated);
  EXPECT_EQ(*unallocated, 0);
  ASSERT_TRUE(platform::FreeSpace(probe.fd()));
}

TEST_F(DownloaderTest, SingleConnectionWhenTheLengthIsUnknownAndDefaultModeCutsEvenly) {
  auto url = MakeFile("single.bin", 700000);
  auto single = Download(url, "single.bin", {}, [](Downloader& d) { d.SetDURLCheckFunc(DefaultDURLCheck); });
  ASSERT_TRUE(single.result) << single.result.error().text;
  EXPECT_TRUE(single.data == Content("single.bin", 700000));

  ResetStats();
  Config config;
  config.Mode = RangeGenMode::kDefault;
  config.MaxParallel = 3;
  config.InstanceStateStorageFormat = InstanceStateStorageFormat::kJSON;
  auto even = Download(url, "even.bin", config);
  ASSERT_TRUE(even.result) << even.result.error().text;
  EXPECT_TRUE(even.data == Content("single.bin", 700000));
  auto ranges = RangeRequests();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, 262144}, {262144, 524288}, {524288, 700000}}));
}

// A WriterAt that shortens the worker's range (as a split does) during its first write.
class SplittingWriter : public WriterAt {
 public:
  SplittingWriter(std::shared_ptr<Range> range, int64_t new_end) : range_(std::move(range)), new_end_(new_end) {}
  std::expected<void, std::string> WriteAt(const char* data, size_t n, int64_t offset) override {
    if (writes.empty()) range_->StoreEnd(new_end_);
    writes.emplace_back(offset, offset + static_cast<int64_t>(n));
    bytes.resize(std::max<size_t>(bytes.size(), static_cast<size_t>(offset) + n));
    std::memcpy(bytes.data() + offset, data, n);
    return {};
  }
  std::vector<std::pair<int64_t, int64_t>> writes;
  std::string bytes;

 private:
  std::shared_ptr<Range> range_;
  int64_t new_end_;
};

TEST_F(DownloaderTest, AfterASplitAWorkerThatReadPastTheNewEndWritesOnlyUpToIt) {
  auto url = MakeFile("split.bin", 600000);
  auto range = std::make_shared<Range>(0, 600000);
  SplittingWriter writer(range, 100000);
  std::mutex write_mu;
  auto status = std::make_shared<DownloadStatus>();
  Worker w(0, url, "", "bytes", *client_, &writer, write_mu, 600000, range, 5s, buffers_);
  w.SetDownloadStatus(status);
  w.Start();
  for (int i = 0; i < 400 && !w.Completed() && !w.Failed(); ++i) std::this_thread::sleep_for(25ms);
  w.Join();
  EXPECT_EQ(w.GetStatus(), StatusCode::kCanceled);
  EXPECT_EQ(writer.writes, (std::vector<std::pair<int64_t, int64_t>>{{0, 65536}, {65536, 100000}}));
  EXPECT_TRUE(writer.bytes == Content("split.bin", 100000));
  EXPECT_EQ(range->LoadBegin(), 100000);
  EXPECT_EQ(status->Downloaded(), 100000);
}

TEST(DownloaderPartsTest, ContentRangeStatusTextsAndResetBudget) {
  const std::pair<const char*, int64_t> cases[] = {
      {"bytes 0-99/1000", 1000}, {"bytes -/5", 5},   {"bytes */1000", -1}, {"bytes 0-99/", -1},
      {"bytes 0-99", -1},        {"0-99/1000", -1},   {"bytes 1-2/x", -1},  {"a b 0-1/7", 7},
  };
  for (auto [text, want] : cases) EXPECT_EQ(ParseContentRange(text), want) << text;
  EXPECT_EQ(StatusText(StatusCode::kPending), "初始化");
  EXPECT_EQ(StatusText(StatusCode::kTooManyConnections), "连接数太多");
  EXPECT_EQ(StatusText(StatusCode::kCanceled), "已取消");
  EXPECT_EQ(StatusText(static_cast<StatusCode>(12)), "未知状态码");

  ResetController rc(3, 200ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rc.CanReset());
    rc.AddResetNum();
  }
  EXPECT_FALSE(rc.CanReset());
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(rc.CanReset());
}

}  // namespace
}  // namespace velmora::download
