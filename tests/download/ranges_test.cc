#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "download/buffer_pool.h"
#include "download/download_status.h"
#include "download/instance_info.h"
#include "download/instance_state.h"
#include "download/ranges.h"
#include "download/speeds.h"
#include "download/wait_group.h"
#include "download/worker.h"
#include "platform/file_sync.h"
#include "platform/prealloc.h"
#include "testkit/testkit.h"

namespace velmora::download {
namespace {

using namespace std::chrono_literals;

std::vector<RangeValue> Drain(RangeListGen& gen, std::vector<int>* indexes = nullptr) {
  std::vector<RangeValue> out;
  for (int guard = 0; guard < 100; ++guard) {
    auto next = gen.GenRange();
    if (!next.range) break;
    if (indexes) indexes->push_back(next.index);
    out.push_back({next.range->LoadBegin(), next.range->LoadEnd()});
  }
  return out;
}

TEST(RangeListGenTest, CutsFilesByMode) {
  struct Case {
    const char* name;
    RangeListGen::Options options;
    std::vector<RangeValue> want;
  };
  const Case cases[] = {
      {"block size",
       {.total = 600000, .block_size = 262144, .mode = RangeGenMode::kBlockSize},
       {{0, 262144}, {262144, 524288}, {524288, 600000}}},
      {"block size 0 means 262144",
       {.total = 300000, .block_size = 0, .mode = RangeGenMode::kBlockSize},
       {{0, 262144}, {262144, 300000}}},
      {"default three ways",
       {.total = 1000000, .parallel = 3, .mode = RangeGenMode::kDefault},
       {{0, 333333}, {333333, 666666}, {666666, 1000000}}},
      {"default raised to 262144",
       {.total = 300000, .parallel = 4, .mode = RangeGenMode::kDefault},
       {{0, 262144}, {262144, 300000}}},
      {"empty file", {.total = 0, .block_size = 262144, .mode = RangeGenMode::kBlockSize}, {}},
      {"unknown mode", {.total = 1000, .mode = static_cast<RangeGenMode>(7)}, {}},
  };
  for (const auto& c : cases) {
    RangeListGen gen(c.options);
    std::vector<int> indexes;
    EXPECT_EQ(Drain(gen, &indexes), c.want) << c.name;
    for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], int(i)) << c.name;
    if (c.options.mode == RangeGenMode::kBlockSize || c.options.mode == RangeGenMode::kDefault) {
      EXPECT_TRUE(gen.IsDone()) << c.name;
    }
  }
  RangeListGen def({.total = 1000000, .parallel = 3, .mode = RangeGenMode::kDefault});
  EXPECT_EQ(def.LoadBlockSize(), 333333);
  RangeListGen other({.total = 1000, .mode = static_cast<RangeGenMode>(7)});
  EXPECT_EQ(other.LoadBlockSize(), 0);
  EXPECT_EQ(RangeGenModeText(RangeGenMode::kBlockSize), "BlockSize");
  EXPECT_EQ(RangeGenModeText(RangeGenMode::kDefault), "Default");
}

TEST(RangeListGenTest, ConcurrentCallersGetDisjointRangesCoveringTheFile) {
  RangeListGen gen({.total = 10'000'019, .block_size = 4099, .mode = RangeGenMode::kBlockSize});
  std::mutex mu;
  std::vector<RangeValue> all;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (auto next = gen.GenRange().range) {
          std::lock_guard lock(mu);
          all.push_back({next->LoadBegin(), next->LoadEnd()});
        }
      });
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.begin < b.begin; });
  int64_t at = 0;
  for (auto& r : all) {
    ASSERT_EQ(r.begin, at);
    at = r.end;
  }
  EXPECT_EQ(at, 10'000'019);
}

TEST(RangeTest, AtomicOperationsAndDetails) {
  Range r(10, 20);
  EXPECT_EQ(r.Len(), 10);
  EXPECT_EQ(r.AddBegin(4), 14);
  r.StoreEnd(30);
  EXPECT_EQ(r.ShowDetails(), "{14-30}");
  RangeList list{std::make_shared<Range>(0, 5), nullptr, std::make_shared<Range>(7, 7)};
  EXPECT_EQ(RangeListLen(list), 5);
}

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

// The restored state of a BlockSize download, from the sample file of the stored format.
TEST(InstanceInfoTest, SampleFilesDecodeRestoreAndEncodeToTheSameBytes) {
  auto dir = testkit::SourceDir() / "tests" / "download" / "testdata";
  for (auto [file, format] : {std::pair{"blocksize_state.pb", InstanceStateStorageFormat::kProtoBuf},
                              std::pair{"blocksize_state.json", InstanceStateStorageFormat::kJSON}}) {
    std::string bytes = testkit::ReadFile(dir / file);
    auto decoded = DecodeInstanceInfo(bytes, format);
    ASSERT_TRUE(decoded) << file << ": " << decoded.error();
    EXPECT_EQ(decoded->range_gen_mode, RangeGenMode::kBlockSize);
    EXPECT_EQ(decoded->total_size, 600000);
    EXPECT_EQ(decoded->gen_begin, 524288);
    EXPECT_EQ(decoded->block_size, 262144);
    EXPECT_EQ(decoded->ranges, (std::vector<RangeValue>{{523288, 524288}, {600000, 600000}}));
    EXPECT_EQ(EncodeInstanceInfo(*decoded, format), bytes) << file;

    DownloadInstanceInfo info = decoded->GetInstanceInfo();
    EXPECT_EQ(info.status->Downloaded(), 523288) << file;
    EXPECT_EQ(info.status->TotalSize(), 600000);
    auto gen = info.status->GetRangeListGen();
    ASSERT_TRUE(gen);
    auto next = gen->GenRange();
    ASSERT_TRUE(next.range);
    EXPECT_EQ(next.range->ShowDetails(), "{524288-600000}");
    EXPECT_FALSE(gen->GenRange().range);
  }
}

TEST(InstanceInfoTest, ZeroValuesAreLeftOutAndDefaultModeHandsOutNothingAfterRestore) {
  DownloadInstanceInfoExport empty;
  EXPECT_EQ(EncodeInstanceInfo(empty, InstanceStateStorageFormat::kProtoBuf), "");
  EXPECT_EQ(EncodeInstanceInfo(empty, InstanceStateStorageFormat::kJSON), "{}");
  DownloadInstanceInfoExport def;
  def.total_size = 1000;
  def.ranges = {{0, 0}, {400, 500}};
  EXPECT_EQ(EncodeInstanceInfo(def, InstanceStateStorageFormat::kJSON),
            R"({"total_size":1000,"ranges":[{},{"begin":400,"end":500}]})");
  EXPECT_EQ(EncodeInstanceInfo(def, InstanceStateStorageFormat::kProtoBuf),
            std::string("\x10\xe8\x07\x2a\x00\x2a\x06\x08\x90\x03\x10\xf4\x03", 13));
  auto info = def.GetInstanceInfo();
  EXPECT_EQ(info.status->Downloaded(), 900);
  EXPECT_FALSE(info.status->GetRangeListGen()->GenRange().range);
  for (auto format : {InstanceStateStorageFormat::kProtoBuf, InstanceStateStorageFormat::kJSON}) {
    auto back = DecodeInstanceInfo(EncodeInstanceInfo(def, format), format);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, def);
  }
}

TEST(InstanceInfoTest, SnapshotOfALiveDownload) {
  auto status = std::make_shared<DownloadStatus>();
  status->SetTotalSize(600000);
  auto gen = std::make_shared<RangeListGen>(
      RangeListGen::Options{.total = 600000, .block_size = 262144, .mode = RangeGenMode::kBlockSize});
  status->SetRangeListGen(gen);
  RangeList ranges{gen->GenRange().range, gen->GenRange().range};
  ranges[0]->AddBegin(1000);
  DownloadInstanceInfoExport ex;
  ex.SetInstanceInfo({status, ranges});
  EXPECT_EQ(ex.range_gen_mode, RangeGenMode::kBlockSize);
  EXPECT_EQ(ex.gen_begin, 524288);
  EXPECT_EQ(ex.block_size, 262144);
  EXPECT_EQ(ex.ranges, (std::vector<RangeValue>{{1000, 262144}, {262144, 524288}}));
  status->SetRangeListGen(nullptr);
  ex.SetInstanceInfo({status, ranges});
  EXPECT_EQ(ex.range_gen_mode, RangeGenMode::kDefault);
}

TEST(InstanceInfoTest, MalformedInputIsAnErrorNotACrash) {
  const std::pair<std::string, InstanceStateStorageFormat> cases[] = {
      {"\x2a\x10\x08", InstanceStateStorageFormat::kProtoBuf},  // length beyond the data
      {"\xff\xff\xff", InstanceStateStorageFormat::kProtoBuf},
      {"{\"ranges\":3}", InstanceStateStorageFormat::kJSON},
      {"{\"total_size\":\"x\"}", InstanceStateStorageFormat::kJSON},
      {"[1]", InstanceStateStorageFormat::kJSON},
      {"{", InstanceStateStorageFormat::kJSON},
  };
  for (const auto& [data, format] : cases) EXPECT_FALSE(DecodeInstanceInfo(data, format)) << data;
}

// A saved state claims bytes of the target: the target is flushed before the state is written,
// and the new state file is flushed before it replaces the old one. A target that cannot be
// flushed keeps the state already on disk, and so does a finished download.
TEST(InstanceStateTest, TargetFlushedBeforeTheStateAndTheStateBeforeItsRename) {
  testkit::TempDir dir;
  const std::string state_path = (dir / "t.bin.Velmora-downloading").string();
  int target_fd = ::open((dir / "t.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(target_fd, 0);
  FdWriterAt target(target_fd);
  std::vector<std::string> events;
  bool target_fails = false;
  InstanceState::FileOps ops;
  ops.sync_data = [&](int fd) -> std::expected<void, std::string> {
    if (fd == target_fd) {
      events.push_back("flush target");
      if (target_fails) return std::unexpected("fdatasync: Input/output error");
    } else {
      struct stat st {};
      ::fstat(fd, &st);
      events.push_back("flush state of " + std::to_string(st.st_size) + " bytes");
    }
    return platform::SyncData(fd);
  };
  ops.rename = [&](const char* from, const char* to) {
    events.push_back(std::string("rename ") + std::filesystem::path(from).filename().string());
    return std::rename(from, to);
  };
  InstanceState state(state_path, InstanceStateStorageFormat::kProtoBuf, &target, ops);
  ASSERT_TRUE(state.Open());

  auto status = std::make_shared<DownloadStatus>();
  status->SetTotalSize(600000);
  auto gen = std::make_shared<RangeListGen>(
      RangeListGen::Options{.total = 600000, .block_size = 262144, .mode = RangeGenMode::kBlockSize});
  status->SetRangeListGen(gen);
  RangeList ranges{gen->GenRange().range};
  ranges[0]->AddBegin(1000);
  auto encoded = [&] {
    DownloadInstanceInfoExport ex;
    ex.SetInstanceInfo({status, ranges});
    return EncodeInstanceInfo(ex, InstanceStateStorageFormat::kProtoBuf);
  };
  const std::string first = encoded();
  state.Save({status, ranges});
  EXPECT_EQ(events, (std::vector<std::string>{"flush target", fmt::format("flush state of {} bytes", first.size()),
                                              "rename t.bin.Velmora-downloading.tmp"}));
  EXPECT_EQ(testkit::ReadFile(state_path), first);

  events.clear();
  state.Save({status, ranges});  // nothing new to claim: nothing written, nothing flushed
  EXPECT_TRUE(events.empty());

  target_fails = true;
  ranges[0]->AddBegin(5000);
  state.Save({status, ranges});
  EXPECT_EQ(events, std::vector<std::string>{"flush target"});
  EXPECT_EQ(testkit::ReadFile(state_path), first);
  state.Remove();
  EXPECT_TRUE(std::filesystem::exists(state_path));

  target_fails = false;
  events.clear();
  state.Remove();
  EXPECT_EQ(events, std::vector<std::string>{"flush target"});
  EXPECT_FALSE(std::filesystem::exists(state_path));
  ::close(target_fd);
}

TEST(BufferPoolTest, ReusesBuffersAndEmptiesOnASizeChange) {
  BufferPool pool;
  EXPECT_EQ(pool.SyncPoolSize(), 65536u);
  pool.SetSyncPoolSize(1000);  // nothing made yet: just the size
  PooledBuffer a = pool.Take();
  EXPECT_EQ(a.size, 1000u);
  char* first = a.data.get();
  pool.Give(std::move(a));
  PooledBuffer b = pool.Take();
  EXPECT_EQ(b.data.get(), first);
  pool.Give(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 1u);
  pool.SetSyncPoolSize(2000);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.Take().size, 2000u);
  PooledBuffer stale{std::unique_ptr<char[]>(new char[1000]), 1000};
  pool.Give(std::move(stale));  // from before the change: dropped
  EXPECT_EQ(pool.IdleCount(), 0u);
}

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
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 6);
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(wg.Running(), 0);
}

TEST(PreAllocTest, SetsTheSizeKeepsTheHeadAndShrinksLongerFiles) {
  testkit::TempDir dir;
  auto path = (dir / "f").string();
  testkit::WriteFile(path, "hello world");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::PreAlloc(fd, 1 << 20));
  struct stat st {};
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 1 << 20);
  ASSERT_TRUE(platform::PreAlloc(fd, 5));
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 5);
  ::close(fd);
  EXPECT_EQ(testkit::ReadFile(path), "hello");
  auto bad = platform::PreAlloc(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with("\n"));
  EXPECT_EQ(platform::PreAllocError{}.Text(), "<nil>");
}

}  // namespace
}  // namespace velmora::download
