/*
 * Drives UploadWorker with fake upload functions and checks what it leaves in the stores, the
 * registry and the staging folder. A test usually stores a counted task, stages downloaded files
 * with their records, starts the worker with Run and hands it the records through PushLog. Uploads
 * and the judging of tasks then happen on the worker's threads, so tests poll with WaitUntil and
 * share state through atomics or a mutex. Stop ends the threads before the final checks where a
 * late write would matter. Tests of queueing and of CheckErr leave the worker unstarted to get
 * exact results.
 */
#include "engine/upload_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "engine/task_states.h"
#include "engine_fixture.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class UploadWorkerTest : public testing::EngineStoreTest {
 protected:
  UploadWorkerTest() : tasks_(db()), logs_(db()) { fs::create_directories(staging()); }

  fs::path staging() { return dir_.path() / "staging"; }

  // Polling and judging are cut to milliseconds, while the tick and the first sweep are put an
  // hour away so that they do not fire during a test. The tick test shortens both again.
  UploadWorker::Options FastOptions() {
    UploadWorker::Options o;
    o.poll = milliseconds(5);
    o.decide_after = milliseconds(60);
    o.tick = std::chrono::hours(1);
    o.first_sweep = std::chrono::hours(1);
    return o;
  }

  // Returns a worker that is not running, so a test can look at the queue first or call Run
  // itself. The callbacks capture the fixture, so the worker must not outlive the test body.
  std::unique_ptr<UploadWorker> MakeWorker(UploadFn upload, UploadWorker::Options o) {
    auto w = std::make_unique<UploadWorker>(
        UploadWorker::Deps{.tasks = tasks_,
                           .logs = logs_,
                           .creds = *creds_,
                           .registry = registry_,
                           .upload = std::move(upload),
                           .local_copy =
                               [this](const std::string& save_to, const std::string& p) {
                                 // Same layout as Downloaded writes: with save_to set to the
                                 // staging folder, /src/a is found at staging/src/a. The slash is
                                 // cut because operator/ would otherwise drop the folder.
                                 return (save_to.empty() ? staging() / "default" : fs::path(save_to)) / p.substr(1);
                               },
                           .keep_alive = [this] { ++keep_alives_; },
                           .stop_download = [this](int64_t id, const std::string&) { stopped_ = id; },
                           .file_log = nullptr},
        std::move(o));
    // Set before any test can call Run, so the worker's threads do not start without it.
    w->SetSweep([this] { ++sweeps_; });
    return w;
  }

  // A task counted with `total` files, staged under staging().
  TaskStorage CountedTask(int64_t total) {
    TaskStorage t = NewTask({"/src"});
    t.total_file_count = total;
    // Together with the total, this lets the worker judge the task: it is finished once as many
    // files have arrived as were counted.
    t.counted = true;
    t.save_to = staging().string();
    t.status = kTaskRunning;
    // A starting text that differs from those the worker writes, so a later check of the message
    // shows that the worker updated it.
    t.message = "文件统计完成，开始传输";
    EXPECT_TRUE(tasks_.SaveTask(t));
    return t;
  }

  // A downloaded file: its staging copy and its stored status 1 record.
  TansferLogStorage Downloaded(const TaskStorage& task, const std::string& name, const std::string& dir = "/src") {
    // dir must start with a slash, which is cut off to build the staging path. The record carries
    // the ids and save_to of the task, so the worker can find both the task and the copy.
    TansferLogStorage l;
    l.task_id = task.id;
    l.hv_uid = task.hv_uid;
    l.bd_uid = task.bd_uid;
    l.src_path = task.src_path;
    l.dst_file_id = task.dst_file_id;
    // Derived from the name, so an upload function can work out which md5 belongs to the path it
    // receives.
    l.fmd5 = "md5-" + name;
    // The length of "abc" written below; the two must change together.
    l.file_size = 3;
    l.file_name = name;
    l.path = dir + "/" + name;
    l.save_to = staging().string();
    l.status = kLogDownloaded;
    // A single space stands for no error; a successful upload leaves the same value.
    l.reason = " ";
    l.create_at = l.update_at = Time::Now();
    fs::create_directories(staging() / dir.substr(1));
    testkit::WriteFile(staging() / dir.substr(1) / name, "abc");
    EXPECT_TRUE(logs_.SaveTlog(l));
    return l;
  }

  // Dereferences the lookup unchecked, so the task must still be stored. Tests that delete a task
  // call GetTaskById directly.
  TaskStorage Stored(int64_t id) { return *tasks_.GetTaskById(id); }
  // Reads the current row by task, accounts, name and path rather than by id. The argument is a
  // snapshot from before the upload, so its own status does not change.
  TansferLogStorage StoredLog(const TansferLogStorage& l) {
    return *logs_.CheckExist(l.task_id, l.bd_uid, l.hv_uid, l.file_name, l.path);
  }

  // Id and hash are built from the path, so a stored record shows whether it got the result of its
  // own upload.
  static std::expected<hovana::FileInfo, Error> Uploaded(const std::string& baidu_path) {
    hovana::FileInfo f;
    f.ID = "fid:" + baidu_path;
    f.Hash = "gcid:" + baidu_path;
    return f;
  }

  TaskStore tasks_;
  TansferLogStore logs_;
  TaskRegistry registry_;
  // Atomic because the callbacks may run on worker threads while the test reads them.
  std::atomic<int> keep_alives_{0}, sweeps_{0};
  // The task whose download was last stopped; 0 means none since the last reset.
  std::atomic<int64_t> stopped_{0};
};

// Repeats the result of Uploaded, which as a protected member of the fixture is out of reach for a
// free function.
UploadFn Succeeding() {
  return [](const std::vector<std::string>&, const std::string& path, const std::string&, const std::string&,
            Credentials&, const std::string&, const UploadSource&) -> std::expected<hovana::FileInfo, Error> {
    hovana::FileInfo f;
    f.ID = "fid:" + path;
    f.Hash = "gcid:" + path;
    return f;
  };
}

TEST_F(UploadWorkerTest, ThreeUploadsSucceedAndTheTaskIsJudgedFinished) {
  SignIn();
  TaskStorage task = CountedTask(3);
  // One file sits in a subfolder whose name has a space and non-ASCII characters, so paths must
  // pass through the worker unchanged.
  std::vector<TansferLogStorage> logs = {Downloaded(task, "a.txt"), Downloaded(task, "b c.txt", "/src/子 目录"),
                                         Downloaded(task, "c.bin")};
  std::mutex mu;
  std::set<std::string> task_md5s;
  auto worker = MakeWorker(
      [&](const std::vector<std::string>& src, const std::string& path, const std::string& md5,
          const std::string& dst, Credentials& cred, const std::string& task_md5, const UploadSource& source)
          -> std::expected<hovana::FileInfo, Error> {
        EXPECT_EQ(src, std::vector<std::string>{"/src"});
        // The part after the last slash is the file name: "/src/c.bin" gives "md5-c.bin", as
        // Downloaded stored it.
        EXPECT_EQ(md5, "md5-" + path.substr(path.rfind('/') + 1));
        EXPECT_EQ(dst, "dst");
        EXPECT_EQ(cred.user_id, "hvuser");
        EXPECT_EQ(source.local, staging() / path.substr(1));
        EXPECT_EQ(source.size, 3);
        // Uploads may overlap, and a std::set cannot take inserts from several threads at once.
        std::lock_guard lock(mu);
        task_md5s.insert(task_md5);
        return Uploaded(path);
      },
      FastOptions());
  worker->Run();
  for (const auto& l : logs) worker->PushLog(l);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFinished; }));
  TaskStorage done = Stored(task.id);
  EXPECT_EQ(done.message, "传输完成");
  EXPECT_EQ(done.upload_suc_file_count, 3);
  EXPECT_EQ(done.download_suc_file_count, 3);
  // Three uploads and one element in the set: each was given the md5 of the task itself.
  EXPECT_EQ(task_md5s, std::set<std::string>{task.task_md5});
  for (const auto& l : logs) {
    TansferLogStorage s = StoredLog(l);
    EXPECT_EQ(s.status, kLogUploaded);
    EXPECT_EQ(s.reason, " ");
    EXPECT_EQ(s.hvfid, "fid:" + l.path);
    EXPECT_EQ(s.hvgcid, "gcid:" + l.path);
    // The staging copy goes after a successful upload; otherwise the folder would grow with each
    // transfer.
    EXPECT_FALSE(fs::exists(staging() / l.path.substr(1))) << l.path;
    EXPECT_FALSE(worker->InFlight(l.id));
  }
  EXPECT_FALSE(registry_.IsActiveTask(task));
  worker->Stop();
}

TEST_F(UploadWorkerTest, AFailedUploadFailsTheTaskOnlyOnceItIsNoLongerActive) {
  SignIn();
  TaskStorage task = CountedTask(3);
  TaskStorage other = CountedTask(1);
  registry_.SetRunningTask(task);  // its download stage still runs
  std::vector<TansferLogStorage> logs = {Downloaded(task, "a"), Downloaded(task, "bad"), Downloaded(task, "c")};
  auto worker = MakeWorker(
      [](const std::vector<std::string>&, const std::string& path, const std::string&, const std::string&,
         Credentials&, const std::string&, const UploadSource&) -> std::expected<hovana::FileInfo, Error> {
        if (path.ends_with("/bad")) return std::unexpected(Error::Other("fid:F1, failed to new oss client, boom"));
        return Uploaded(path);
      },
      FastOptions());
  worker->Run();
  for (const auto& l : logs) worker->PushLog(l);
  // Index 1 is "bad". Waiting for its stored status makes sure the failure has been recorded
  // before the task is looked at.
  ASSERT_TRUE(testing::WaitUntil([&] { return StoredLog(logs[1]).status == kLogUploadFailed; }));
  // Another task finishing proves the monitor has judged after this one's markers went quiet.
  worker->PushLog(Downloaded(other, "x"));
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(other.id).status == kTaskFinished; }));
  // Two of three arrived. The count is written while the task is still active, although the
  // verdict has to wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).upload_suc_file_count == 2; }));
  EXPECT_EQ(Stored(task.id).status, kTaskRunning);
  EXPECT_EQ(Stored(task.id).message, "正在传输...");

  // Removes the marker that held the verdict back. With no upload left either, the stored failure
  // now decides.
  registry_.DeleteRunningTask(task);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFailed; }));
  EXPECT_EQ(Stored(task.id).message, "任务失败");
  EXPECT_EQ(Stored(task.id).upload_suc_file_count, 2);
  TansferLogStorage failed = StoredLog(logs[1]);
  EXPECT_EQ(failed.reason, "fid:F1, failed to new oss client, boom");
  EXPECT_TRUE(fs::exists(staging() / "src/bad")) << "a failed upload keeps its copy for the retry";
  worker->Stop();
}

TEST_F(UploadWorkerTest, ARecordInFlightIsQueuedOnce) {
  SignIn();
  TaskStorage task = CountedTask(1);
  TansferLogStorage l = Downloaded(task, "a");
  auto worker = MakeWorker(Succeeding(), FastOptions());  // not running: records stay queued
  // The marker is set by PushLog itself, not when an upload starts, so the second push is ignored
  // while the first still waits.
  worker->PushLog(l);
  worker->PushLog(l);
  EXPECT_EQ(worker->QueueLength(), 1u);
  EXPECT_TRUE(worker->InFlight(l.id));
  EXPECT_TRUE(registry_.IsActiveTask(task));
  // Stop also releases what never left the queue. Markers left behind would make the record look
  // in flight and the task active for good.
  worker->Stop();
  EXPECT_FALSE(worker->InFlight(l.id));
  EXPECT_FALSE(registry_.IsActiveTask(task));
}

TEST_F(UploadWorkerTest, WithoutHovanaSignInRecordsLeaveTheQueueUntouchedAndCanComeBack) {
  TaskStorage task = CountedTask(1);
  TansferLogStorage l = Downloaded(task, "a");
  std::atomic<int> calls{0};
  auto worker = MakeWorker(
      [&](const std::vector<std::string>&, const std::string& path, const std::string&, const std::string&,
          Credentials&, const std::string&, const UploadSource&) -> std::expected<hovana::FileInfo, Error> {
        ++calls;
        return Uploaded(path);
      },
      FastOptions());
  worker->Run();
  worker->PushLog(l);
  // Both conditions are needed: the stop names this task, and the cleared marker shows the worker
  // has let go of the record, so it can be pushed again.
  ASSERT_TRUE(testing::WaitUntil([&] { return stopped_.load() == task.id && !worker->InFlight(l.id); }));
  EXPECT_EQ(calls.load(), 0);
  // Failed, so that the sweep sends it again once somebody signed in.
  EXPECT_EQ(StoredLog(l).status, kLogUploadFailed);
  EXPECT_EQ(StoredLog(l).reason, "没有登录用户");
  EXPECT_TRUE(fs::exists(staging() / "src/a"));

  SignIn();
  // This snapshot still says downloaded although the stored row now says failed; the worker
  // accepts it again because the marker is gone.
  worker->PushLog(l);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFinished; }));
  EXPECT_EQ(calls.load(), 1);
  worker->Stop();
}

TEST_F(UploadWorkerTest, AnUploadedRecordIsNotUploadedAgain) {
  SignIn();
  TaskStorage task = CountedTask(1);
  TansferLogStorage l = Downloaded(task, "a");
  // Changed in memory only, while the stored row stays downloaded. The worker thus has to go by
  // the status of the record it is handed.
  l.status = kLogUploaded;
  std::atomic<int> calls{0};
  auto worker = MakeWorker(
      [&](const std::vector<std::string>&, const std::string& path, const std::string&, const std::string&,
          Credentials&, const std::string&, const UploadSource&) -> std::expected<hovana::FileInfo, Error> {
        ++calls;
        return Uploaded(path);
      },
      FastOptions());
  worker->Run();
  worker->PushLog(l);
  ASSERT_TRUE(testing::WaitUntil([&] { return !worker->InFlight(l.id); }));
  // Stopped before counting, so no upload can still start after the check.
  worker->Stop();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(fs::exists(staging() / "src/a"));
}

TEST_F(UploadWorkerTest, ARecordOfAMissingTaskIsDropped) {
  SignIn();
  TaskStorage task = CountedTask(1);
  TansferLogStorage l = Downloaded(task, "a");
  // The record stays stored without its task, as if the task went away between the download and
  // the push.
  ASSERT_TRUE(tasks_.DeleteTask(task.id));
  auto worker = MakeWorker(Succeeding(), FastOptions());
  worker->Run();
  worker->PushLog(l);
  ASSERT_TRUE(testing::WaitUntil([&] { return !worker->InFlight(l.id); }));
  worker->Stop();
  // Dropping writes nothing: the row keeps the status it had before the push.
  EXPECT_EQ(StoredLog(l).status, kLogDownloaded);
}

// A task deleted while its uploads run: its queued records are dropped even though the
// dispatcher had read the task before, and the upload in progress writes nothing back.
TEST_F(UploadWorkerTest, ADeletedTasksUploadsWriteNothingBack) {
  SignIn();
  TaskStorage task = CountedTask(2);
  TansferLogStorage first = Downloaded(task, "first"), second = Downloaded(task, "second");
  // The mutex and condition variable hold the first upload in progress: it reports through inside
  // and then waits for release, so the deletion falls in the middle of it.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<int> calls{0};
  auto worker = MakeWorker(
      [&](const std::vector<std::string>&, const std::string& path, const std::string&, const std::string&,
          Credentials&, const std::string&, const UploadSource&) -> std::expected<hovana::FileInfo, Error> {
        ++calls;
        std::unique_lock lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Uploaded(path);
      },
      FastOptions());
  worker->Run();
  worker->PushLog(first);
  {
    // Once the upload is inside, the worker has already read the task, which is the case under
    // test.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  // Marked before the rows go, so at no moment are they missing while the registry still takes the
  // task for a live one.
  registry_.MarkDeleted(task.id);
  ASSERT_TRUE(tasks_.DeleteTask(task.id));
  ASSERT_TRUE(logs_.DeleteByTaskId(task.id));
  worker->PushLog(second);
  // The first upload is still held here, so the second record has to be dropped without waiting
  // for it.
  ASSERT_TRUE(testing::WaitUntil([&] { return !worker->InFlight(second.id); }));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The task stays active as long as the held upload runs, so this waits until its result has been
  // dealt with.
  ASSERT_TRUE(testing::WaitUntil([&] { return !registry_.IsActiveTask(task); }));
  worker->Stop();
  // Only the first record reached the upload function. A second call would mean that the worker
  // trusted what it had read before the deletion.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(logs_.CheckExist(task.id, task.bd_uid, task.hv_uid, "first", first.path)) << "the record came back";
  EXPECT_FALSE(logs_.CheckExist(task.id, task.bd_uid, task.hv_uid, "second", second.path));
  EXPECT_FALSE(tasks_.GetTaskById(task.id));
}

// Rows doubled by an older version count once: a second uploaded row of one file cannot stand
// in for another file that never arrived.
TEST_F(UploadWorkerTest, ADoubledRowCannotFinishATask) {
  SignIn();
  TaskStorage task = CountedTask(2);
  // Sets the trap: pushing "a" uploads it once more, and simply adding 1 to this count would give
  // 2 of 2 and a finished task, although "b" never arrived.
  task.upload_suc_file_count = 1;  // the first row of "a" arrived in an earlier run
  ASSERT_TRUE(tasks_.SaveTask(task));
  TansferLogStorage a = Downloaded(task, "a");
  TansferLogStorage a_uploaded = a;
  // A zero id gives the file a second row, already uploaded, beside the one that is pushed below.
  a_uploaded.id = 0;
  a_uploaded.task_md5 = task.task_md5;
  a_uploaded.status = kLogUploaded;
  ASSERT_TRUE(logs_.SaveTlog(a_uploaded));
  TansferLogStorage b = Downloaded(task, "b");
  b.status = kLogDownloadFailed;
  b.reason = "bd download failed";
  ASSERT_TRUE(logs_.SaveTlog(b));
  auto worker = MakeWorker(Succeeding(), FastOptions());
  worker->Run();
  worker->PushLog(a);
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFailed; }))
      << Stored(task.id).message;
  EXPECT_EQ(Stored(task.id).reason, "1 个文件未能传输");
  // Both rows of "a" stand for one file, so the count may not pass 1.
  EXPECT_LE(Stored(task.id).upload_suc_file_count, 1);
  worker->Stop();
}

TEST_F(UploadWorkerTest, TheTickStartsTheSweepAndKeepsTheSignInInUse) {
  SignIn();
  auto o = FastOptions();
  o.tick = milliseconds(20);
  o.first_sweep = milliseconds(1);
  auto worker = MakeWorker(Succeeding(), o);
  worker->Run();
  // Thresholds above one show that both callbacks repeat, not just that they fired once at the
  // start.
  ASSERT_TRUE(testing::WaitUntil([&] { return keep_alives_.load() >= 2 && sweeps_.load() >= 3; }));
  worker->Stop();
}

TEST_F(UploadWorkerTest, RepeatedErrorsStopTheDownloadOnlyPastTheWindow) {
  auto now = UploadWorker::Clock::now();
  auto o = FastOptions();
  // The test moves this clock by hand, so minutes pass at once. The worker is not running and
  // CheckErr is called from this thread, so a plain variable will do.
  o.now = [&] { return now; };
  auto worker = MakeWorker(Succeeding(), o);
  const Error err = Error::Other("same failure");
  const Error other = Error::Other("another failure");
  // A null error is a permitted argument and leads to no stop.
  worker->CheckErr(5, nullptr);
  // The clock stands still, so even a count far above 300 stays inside the window.
  for (int i = 0; i < 1000; ++i) worker->CheckErr(5, &err);
  EXPECT_EQ(stopped_.load(), 0) << "never inside the window";

  // Past the window a count above 300 stops the task's download and starts a new count.
  now += std::chrono::minutes(5) + std::chrono::seconds(1);
  worker->CheckErr(5, &other);  // another text has a count of its own
  worker->CheckErr(5, &err);
  EXPECT_EQ(stopped_.load(), 5);
  // Cleared so that the next stop is seen as a new one and not as what was left from task 5.
  stopped_ = 0;
  // These calls alone stop nothing; the stop comes from the call after the clock has moved past
  // the window, and it hits the task named in that call.
  for (int i = 0; i < 302; ++i) worker->CheckErr(6, &err);
  now += std::chrono::minutes(5) + std::chrono::seconds(1);
  worker->CheckErr(6, &err);
  EXPECT_EQ(stopped_.load(), 6);

  // 300 or fewer past the window: no stop, but the window starts over.
  stopped_ = 0;
  for (int i = 0; i < 300; ++i) worker->CheckErr(7, &err);
  now += std::chrono::minutes(6);
  worker->CheckErr(7, &err);
  EXPECT_EQ(stopped_.load(), 0);
}

// Slow uploads: while none fails the staging folder never holds more than the queue (20), the
// uploads (5), the record the dispatcher holds (1) and the files the producers have in hand.
TEST_F(UploadWorkerTest, SlowUploadsKeepTheStagingFolderBounded) {
  SignIn();
  // Far more files than the bound of 31 checked at the end, so producers that were not held back
  // would go well past it.
  constexpr int kProducers = 5, kFiles = 120;
  TaskStorage task = CountedTask(kFiles);
  std::atomic<int> produced{0};
  std::atomic<size_t> peak{0};
  // Files appear only under this lock and the count runs under it, so while it counts files can
  // only go: a count never sees two files that did not exist at one moment.
  std::mutex staging_mu;
  auto count_staged = [&] {
    std::lock_guard lock(staging_mu);
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(staging())) n += e.is_regular_file() ? 1 : 0;
    // Raises peak to n unless it is already as high. A failed exchange reloads prev, so the loop
    // ends as soon as a larger value is stored.
    size_t prev = peak.load();
    while (n > prev && !peak.compare_exchange_weak(prev, n)) {
    }
  };
  // The upload function needs the worker that is only being built with it, so it reads this
  // pointer later. It must be set before Run, or an upload could find it null.
  UploadWorker* w = nullptr;
  auto worker = MakeWorker(
      [&](const std::vector<std::string>&, const std::string& path, const std::string&, const std::string&,
          Credentials&, const std::string&, const UploadSource&) -> std::expected<hovana::FileInfo, Error> {
        // Each upload waits for a full queue, so the producers always push against the bound.
        testing::WaitUntil([&] { return w->QueueLength() == 20 || produced.load() == kFiles; });
        // Counted before returning, while this upload's own copy is still there. The wait above
        // also ends once the last file is produced, because the queue may not fill again after
        // that.
        count_staged();
        return Uploaded(path);
      },
      FastOptions());
  w = worker.get();
  worker->Run();
  std::vector<std::jthread> producers;
  std::atomic<int> next{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      // The shared counter gives each index from 0 to 119 to one producer; a producer stops at its
      // first index of 120 or more.
      for (int i = next++; i < kFiles; i = next++) {
        TansferLogStorage l;
        {
          std::lock_guard lock(staging_mu);
          l = Downloaded(task, "f" + std::to_string(i), "/src/d" + std::to_string(i % 7));
        }
        // Taken between staging and pushing, when this producer has a file in hand that is not in
        // the queue yet: the last term of the bound.
        count_staged();
        worker->PushLog(l);
        ++produced;
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return Stored(task.id).status == kTaskFinished; }, std::chrono::seconds(60)));
  worker->Stop();
  // 20 + 5 + 1 + 5 = 31 files at most. It holds because PushLog keeps a producer waiting while the
  // queue is full.
  EXPECT_LE(peak.load(), 20u + 5u + 1u + kProducers);
  EXPECT_GE(peak.load(), 20u + 5u) << "the uploads never fell behind; the bound was not exercised";
  size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(staging())) left += e.is_regular_file() ? 1 : 0;
  // Just files are counted, as the emptied subfolders may remain.
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(Stored(task.id).upload_suc_file_count, kFiles);
}

}  // namespace
}  // namespace velmora::engine
