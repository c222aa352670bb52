/*
 * Runs UploadSweep against an UploadWorker that is never started, so what the sweep pushes stays
 * in the queue and is read back through InFlight and QueueLength. Each test stores tasks and file
 * records in given states, calls GetUpFiledLog on its own thread and checks which records were
 * queued. The two outward effects, fetching a file again and deleting a drive file, go to
 * callbacks that note them in lists under mu_. Stop is called before the re-download list is read,
 * since the fetch may still be running when GetUpFiledLog returns.
 */
#include "engine/upload_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "engine/task_states.h"
#include "engine_fixture.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;

class UploadSweepTest : public testing::EngineStoreTest {
 protected:
  UploadSweepTest() : tasks_(db()), logs_(db()) {
    UploadWorker::Options o;
    o.queue_capacity = 50;  // never run: pushed records stay queued for the test to read
    uploads_ = std::make_unique<UploadWorker>(UploadWorker::Deps{.tasks = tasks_,
                                                                 .logs = logs_,
                                                                 .creds = *creds_,
                                                                 .registry = registry_,
                                                                 .upload = {},
                                                                 .local_copy = {},
                                                                 .keep_alive = {},
                                                                 .stop_download = {},
                                                                 .file_log = nullptr},
                                              o);
    // Built after uploads_, which it is handed by dereference. The uid callback goes through the
    // baidu_uid_ member on each call, so a test can swap the signed-in user without building a new
    // sweep.
    sweep_ = std::make_unique<UploadSweep>(UploadSweep::Deps{
        .tasks = tasks_,
        .logs = logs_,
        .creds = *creds_,
        .uploads = *uploads_,
        .registry = registry_,
        .baidu_uid = [this] { return baidu_uid_(); },
        .local_copy =
            [this](const std::string& save_to, const std::string& p) {
              // The leading slash has to go: appending an absolute path with operator/ would
              // discard the folder. With an empty save_to, "/src/a" becomes save/src/a under the
              // test folder.
              return (save_to.empty() ? dir_.path() / "save" : fs::path(save_to)) / p.substr(1);
            },
        .redownload =
            [this](const std::vector<std::string>& paths, const std::string& save_to) {
              std::lock_guard lock(mu_);
              // Paths fetched into a task's own folder are noted as "folder:path", those for the
              // default folder as the bare path, so one list shows both.
              for (const auto& p : paths) redownloaded_.push_back(save_to.empty() ? p : save_to + ":" + p);
            },
        .delete_drive_file =
            [this](const std::string& id, const Credentials&) {
              std::lock_guard lock(mu_);
              deleted_.push_back({id, uploads_->QueueLength()});
            },
        .file_log = nullptr});
  }
  ~UploadSweepTest() override {
    // Stopped while the whole fixture is alive: mu_ and the two lists are declared after sweep_
    // and would be destroyed before it, yet its callbacks write to them. The sweep goes first
    // because it pushes into uploads_.
    sweep_->Stop();
    uploads_->Stop();
  }

  // Stores a task for the uid that baidu_uid_ reports by default, 42, so the account does not keep
  // the sweep from picking it.
  TaskStorage TaskIn(int64_t status, const std::string& path) {
    TaskStorage t = NewTask({path});
    t.bd_uid = "42";
    t.status = status;
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and compiles
    // only in void functions.
    EXPECT_TRUE(tasks_.SaveTask(t));
    return t;
  }
  // Stores a record under the given task. Its path is /src/name whatever the task's own path is,
  // and a requested copy lands in the default save folder even if the task has a save_to.
  TansferLogStorage Log(const TaskStorage& t, const std::string& name, int64_t status, const std::string& reason,
                        bool local_copy) {
    TansferLogStorage l;
    l.task_id = t.id;
    l.hv_uid = t.hv_uid;
    l.bd_uid = t.bd_uid;
    l.src_path = t.src_path;
    l.dst_file_id = t.dst_file_id;
    l.file_name = name;
    l.path = "/src/" + name;
    l.file_size = 1;  // the copy written below
    l.status = status;
    l.reason = reason;
    l.create_at = l.update_at = Time::Now();
    EXPECT_TRUE(logs_.SaveTlog(l));
    if (local_copy) {
      fs::create_directories(dir_.path() / "save/src");
      testkit::WriteFile(dir_.path() / "save/src" / name, "x");
    }
    return l;
  }
  TaskStore tasks_;
  TansferLogStore logs_;
  TaskRegistry registry_;
  std::function<uint64_t()> baidu_uid_ = [] { return uint64_t{42}; };
  std::unique_ptr<UploadWorker> uploads_;
  std::unique_ptr<UploadSweep> sweep_;
  // Guards redownloaded_ and deleted_, which callbacks fill while the test may be on another
  // thread.
  std::mutex mu_;
  std::vector<std::string> redownloaded_;
  std::vector<std::pair<std::string, size_t>> deleted_;  // id, queue length at the deletion
};

TEST_F(UploadSweepTest, RequeuesFailedRecordsOfWaitingAndFailedTasksOnly) {
  SignIn();
  // Failed and waiting tasks are to be swept, finished and running ones passed over, even though
  // their records failed in the same way.
  TaskStorage failed = TaskIn(kTaskFailed, "/src"), waiting = TaskIn(kTaskWaiting, "/w"),
              finished = TaskIn(kTaskFinished, "/f"), running = TaskIn(kTaskRunning, "/r");
  auto oss = Log(failed, "oss", kLogUploadFailed, "fid:ABC, failed to new oss client, denied", true);
  auto plain = Log(failed, "plain", kLogUploadFailed, "file not exist", true);
  auto dl = Log(waiting, "dl", kLogDownloadFailed, "bd download failed", false);
  auto ok = Log(failed, "ok", kLogUploaded, " ", true);
  auto done_task = Log(finished, "fin", kLogUploadFailed, "x", true);
  auto run_task = Log(running, "run", kLogUploadFailed, "x", true);
  std::vector<TansferLogStorage> more;
  for (int i = 0; i < 12; ++i) more.push_back(Log(failed, "m" + std::to_string(i), kLogUploadFailed, "x", true));

  ASSERT_TRUE(sweep_->GetUpFiledLog());
  for (const auto& l : {oss, plain, dl}) EXPECT_TRUE(uploads_->InFlight(l.id)) << l.file_name;
  for (const auto& l : more) EXPECT_TRUE(uploads_->InFlight(l.id)) << "beyond the first page: " << l.file_name;
  for (const auto& l : {ok, done_task, run_task}) EXPECT_FALSE(uploads_->InFlight(l.id)) << l.file_name;
  // oss, plain and dl make 3, the loop adds 12. Nothing drains the queue, so its capacity of 50
  // must stay above this sum.
  EXPECT_EQ(uploads_->QueueLength(), 15u);

  sweep_->Stop();  // joins the re-download
  std::lock_guard lock(mu_);
  // Only the record without a local copy is fetched again.
  EXPECT_EQ(redownloaded_, std::vector<std::string>{"/src/dl"});
  // The drive file named in the reason goes before its record is queued again.
  ASSERT_EQ(deleted_.size(), 1u);
  // The id is what stands between "fid:" and the first comma of the reason. The reason of plain
  // has no such prefix, so it causes no deletion.
  EXPECT_EQ(deleted_[0].first, "ABC");
  // The sweep itself changes no record.
  EXPECT_EQ(logs_.CheckExist(failed.id, "42", "hvuser", "oss", "/src/oss")->status, kLogUploadFailed);
}

// A copy is fetched again unless it is complete: missing, still holding its state file, or of
// another size; and it is fetched into its own task's save folder.
TEST_F(UploadSweepTest, IncompleteCopiesAreFetchedAgainIntoTheirTasksFolder) {
  SignIn();
  TaskStorage plain = TaskIn(kTaskFailed, "/src");
  TaskStorage own = NewTask({"/src"}, "other dst");
  own.bd_uid = "42";
  own.status = kTaskFailed;
  own.save_to = (dir_.path() / "own").string();
  ASSERT_TRUE(tasks_.SaveTask(own));
  auto complete = Log(plain, "complete", kLogUploadFailed, "x", true);
  auto resumable = Log(plain, "resumable", kLogUploadFailed, "x", true);
  // The copy itself has the recorded size of 1 byte, so the state file beside it is the sole sign
  // that it is incomplete.
  testkit::WriteFile(dir_.path() / "save/src/resumable.Velmora-downloading", "state");
  auto short_copy = Log(plain, "short", kLogUploadFailed, "x", true);
  // Keeps the id of short_copy, so the save changes that row: 5 bytes recorded against 1 on disk.
  TansferLogStorage longer = short_copy;
  longer.file_size = 5;
  ASSERT_TRUE(logs_.SaveTlog(longer));
  auto elsewhere = Log(own, "elsewhere", kLogDownloadFailed, "bd download failed", true);  // its copy is not in "own"

  ASSERT_TRUE(sweep_->GetUpFiledLog());
  sweep_->Stop();
  std::lock_guard lock(mu_);
  // Sorted because the order of fetching is not under test.
  std::sort(redownloaded_.begin(), redownloaded_.end());
  const std::string own_folder = own.save_to;
  EXPECT_EQ(redownloaded_, (std::vector<std::string>{"/src/resumable", "/src/short", own_folder + ":/src/elsewhere"}));
  // The complete copy is queued as well; being complete spares it the download, not the upload.
  for (const auto& l : {complete, resumable, short_copy, elsewhere}) EXPECT_TRUE(uploads_->InFlight(l.id));
}

// What the sweep must leave alone: a task that is active, a failed row whose file has an uploaded
// row beside it (doubled by an older version), and a record that names no Baidu item.
TEST_F(UploadSweepTest, LeavesActiveTasksArrivedFilesAndNonItemsAlone) {
  SignIn();
  // A waiting task is normally swept, so here the registry entry alone has to hold the sweep back.
  TaskStorage active = TaskIn(kTaskWaiting, "/src");
  registry_.SetRunningTask(active);  // queued again meanwhile
  auto queued = Log(active, "q", kLogUploadFailed, "fid:Q1, x", false);
  TaskStorage failed = TaskIn(kTaskFailed, "/src");
  auto arrived = Log(failed, "arrived", kLogUploadFailed, "fid:OLD, x", false);
  TansferLogStorage uploaded_row = arrived;
  // A zero id makes the save insert a new row instead of updating the failed one; the ASSERT_NE
  // below confirms that there are two.
  uploaded_row.id = 0;
  uploaded_row.task_md5 = "the task's md5";  // a second row of the same file
  uploaded_row.status = kLogUploaded;
  ASSERT_TRUE(logs_.SaveTlog(uploaded_row));
  ASSERT_NE(uploaded_row.id, arrived.id);
  TansferLogStorage refused = Log(failed, "x", kLogDownloadFailed, "refused", false);
  // Each value serves as both name and path. The first refused record, /src/x, is a proper item
  // and stays in the store as the one that must still be swept.
  for (const char* not_item : {"/", "..", "a/b", ""}) {
    refused.id = 0;
    refused.file_name = refused.path = not_item;
    ASSERT_TRUE(logs_.SaveTlog(refused));
  }

  ASSERT_TRUE(sweep_->GetUpFiledLog());
  sweep_->Stop();
  EXPECT_EQ(uploads_->QueueLength(), 1u) << "only the refused item's own record";
  EXPECT_FALSE(uploads_->InFlight(queued.id));
  EXPECT_FALSE(uploads_->InFlight(arrived.id));
  std::lock_guard lock(mu_);
  // The reasons of queued and arrived both name a drive file, so a sweep that took either would
  // show up here.
  EXPECT_TRUE(deleted_.empty());
  EXPECT_EQ(redownloaded_, std::vector<std::string>{"/src/x"});
}

TEST_F(UploadSweepTest, RecordsInFlightAreNotPushedOrDeletedAgain) {
  SignIn();
  TaskStorage failed = TaskIn(kTaskFailed, "/src");
  auto oss = Log(failed, "oss", kLogUploadFailed, "fid:ABC, failed to create bucket, x", true);
  // Puts the record in flight before the sweep sees it. Its reason names ABC, which must survive
  // while the record is waiting.
  uploads_->PushLog(oss);
  ASSERT_TRUE(sweep_->GetUpFiledLog());
  EXPECT_EQ(uploads_->QueueLength(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(deleted_.empty());
}

TEST_F(UploadSweepTest, WithoutEitherSignInNothingIsTouched) {
  TaskStorage failed = TaskIn(kTaskFailed, "/src");
  // It failed, names a drive file and has no local copy, so a sweep that went ahead would show in
  // the queue and in both lists.
  auto l = Log(failed, "a", kLogUploadFailed, "fid:ABC, x", false);
  ASSERT_TRUE(sweep_->GetUpFiledLog());  // no Hovana sign-in
  SignIn();
  baidu_uid_ = [] { return uint64_t{0}; };
  ASSERT_TRUE(sweep_->GetUpFiledLog());  // no Baidu sign-in
  EXPECT_FALSE(uploads_->InFlight(l.id));
  sweep_->Stop();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(deleted_.empty());
  EXPECT_TRUE(redownloaded_.empty());
}

TEST_F(UploadSweepTest, SweepsStartingTogetherPassTheGuardOnce) {
  SignIn();
  constexpr int kSweeps = 8;
  // Repeated because a broken guard might let two threads through only under some timings.
  for (int round = 0; round < 20; ++round) {
    // The counters, the flag and the latch are declared before the threads, so they outlive them:
    // a jthread joins when it is destroyed, also when an ASSERT leaves the test early.
    std::atomic<int> passed{0}, returned{0};
    std::atomic<bool> release{false};
    // Holds the sweep inside the guard until release is set, while the other seven arrive. The uid
    // of 0 then ends it without touching any record.
    baidu_uid_ = [&] {
      ++passed;
      testing::WaitUntil([&] { return release.load(); });
      return uint64_t{0};
    };
    std::latch start(kSweeps);
    std::vector<std::jthread> sweeps;
    for (int i = 0; i < kSweeps; ++i) {
      sweeps.emplace_back([&] {
        start.arrive_and_wait();
        (void)sweep_->GetUpFiledLog();
        ++returned;
      });
    }
    // All but the one inside return at once.
    ASSERT_TRUE(testing::WaitUntil([&] { return returned.load() == kSweeps - 1 && passed.load() == 1; }));
    EXPECT_EQ(passed.load(), 1) << "round " << round;
    release = true;
    // Destroying the jthreads joins them, so baidu_uid_ is not replaced while a sweep may still be
    // calling it.
    sweeps.clear();
    // The guard is clear again once the sweep ended.
    baidu_uid_ = [&] {
      ++passed;
      return uint64_t{0};
    };
    ASSERT_TRUE(sweep_->GetUpFiledLog());
    // One pass from the eight together and one from the call just made; a guard left set would
    // keep this at 1.
    EXPECT_EQ(passed.load(), 2);
  }
}

}  // namespace
}  // namespace velmora::engine
