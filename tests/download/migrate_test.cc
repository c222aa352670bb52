// The migration download command against an in-process velmora-sim (Baidu metadata, listing, link
// location and content over loopback), a real SQLite store and real files.
#include "download/migrate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/cache.h"
#include "baidu/config.h"
#include "baidu/forum.h"
#include "net/requester.h"
#include "download/buffer_pool.h"
#include "sim/baidu_content.h"
#include "sim/baidu_world.h"
#include "sim/sim.h"
#include "store/bd_file_info_storage.h"
#include "store/store.h"
#include "testkit/testkit.h"
#include "util/md5.h"

namespace velmora::download {
namespace {

namespace fs = std::filesystem;

// The wanted values with a positive load agree with half the sum of parallel and load, rounded
// down and never below 1: 5 and 2 give 3, 5 and 4 give 4, -4 and 1 give 1. A load of 0 or less
// gives 1 outright, where the half sum of 5 and 0 would be 2.
TEST(AverageParallelTest, ConnectionsPerFile) {
  struct Case {
    int parallel, load, want;
  };
  for (Case c : {Case{5, 0, 1}, Case{5, -1, 1}, Case{5, 1, 3}, Case{5, 2, 3}, Case{5, 3, 4}, Case{5, 4, 4},
                 Case{5, 5, 5}, Case{1, 1, 1}, Case{0, 1, 1}, Case{-4, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.parallel << "/" << c.load);
    EXPECT_EQ(AverageParallel(c.parallel, c.load), c.want);
  }
  // Both formats take the same six strings in the same order, so one argument list serves either.
  // They differ in the leading carriage return and the number of dots.
  EXPECT_EQ(DownloadPrintFormat(2), "[%s] ↓ %s/%s %s/s in %s, left %s ...\n");
  EXPECT_EQ(DownloadPrintFormat(1), "\r[%s] ↓ %s/%s %s/s in %s, left %s ............\n");
}

// Runs a real MigrateCommand on a temporary directory, with one logged-in simulator user. Tests
// add remote files, run the command, then compare three views of the run: what the callbacks
// recorded, what was printed, and what the simulator served.
class MigrateTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kUid = 3000000001;

  void SetUp() override {
    // Requests must reach the loopback simulator directly, so proxy variables are cleared before
    // any client is built. HOME then points into the temporary directory.
    testkit::ClearProxyEnvironment();
    home_.emplace("HOME", dir_.path().c_str());
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
    // The forum client and the config are both built from the settings of the started simulator,
    // so Start comes first.
    settings_ = sim_.VelmoraSettings();
    requester_ = std::make_unique<net::Requester>(caches_);
    forum_ = std::make_unique<baidu::ForumClient>(requester_->DefaultClient(), settings_);
    config_ = std::make_unique<baidu::PCSConfig>(dir_ / "cfg" / baidu::kConfigFileName, *requester_, settings_, *forum_);
    ASSERT_TRUE(config_->Init());
    // The login uses the BDUSS the simulator itself holds for kUid. Files that AddFile puts under
    // the same uid are therefore the ones this user lists.
    auto user = config_->SetupUserByBDUSS(sim::BaiduWorldOf(sim_).UserByUid(kUid)->bduss, "", "", "");
    ASSERT_TRUE(user) << user.error().message;
    config_->Update([](baidu::PCSConfigData& d) {
      d.EnableHTTPS = false;
      d.NoCheck = false;  // every single-block file gets its MD5 checked
    });
    fs::create_directories(dir_ / "db");
    auto store = InitDb(dir_ / "db");
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
    infos_ = std::make_unique<BdFileInfoStore>(*store_.db);
    // Some tests change NoCheck through config_ after this point and expect the run to follow it,
    // so the command has to work on this very config object.
    command_ = std::make_unique<MigrateCommand>(MigrateDeps{*config_, *requester_, buffers_, *infos_, nullptr});
    // Printing can come from download threads, so the text is appended under mu_. Console() takes
    // the same non-recursive lock and returns a copy, so it must not be called with mu_ held.
    command_->SetPrint([this](std::string_view s) {
      std::lock_guard lock(mu_);
      console_ += s;
    });
  }
  // The command goes first, while everything it was given is still alive. Left to the destructor,
  // it would outlive mu_ and console_, which its print callback uses and which are declared after
  // it.
  void TearDown() override {
    command_.reset();
    home_.reset();
  }

  // An empty `md5`: the MD5 of the bytes served; another: what Baidu lists whatever the bytes.
  void AddFile(const std::string& path, int64_t size, const std::string& md5 = "") {
    sim::BaiduSimEntry e;
    e.path = path;
    e.size = size;
    e.md5 = md5;
    // A failed ASSERT here only leaves this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(sim::BaiduWorldOf(sim_).AddEntry(kUid, e)) << path;
  }
  int64_t ServedBytes() {
    int64_t n = 0;
    // items() merely refers to its object, so the object is kept in a local that lives through the
    // loop.
    const nlohmann::json served = Served();
    for (const auto& [name, bytes] : served.items()) n += bytes.get<int64_t>();
    return n;
  }
  std::string Console() {
    std::lock_guard lock(mu_);
    return console_;
  }
  // Bytes the content service served, by file.
  nlohmann::json Served() { return sim::ContentStoreOf(sim_).Stats()["served"]; }

  // The options the migration engine passes.
  DownloadOptions EngineOptions() {
    // Up to five files at once. AlwaysCheck makes the run compare MD5s even with NoCheck set, and
    // FullPath keeps the remote path below SaveTo: "/mig/one.bin" lands in save/mig/one.bin.
    DownloadOptions o;
    o.Parallel = 5;
    o.Load = 5;
    o.MaxRetry = 3;
    o.AlwaysCheck = true;
    o.FullPath = true;
    o.SaveTo = (dir_ / "save").string();
    return o;
  }
  // `counted` is not set, so a run lists the files from Baidu unless the test sets it. Status 1
  // stays while there is something to transfer; a task with nothing left ends with 2.
  TaskStorage Task(int64_t id) {
    TaskStorage t;
    t.id = id;
    t.bd_uid = std::to_string(kUid);
    t.hv_uid = "hv";
    t.status = 1;
    return t;
  }

  // What the callbacks saw.
  struct Seen {
    // Guards the vectors, since callbacks may arrive from several download threads. status_events
    // is atomic and needs no lock.
    std::mutex mu;
    std::vector<TaskStorage> updates;
    std::vector<std::string> checked, succeeded, failed;
    std::atomic<int> status_events{0};
  };
  // The callbacks keep a reference to `seen`, which must outlive the run. `check` answers whether
  // a file still has to be downloaded: false stands for already uploaded, and with no `check`
  // every file is wanted.
  MigrateCallbacks Recording(Seen& seen, std::function<bool(const baidu::FileDirectory&)> check = nullptr) {
    MigrateCallbacks cb;
    cb.checkDl = [&seen, check](const baidu::FileDirectory& f) {
      std::lock_guard lock(seen.mu);
      seen.checked.push_back(f.Path);
      // `check` runs with seen.mu held, so it must not lock that mutex itself.
      return check ? check(f) : true;
    };
    cb.updateTask = [&seen](TaskStorage& t) {
      std::lock_guard lock(seen.mu);
      seen.updates.push_back(t);
    };
    cb.handleSuccess = [&seen](const baidu::FileDirectory& f, DownloadStatistic&, const TaskUnitRunResult& r) {
      EXPECT_TRUE(r.Succeed);
      std::lock_guard lock(seen.mu);
      seen.succeeded.push_back(f.Path);
    };
    cb.handleFailed = [&seen](const baidu::FileDirectory& f, DownloadStatistic&, const TaskUnitRunResult& r) {
      std::lock_guard lock(seen.mu);
      seen.failed.push_back(f.Path + "|" + r.ResultMessage);
    };
    cb.onDownloadStatusEvent = [&seen](const DownloadStatuser&) { ++seen.status_events; };
    return cb;
  }

  // Members are destroyed in reverse order, so the directory declared first goes last, after the
  // store and the config whose files lie in it. Keep objects below the ones they use.
  testkit::TempDir dir_;
  std::optional<testkit::ScopedEnv> home_;
  sim::Sim sim_{sim::SimOptions{}};
  Settings settings_;
  net::CacheOpMap caches_;
  std::unique_ptr<net::Requester> requester_;
  std::unique_ptr<baidu::ForumClient> forum_;
  std::unique_ptr<baidu::PCSConfig> config_;
  Store store_;
  std::unique_ptr<BdFileInfoStore> infos_;
  BufferPool buffers_;
  std::unique_ptr<MigrateCommand> command_;
  std::mutex mu_;
  std::string console_;  // guarded by mu_
};

// The files are added out of size order, so the expected queue order of 0, 1000000, 3000000 and
// 5000000 bytes cannot come from insertion. The names also cover non-ASCII text, spaces and
// brackets.
TEST_F(MigrateTest, DownloadsSmallestFirstIntoTheSaveFolderAndEveryFilePassesItsSizeAndMd5Check) {
  AddFile("/mig/五 MB.bin", 5000000);
  AddFile("/mig/one.bin", 1000000);
  AddFile("/mig/sub dir/three [x].bin", 3000000);
  AddFile("/mig/sub dir/empty.txt", 0);
  // Paced so that the largest file takes about two seconds: the status callback fires once a second.
  sim::ContentStoreOf(sim_).SetThrottle(500000);
  Seen seen;
  command_->RunDownloadForHv(Task(7), {"/mig"}, EngineOptions(), Recording(seen));

  std::string console = Console();
  std::vector<size_t> at;
  for (const char* p : {"/mig/sub dir/empty.txt", "/mig/one.bin", "/mig/sub dir/three [x].bin", "/mig/五 MB.bin"}) {
    // The leading bracket and the trailing newline pin the whole path. The position of each queue
    // line is collected in the expected order, so ascending positions prove smallest first.
    auto pos = console.find(std::string("] 加入下载队列: ") + p + "\n");
    ASSERT_NE(pos, std::string::npos) << p << "\n" << console;
    at.push_back(pos);
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << console;
  EXPECT_EQ(console.find("检测文件有效性失败"), std::string::npos) << console;
  EXPECT_NE(console.find("检验文件有效性成功"), std::string::npos) << console;

  std::lock_guard lock(seen.mu);
  // The streamed front() is evaluated only when the expectation fails, that is, when the vector is
  // not empty.
  EXPECT_TRUE(seen.failed.empty()) << seen.failed.front();
  EXPECT_EQ(seen.succeeded.size(), 4u);
  // Five connections at 500000 bytes a second each need 2 seconds for the 5000000 bytes, which
  // leaves room for at least one event.
  EXPECT_GT(seen.status_events.load(), 0);
  for (const auto& [path, size] : std::vector<std::pair<std::string, int64_t>>{
           {"/mig/五 MB.bin", 5000000}, {"/mig/one.bin", 1000000}, {"/mig/sub dir/three [x].bin", 3000000}}) {
    std::string local = (dir_ / "save").string() + path;
    ASSERT_TRUE(fs::exists(local)) << local;
    EXPECT_EQ(fs::file_size(local), static_cast<uintmax_t>(size));
    EXPECT_EQ(Md5Hex(testkit::ReadFile(local)), sim::BaiduWorldOf(sim_).Meta(kUid, path)->md5) << path;
    // The state file beside the target must be gone once the download is complete.
    EXPECT_FALSE(fs::exists(local + ".Velmora-downloading"));
  }
  EXPECT_TRUE(fs::exists((dir_ / "save").string() + "/mig/sub dir/empty.txt"));
  // The task went through its counting messages and ended counted.
  ASSERT_GE(seen.updates.size(), 2u);
  EXPECT_EQ(seen.updates.front().message, "正在统计文件数量...");
  const TaskStorage& last = seen.updates.back();
  EXPECT_EQ(last.message, "文件统计完成，开始传输");
  EXPECT_TRUE(last.counted);
  EXPECT_EQ(last.total_file_count, 4);
  // The check accepted all four files, so none counts as uploaded already and the status stays 1.
  EXPECT_EQ(last.upload_suc_file_count, 0);
  EXPECT_EQ(last.status, 1);
  EXPECT_FALSE(command_->StopDownloadTask(7));  // no longer registered
}

// no_check is on, yet a migration compares every MD5 Baidu gives usably; a Baidu MD5 that two
// downloads with the same bytes contradict is taken as wrong and the file succeeds.
TEST_F(MigrateTest, AMigrationChecksEveryMd5WhateverNoCheckSaysAndTwoEqualDownloadsOverruleBaidu) {
  // Overrides the NoCheck = false from SetUp; only AlwaysCheck in the engine options now asks for
  // the comparison.
  config_->Update([](baidu::PCSConfigData& d) { d.NoCheck = true; });
  AddFile("/proof/good.bin", 300000);
  AddFile("/proof/old upload.bin", 400000, "0123456789abcdef0123456789abcdef");
  AddFile("/proof/big.bin", 5000000);  // two blocks in Baidu's list: no usable MD5
  std::mutex mu;
  std::map<std::string, FileHashes> hashes;
  Seen seen;
  auto cb = Recording(seen);
  // Replaces the recording callback, so seen.succeeded stays empty here and the size of `hashes`
  // tells how many files succeeded.
  cb.handleSuccess = [&](const baidu::FileDirectory& f, DownloadStatistic&, const TaskUnitRunResult& r) {
    std::lock_guard lock(mu);
    EXPECT_TRUE(r.Hashes) << f.Path;
    if (r.Hashes) hashes[f.Path] = *r.Hashes;
  };
  command_->RunDownloadForHv(Task(21), {"/proof"}, EngineOptions(), cb);

  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.failed.empty()) << seen.failed.front();
  // Must hold before the loop, because hashes[path] would quietly insert an empty record for a
  // file that never succeeded.
  ASSERT_EQ(hashes.size(), 3u);
  const std::map<std::string, Md5Check> want{{"/proof/good.bin", Md5Check::kMatched},
                                             {"/proof/old upload.bin", Md5Check::kBaiduWrong},
                                             {"/proof/big.bin", Md5Check::kUncheckable}};
  for (const auto& [path, check] : want) {
    SCOPED_TRACE(path);
    const std::string local = (dir_ / "save").string() + path;
    const FileHashes& h = hashes[path];
    EXPECT_EQ(h.check, check);
    EXPECT_EQ(h.size, int64_t(fs::file_size(local)));
    EXPECT_EQ(h.md5, Md5Hex(testkit::ReadFile(local)));
    EXPECT_EQ(h.gcid.size(), 40u);
    // The upload finds them by the save path while the file is the one hashed.
    auto kept = command_->Hashes().Find(local);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->gcid, h.gcid);
    EXPECT_EQ(kept->check, check);
  }
  EXPECT_EQ(hashes["/proof/good.bin"].md5, sim::BaiduWorldOf(sim_).Meta(kUid, "/proof/good.bin")->md5);
  // The file Baidu's MD5 contradicts was downloaded twice, the others once (each after a probe
  // of 32768 bytes).
  EXPECT_EQ(ServedBytes(), (300000 + 32768) + 2 * (400000 + 32768) + (5000000 + 32768));
  EXPECT_NE(Console().find("两次下载的内容相同, 网盘记录的md5有误"), std::string::npos) << Console();
}

// The plain command keeps no_check's meaning: nothing is compared, each file downloads once.
TEST_F(MigrateTest, ThePlainCommandWithNoCheckComparesNothing) {
  config_->Update([](baidu::PCSConfigData& d) { d.NoCheck = true; });
  AddFile("/plain/old upload.bin", 400000, "0123456789abcdef0123456789abcdef");
  DownloadOptions options = EngineOptions();
  // With NoCheck on, this flag is what separates the plain command from a migration in this test.
  options.AlwaysCheck = false;
  command_->RunDownload({"/plain"}, options);
  const std::string local = (dir_ / "save").string() + "/plain/old upload.bin";
  ASSERT_TRUE(fs::exists(local));
  // One probe and one pass over the content, 432768 bytes: the listed MD5 that does not fit the
  // content causes no second download.
  EXPECT_EQ(ServedBytes(), 400000 + 32768);
  auto kept = command_->Hashes().Find(local);
  ASSERT_TRUE(kept);
  // Hashes are still computed and kept without a comparison. The MD5 is that of the local bytes,
  // not the one Baidu lists.
  EXPECT_EQ(kept->check, Md5Check::kNotChecked);
  EXPECT_EQ(kept->md5, Md5Hex(testkit::ReadFile(local)));
}

TEST_F(MigrateTest, UnitsAreBuiltAsFilesStartYetEveryCountedFileIsDownloaded) {
  constexpr int kFiles = 40;  // eight times the files at once
  // Files are spread over d0, d1 and d2, and each size is unique (100 to 139), so content saved
  // under the wrong name fails the size check below.
  for (int i = 0; i < kFiles; ++i) AddFile("/lazy/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin", 100 + i);
  Seen seen;
  auto cb = Recording(seen);
  std::atomic<size_t> queued_at_first_success{0};
  cb.handleSuccess = [&](const baidu::FileDirectory& f, DownloadStatistic&, const TaskUnitRunResult&) {
    std::string console = Console();
    size_t queued = 0;
    // Advancing by one byte is enough to get past a match: the search text starts with a UTF-8
    // lead byte, so no match can begin inside a character.
    for (size_t p = 0; (p = console.find("加入下载队列", p)) != std::string::npos; ++p) ++queued;
    size_t none = 0;
    // Stores the count only while the value is still 0, so the first success wins. A failed
    // exchange overwrites `none`, which is why it is a fresh local in each call.
    queued_at_first_success.compare_exchange_strong(none, queued);
    std::lock_guard lock(seen.mu);
    seen.succeeded.push_back(f.Path);
  };
  command_->RunDownloadForHv(Task(15), {"/lazy"}, EngineOptions(), cb);
  // When the first file is done, units exist for the files started so far, not for all of them.
  EXPECT_GE(queued_at_first_success.load(), 1u);
  // Five files run at once; the rest of the margin allows for files started while the first one
  // was finishing. Building all units up front would give 40.
  EXPECT_LE(queued_at_first_success.load(), 10u);
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.checked.size(), size_t(kFiles));
  EXPECT_EQ(seen.succeeded.size(), size_t(kFiles));
  EXPECT_TRUE(seen.failed.empty());
  EXPECT_EQ(seen.updates.back().total_file_count, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    auto local = dir_ / "save" / "lazy" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin");
    ASSERT_TRUE(fs::exists(local)) << local;
    EXPECT_EQ(fs::file_size(local), uintmax_t(100 + i));
  }
  std::string console = Console();
  size_t queued = 0;
  for (size_t p = 0; (p = console.find("加入下载队列", p)) != std::string::npos; ++p) ++queued;
  // Over the whole run each file is queued exactly once, although the units were made gradually.
  EXPECT_EQ(queued, size_t(kFiles));
}

TEST_F(MigrateTest, ProgressUpdatesComeAtTheMarksWhileCounting) {
  for (int i = 0; i < 345; ++i) AddFile("/many/f" + std::to_string(i), 0);
  Seen seen;
  auto cb = Recording(seen);
  // Only the counting matters here: stop the task once it is counted, before anything downloads.
  cb.updateTask = [&](TaskStorage& t) {
    {
      // The lock ends with this block, before the command is called, so that a callback needing
      // seen.mu is not blocked by the stop.
      std::lock_guard lock(seen.mu);
      seen.updates.push_back(t);
    }
    // The stop is issued from inside the callback that reports the finished count. It must return
    // true, so the task has to be registered by then.
    if (t.counted) {
      EXPECT_TRUE(command_->StopDownloadTask(t.id));
    }
  };
  command_->RunDownloadForHv(Task(8), {"/many"}, EngineOptions(), cb);
  std::vector<int64_t> totals;
  for (const auto& u : seen.updates)
    if (u.message == "正在统计文件数量...") totals.push_back(u.total_file_count);
  // Up to 137 each mark is the previous one plus its half, rounded down, plus 2: 24 + 12 + 2 = 38.
  // From there the steps are 102, giving 239 and 341. Another such step would be 443, beyond the
  // 345 files, so the exact total arrives only with the final update.
  EXPECT_EQ(totals, (std::vector<int64_t>{0, 2, 5, 9, 15, 24, 38, 59, 90, 137, 239, 341}));
  EXPECT_EQ(seen.updates.back().total_file_count, 345);
  // The check runs for every file during counting, even though none of them is downloaded
  // afterwards.
  EXPECT_EQ(seen.checked.size(), 345u);
  std::string console = Console();
  size_t lines = 0;
  for (size_t p = 0; (p = console.find("check dl size:", p)) != std::string::npos; ++p) ++lines;
  // One line for each of the twelve marks except the initial 0.
  EXPECT_EQ(lines, 11u);
  EXPECT_NE(console.find("check dl size:341 sp:"), std::string::npos);
  EXPECT_TRUE(seen.succeeded.empty());
  EXPECT_FALSE(fs::exists(dir_ / "save" / "many"));
}

// The check refuses both files, so they count as downloaded and uploaded alike, and the task moves
// to status 2 directly after counting.
TEST_F(MigrateTest, ATaskWhoseFilesAreAllUploadedFinishesWithoutDownloading) {
  AddFile("/done/a.bin", 100000);
  AddFile("/done/b/c.bin", 2000);
  Seen seen;
  command_->RunDownloadForHv(Task(9), {"/done"}, EngineOptions(),
                             Recording(seen, [](const baidu::FileDirectory&) { return false; }));
  std::lock_guard lock(seen.mu);
  const TaskStorage& last = seen.updates.back();
  EXPECT_EQ(last.message, "任务完成");
  EXPECT_EQ(last.status, 2);
  EXPECT_TRUE(last.counted);
  EXPECT_EQ(last.total_file_count, 2);
  EXPECT_EQ(last.upload_suc_file_count, 2);
  EXPECT_EQ(last.download_suc_file_count, 2);
  EXPECT_TRUE(seen.succeeded.empty());
  // Not even a probe reached the content service.
  EXPECT_TRUE(Served().empty()) << Served().dump();
  EXPECT_FALSE(fs::exists(dir_ / "save" / "done"));
}

TEST_F(MigrateTest, ACountedTaskReadsItsCachedFilesInsteadOfListingBaidu) {
  // 450 cached records: more than two pages. The Baidu paths do not exist: a listing would find nothing.
  for (int i = 1; i <= 450; ++i) {
    baidu::FileDirectory f;
    f.FsID = i;
    f.Path = "/gone/f" + std::to_string(i);
    f.Filename = "f" + std::to_string(i);
    f.Size = i;
    ASSERT_TRUE(infos_->SaveFileInfo(11, i, "", baidu::FileDirectoryJson(f)));
  }
  baidu::FileDirectory folder;
  folder.FsID = 999;
  folder.Path = "/gone";
  folder.Isdir = true;
  // A folder record within the same task must be skipped, or 451 entries would be checked.
  ASSERT_TRUE(infos_->SaveFileInfo(11, 999, "", baidu::FileDirectoryJson(folder)));
  // Reuses file id 1 under task 12, so records have to be selected by task and not by file id
  // alone.
  ASSERT_TRUE(infos_->SaveFileInfo(12, 1, "", baidu::FileDirectoryJson(folder)));  // another task's

  auto task = Task(11);
  // This flag makes the run take its files from the saved records.
  task.counted = true;
  Seen seen;
  command_->RunDownloadForHv(task, {"/gone"}, EngineOptions(),
                             Recording(seen, [](const baidu::FileDirectory&) { return false; }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.checked.size(), 450u);
  std::vector<std::string> sorted = seen.checked;
  std::sort(sorted.begin(), sorted.end());
  // The count of 450 alone would miss a page boundary that repeats one file and drops another.
  // With no duplicates among 450 entries, each record was read once.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(seen.updates.back().total_file_count, 450);
  EXPECT_EQ(seen.updates.back().message, "任务完成");
  auto requests = sim::BaiduWorldOf(sim_).State()["requests"];
  // Requests are keyed by endpoint, so a missing key means that the endpoint was never called.
  EXPECT_FALSE(requests.contains("pcs/file/list")) << requests.dump();
  EXPECT_FALSE(requests.contains("pcs/file/meta")) << requests.dump();
}

TEST_F(MigrateTest, StopDownloadTaskEndsTheQueueAndLetsTheRunningFileFinish) {
  // Sizes grow by one byte per file, which fixes f0 as the smallest and therefore the first to
  // run.
  for (int i = 0; i < 4; ++i) AddFile("/slow/f" + std::to_string(i) + ".bin", 300000 + i);
  sim::ContentStoreOf(sim_).SetThrottle(50000);  // per connection: about three seconds a file
  Seen seen;
  auto cb = Recording(seen);
  std::atomic<bool> stopped{false};
  std::jthread stopper;
  cb.onDownloadStatusEvent = [&](const DownloadStatuser&) {
    // Status events keep coming while the file runs; the exchange lets only the first one start
    // the stopper.
    if (stopped.exchange(true)) return;
    // From another thread, as the engine does.
    stopper = std::jthread([&] { EXPECT_TRUE(command_->StopDownloadTask(13)); });
  };
  auto options = EngineOptions();
  options.Load = 1;  // one file at a time
  command_->RunDownloadForHv(Task(13), {"/slow"}, options, cb);
  // Assigning an empty jthread joins the running one, so its expectation is complete before the
  // results are read.
  stopper = {};
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(stopped.load());
  // f0 was running when the stop came and still completes; f1 to f3 never start, so the simulator
  // served a single file.
  EXPECT_EQ(seen.succeeded, (std::vector<std::string>{"/slow/f0.bin"}));
  EXPECT_TRUE(seen.failed.empty());
  EXPECT_EQ(Served().size(), 1u) << Served().dump();
  // The task is unregistered when the run ends, so a late stop finds nothing.
  EXPECT_FALSE(command_->StopDownloadTask(13));
}

// The plain command is given a pattern, one healthy file, one file whose content always answers
// 404, and an empty folder. The folder must be created and the failure must be reported without
// spoiling the healthy file.
TEST_F(MigrateTest, RunDownloadCreatesFoldersAndListsWhatFailed) {
  AddFile("/plain/a.txt", 1234);
  AddFile("/plain/x/b.bin", 4321);
  sim::BaiduSimEntry dir;
  dir.path = "/plain/empty dir";
  dir.isdir = true;
  ASSERT_TRUE(sim::BaiduWorldOf(sim_).AddEntry(kUid, dir));
  sim::ContentFault fault;
  fault.kind = sim::ContentFault::Kind::kStatus;
  fault.status = 404;
  fault.count = -1;
  auto b = sim::BaiduWorldOf(sim_).Meta(kUid, "/plain/x/b.bin");
  // Content is named by user and file id, and the id is read back from the simulator. The fault
  // therefore hits b.bin alone.
  fault.file = sim::TreeContentName(kUid, b->fs_id);
  sim::ContentStoreOf(sim_).SetFaults({fault});
  auto options = EngineOptions();
  options.MaxRetry = 0;
  // The ? stands for one character, so the pattern resolves to /plain.
  command_->RunDownload({"/pla?n"}, options);
  std::string save = (dir_ / "save").string();
  EXPECT_EQ(testkit::ReadFile(save + "/plain/a.txt").size(), 1234u);
  EXPECT_TRUE(fs::is_directory(save + "/plain/empty dir"));
  EXPECT_FALSE(fs::exists(save + "/plain/x/b.bin"));
  std::string console = Console();
  EXPECT_NE(console.find("[0] 提示: 当前下载最大并发量为: 5, 下载缓存为: 65536\n"), std::string::npos) << console;
  EXPECT_NE(console.find("\n下载结束, 时间: "), std::string::npos);
  auto table = console.find("以下文件下载失败: \n");
  ASSERT_NE(table, std::string::npos) << console;
  // Searching starts at the heading of the failure table, because paths are also printed earlier
  // when files are queued.
  EXPECT_NE(console.find("/plain/x/b.bin", table), std::string::npos);
  EXPECT_EQ(console.find("/plain/a.txt", table), std::string::npos);
}

// The path has no leading slash and is rejected before counting starts, so not even the first
// counting message reaches updateTask.
TEST_F(MigrateTest, APathThatDoesNotResolveEndsTheRunWithoutTouchingTheTask) {
  Seen seen;
  command_->RunDownloadForHv(Task(14), {"relative/path"}, EngineOptions(), Recording(seen));
  EXPECT_TRUE(seen.updates.empty());
  EXPECT_NE(Console().find("not absolute path"), std::string::npos) << Console();
}

}  // namespace
}  // namespace velmora::download
