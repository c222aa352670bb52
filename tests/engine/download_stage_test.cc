/*
 * Checks the download half of a migration without downloading anything: the tests take the
 * callbacks that a DownloadStage builds for a task and call them by hand, in the order a
 * downloader might. Each call is then judged by what it leaves in the stores, the upload queue and
 * the speed reports. The stage, the upload worker and the test body share the same stores and task
 * registry, so a record written through a callback can be read back or altered directly.
 * UploadWorker and SpeedWorker are created per test and stopped at its end.
 */
#include "engine/download_stage.h"

#include "baidu/config.h"
#include "baidu/forum.h"
#include "download/buffer_pool.h"
#include "net/cache.h"
#include "net/requester.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/task_states.h"
#include "engine_fixture.h"
#include "util/page_api.h"

namespace velmora::engine {
namespace {

// A running file's status as the downloader reports it each second.
class FixedStatus final : public download::DownloadStatuser {
 public:
  explicit FixedStatus(int64_t bps) : bps_(bps) {}
  int64_t TotalSize() const override { return 0; }
  int64_t Downloaded() const override { return 0; }
  // The only figure that carries information; the totals and times stay zero because the speed
  // report is all that is checked with this status.
  int64_t SpeedsPerSecond() const override { return bps_; }
  std::chrono::nanoseconds TimeElapsed() const override { return {}; }
  std::chrono::nanoseconds TimeLeft() const override { return {}; }

 private:
  int64_t bps_;
};

// Holds real stores on the fixture's database and a fully wired migrate command. The command only
// has to exist so that a stage can be built: no test here runs it.
class DownloadStageTest : public testing::EngineStoreTest {
 protected:
  DownloadStageTest()
      : tasks_(db()),
        logs_(db()),
        infos_(db()),
        requester_(caches_),
        forum_(requester_.DefaultClient(), settings_),
        config_(dir_.path() / "pcs_config.json", requester_, settings_, forum_),
        migrate_(download::MigrateDeps{.config = config_,
                                       .requester = requester_,
                                       .buffers = buffers_,
                                       .file_infos = infos_,
                                       .file_log = nullptr}) {}

  // Builds a listing entry from its path alone. FsID is 1000 plus the path's length in bytes, so
  // "/src/a.bin" gets 1010, and two paths of equal length share an id. A folder has an empty MD5.
  baidu::FileDirectory File(const std::string& path, int64_t size, bool dir = false) {
    baidu::FileDirectory f;
    f.FsID = 1000 + static_cast<int64_t>(path.size());
    f.Path = path;
    f.Filename = path.substr(path.rfind('/') + 1);
    f.MD5 = dir ? "" : "0123456789abcdef0123456789abcdef";
    f.Size = size;
    f.Isdir = dir;
    return f;
  }
  // Looks a record up by task, both user ids, name and path. The task's md5 is not part of the
  // lookup, so a record is still found after that field changes.
  std::optional<TansferLogStorage> LogOf(const TaskStorage& t, const baidu::FileDirectory& f) {
    return logs_.CheckExist(t.id, t.bd_uid, t.hv_uid, f.Filename, f.Path);
  }

  // Members are constructed in this order, and later ones take references to earlier ones:
  // requester_ needs caches_, forum_ needs requester_ and settings_, config_ needs all three, and
  // migrate_ comes last. Keep the order when adding a member.
  TaskStore tasks_;
  TansferLogStore logs_;
  BdFileInfoStore infos_;
  TaskRegistry registry_;
  Settings settings_;
  net::CacheOpMap caches_;
  net::Requester requester_;
  baidu::ForumClient forum_;
  baidu::PCSConfig config_;
  download::BufferPool buffers_;
  download::MigrateCommand migrate_;
};

TEST_F(DownloadStageTest, OptionsAreTheEnginesFixedOnes) {
  auto o = DownloadStage::Options("/save");
  EXPECT_EQ(o.Parallel, 5);
  EXPECT_EQ(o.Load, 5);
  EXPECT_EQ(o.MaxRetry, 3);
  EXPECT_FALSE(o.NoCheck);
  EXPECT_TRUE(o.FullPath);
  EXPECT_EQ(o.SaveTo, "/save");
  EXPECT_FALSE(o.IsOverwrite || o.IsTest || o.IsPrintStatus || o.ModifyMTime);
  EXPECT_EQ(DownloadStage::Options("").SaveTo, "");
}

TEST_F(DownloadStageTest, CallbacksKeepRecordsCountersAndTheUploadQueue) {
  SignIn();
  UploadWorker uploads(UploadWorker::Deps{.tasks = tasks_, .logs = logs_, .creds = *creds_, .registry = registry_});
  SpeedWorker::Options so;
  // A short tick keeps the wait for a speed report at the end of the test brief.
  so.tick = std::chrono::milliseconds(5);
  SpeedWorker speed(so);
  std::mutex mu;
  std::vector<std::string> reports;
  speed.Start([&](const std::string& s) {
    std::lock_guard lock(mu);
    reports.push_back(s);
  });
  DownloadStage stage(DownloadStage::Deps{.command = migrate_,
                                          .tasks = tasks_,
                                          .logs = logs_,
                                          .file_infos = infos_,
                                          .uploads = uploads,
                                          .registry = registry_,
                                          .speed = &speed});
  TaskStorage task = NewTask({"/src"});
  // Set before the callbacks are made, since every record they write is expected to carry this
  // folder.
  task.save_to = "/stage";
  ASSERT_TRUE(tasks_.SaveTask(task));
  auto cb = stage.Callbacks(task, "dst");

  // checkDl: a new file is downloaded and its metadata cached for the task.
  const auto fresh = File("/src/新 文件[1].txt", 10);
  EXPECT_TRUE(cb.checkDl(fresh));
  std::vector<std::string> cached;
  ASSERT_TRUE(infos_.ListFileInfo(task.id, "0", 200, [&](std::string_view info) {
    cached.emplace_back(info);
    return true;
  }));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(baidu::ParseFileDirectoryJson(cached[0])->Path, fresh.Path);

  // handleSuccess of a folder changes nothing.
  download::DownloadStatistic stat;
  // Differs on purpose from the number of files handled below, so that the stored total can only
  // have come from the statistic.
  stat.SetTotalCount(4);
  cb.handleSuccess(File("/src/dir", 0, true), stat, {});
  EXPECT_FALSE(LogOf(task, File("/src/dir", 0, true)));
  EXPECT_EQ(uploads.QueueLength(), 0u);

  // handleSuccess of a file: a status 1 record, the counters, and the upload queue.
  cb.handleSuccess(fresh, stat, {});
  auto rec = LogOf(task, fresh);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, kLogDownloaded);
  EXPECT_EQ(rec->reason, " ");
  EXPECT_EQ(rec->save_to, "/stage");
  EXPECT_EQ(rec->task_md5, task.task_md5);
  EXPECT_EQ(rec->dst_file_id, "dst");
  EXPECT_EQ(rec->fmd5, fresh.MD5);
  EXPECT_EQ(rec->file_size, 10);
  EXPECT_EQ(rec->src_path, task.src_path);
  EXPECT_FALSE(rec->is_dir);
  EXPECT_TRUE(uploads.InFlight(rec->id));
  auto stored = *tasks_.GetTaskById(task.id);
  // The total of 4 is taken from the statistic, while the success count of 1 comes from the single
  // file; the folder before it added nothing.
  EXPECT_EQ(stored.total_file_count, 4);
  EXPECT_EQ(stored.download_suc_file_count, 1);

  // checkDl of a known file: again unless it is uploaded.
  EXPECT_TRUE(cb.checkDl(fresh));
  rec->status = kLogUploadFailed;
  ASSERT_TRUE(logs_.SaveTlog(*rec));
  EXPECT_TRUE(cb.checkDl(fresh));
  rec->status = kLogUploaded;
  ASSERT_TRUE(logs_.SaveTlog(*rec));
  EXPECT_FALSE(cb.checkDl(fresh));

  // handleFailed: a status 3 record with the entry's own folder flag; nothing counted or queued.
  const auto broken = File("/src/broken", 5);
  // Unlike a successful folder, which leaves no record, a failed one must leave its own.
  const auto broken_dir = File("/src/broken dir", 0, true);
  cb.handleFailed(broken, stat, {});
  cb.handleFailed(broken_dir, stat, {});
  for (const auto& f : {broken, broken_dir}) {
    auto r = LogOf(task, f);
    ASSERT_TRUE(r) << f.Path;
    EXPECT_EQ(r->status, kLogDownloadFailed);
    EXPECT_EQ(r->reason, "bd download failed");
    EXPECT_EQ(r->save_to, "/stage") << "every record names where the task keeps its copies";
    EXPECT_EQ(r->task_md5, task.task_md5);
    EXPECT_EQ(r->is_dir, f.Isdir);
    EXPECT_FALSE(uploads.InFlight(r->id));
  }
  EXPECT_EQ(tasks_.GetTaskById(task.id)->download_suc_file_count, 1);

  // updateTask saves the whole record.
  TaskStorage counting = task;
  counting.message = "正在统计文件数量...";
  counting.total_file_count = 0;
  cb.updateTask(counting);
  EXPECT_EQ(tasks_.GetTaskById(task.id)->message, "正在统计文件数量...");
  EXPECT_EQ(tasks_.GetTaskById(task.id)->total_file_count, 0);

  // The status callback feeds the download speed.
  cb.onDownloadStatusEvent(FixedStatus(1048576));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return std::find(reports.begin(), reports.end(), SpeedEventScript("0B", "1.00MB")) != reports.end();
  }));
  // The report callback refers to mu and reports, which are declared after speed and so destroyed
  // before it; the worker is stopped while both still exist.
  speed.Stop();
  uploads.Stop();
}

// The upload writes the task's md5 into a record; the download's own saves must find that same
// row again, so that a re-run after a failed upload never leaves a second record of the file.
TEST_F(DownloadStageTest, ARerunUpdatesTheFilesOneRecord) {
  UploadWorker uploads(UploadWorker::Deps{.tasks = tasks_, .logs = logs_, .creds = *creds_, .registry = registry_});
  // No speed worker is given, and this test never sends a status event.
  DownloadStage stage(DownloadStage::Deps{
      .command = migrate_, .tasks = tasks_, .logs = logs_, .file_infos = infos_, .uploads = uploads, .registry = registry_});
  TaskStorage task = NewTask({"/src"});
  auto cb = stage.Callbacks(task, "dst");
  download::DownloadStatistic stat;
  stat.SetTotalCount(1);
  const auto f = File("/src/a.bin", 10);
  cb.handleSuccess(f, stat, {});
  auto rec = LogOf(task, f);
  ASSERT_TRUE(rec);
  rec->task_md5 = task.task_md5;  // as the upload stores it
  rec->status = kLogUploadFailed;
  rec->reason = "fid:X, boom";
  ASSERT_TRUE(logs_.SaveTlog(*rec));
  // The same file fails and then succeeds, taking its one row from upload failed through download
  // failed to downloaded.
  cb.handleFailed(f, stat, {});
  cb.handleSuccess(f, stat, {});
  // A limit of 10 leaves room for a duplicate row to show up, which a limit of 1 would hide.
  auto all = logs_.ListTLog(task.bd_uid, task.hv_uid, task.id, {}, 0, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->list.size(), 1u);
  EXPECT_EQ(all->list[0].status, kLogDownloaded);
  uploads.Stop();
}

// Once a task is deleted its download stage writes nothing: no record, no counter, no task row.
TEST_F(DownloadStageTest, ADeletedTaskIsNeverWrittenAgain) {
  UploadWorker uploads(UploadWorker::Deps{.tasks = tasks_, .logs = logs_, .creds = *creds_, .registry = registry_});
  DownloadStage stage(DownloadStage::Deps{
      .command = migrate_, .tasks = tasks_, .logs = logs_, .file_infos = infos_, .uploads = uploads, .registry = registry_});
  TaskStorage task = NewTask({"/src"});
  // Made while the task still exists, like the callbacks of a download already running when its
  // task is deleted.
  auto cb = stage.Callbacks(task, "dst");
  // The stage holds this same registry, so the mark is in place before the row goes and before a
  // late callback arrives.
  registry_.MarkDeleted(task.id);
  ASSERT_TRUE(tasks_.DeleteTask(task.id));
  download::DownloadStatistic stat;
  stat.SetTotalCount(2);
  cb.handleSuccess(File("/src/a", 1), stat, {});
  cb.handleFailed(File("/src/b", 1), stat, {});
  TaskStorage counting = task;
  counting.message = "正在统计文件数量...";
  // Saving the whole record here must not bring the deleted row back.
  cb.updateTask(counting);
  EXPECT_FALSE(tasks_.GetTaskById(task.id));
  auto all = logs_.ListTLog(task.bd_uid, task.hv_uid, task.id, {}, 0, 10);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->list.empty());
  EXPECT_EQ(uploads.QueueLength(), 0u);
  uploads.Stop();
}

}  // namespace
}  // namespace velmora::engine
