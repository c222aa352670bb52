/*
 * Runs one migration task's downloads and turns the download command's events into stored state.
 * BdDownload builds the options and callbacks, blocks in the command, then passes the outcome's
 * reason to the upload worker. While the command runs, its callbacks decide which files to fetch,
 * write a transfer record per file, and queue each downloaded file for upload. Writes to tasks and
 * transfer records go through the registry's WhileLive, so a task deleted in mid-run gets none.
 */
#include "engine/download_stage.h"

#include "engine/task_states.h"
#include "util/log.h"

namespace velmora::engine {

download::DownloadOptions DownloadStage::Options(const std::string& save_to) {
  download::DownloadOptions o;
  o.Parallel = 5;
  o.Load = 5;
  o.MaxRetry = 3;
  o.NoCheck = false;
  o.AlwaysCheck = true;
  o.FullPath = true;
  o.SaveTo = save_to;
  return o;
}

void DownloadStage::BdDownload(const std::vector<std::string>& paths, const std::string& save_to,
                               const TaskStorage& task, const std::string& dst_file_id, const Credentials&) {
  // Blocks until the command has finished. There is no early return between the two calls, so
  // StageEnded gets the reason however the run went.
  auto outcome = deps_.command.RunDownloadForHv(task, paths, Options(save_to), Callbacks(task, dst_file_id));
  deps_.uploads.StageEnded(task.id, outcome.reason);
}

download::MigrateCallbacks DownloadStage::Callbacks(const TaskStorage& task, const std::string& dst_file_id) {
  // The record of a file for this task; the rest is the outcome's.
  auto record = [task, dst_file_id](const baidu::FileDirectory& file) {
    // The lambda holds its own copies of the task and the target id, and the callbacks below copy
    // the lambda in turn. They can therefore run after Callbacks has returned, as long as the
    // stage itself still exists.
    TansferLogStorage l = RecordOf(task, dst_file_id);
    l.fmd5 = file.MD5;
    l.file_size = file.Size;
    l.file_name = file.Filename;
    l.path = file.Path;
    return l;
  };

  download::MigrateCallbacks cb;
  cb.checkDl = [this, task](const baidu::FileDirectory& file) {
    // True means "download it". If the lookup says the file was already uploaded, the answer is
    // false and the file is skipped; if it says not uploaded, the answer is true at once. With no
    // value from the lookup, the metadata is stored first and the file is downloaded.
    if (auto uploaded = deps_.logs.FileUploaded(task.id, task.bd_uid, task.hv_uid, file.Filename, file.Path))
      return !*uploaded;
    (void)deps_.file_infos.SaveFileInfo(task.id, file.FsID, file.MD5, baidu::FileDirectoryJson(file));
    return true;
  };
  cb.updateTask = [this](TaskStorage& t) {
    // Works on a copy, so the command's own task object keeps the status it set.
    TaskStorage stored = t;
    // "Nothing left to download" is no proof that everything arrived: a failed record (a share
    // item that could not be migrated) leaves the finish to the verdict.
    if (stored.status == kTaskFinished) {
      // A count that can't be read is treated like a failure: the task is held at running, not
      // marked finished. With one failed record among ten files, for instance, the finished status
      // is stored as running with kMsgCounted.
      auto files = deps_.logs.CountFiles(stored.id);
      if (!files || files->failed > 0) {
        stored.status = kTaskRunning;
        stored.message = kMsgCounted;
      }
    }
    // Never an insert: a task deleted meanwhile must not come back.
    deps_.registry.WhileLive(stored.id, [&] { (void)deps_.tasks.OverwriteTask(stored); });
  };
  cb.handleSuccess = [this, task, record](const baidu::FileDirectory& file, download::DownloadStatistic& stat,
                                          const download::TaskUnitRunResult&) {
    if (file.Isdir) return;
    TansferLogStorage l = record(file);
    l.is_dir = false;
    l.status = kLogDownloaded;
    l.reason = " ";
    TaskStorage counted = task;
    counted.total_file_count = stat.TotalCount();
    // The record and the counter are written under one liveness check, so a deleted task gets
    // neither. The result also decides whether the file goes on to upload.
    const bool live = deps_.registry.WhileLive(task.id, [&] {
      (void)deps_.logs.SaveTlog(l);
      (void)deps_.tasks.UpdateTaskAddDlCount(counted);
    });
    if (!live) return;
    if (deps_.file_log) {
      deps_.file_log->Info("从百度网盘下载到下载文件到本地成功", {{"hv_uid", l.hv_uid},
                                                                    {"task_id", l.task_id},
                                                                    {"is_dir", l.is_dir},
                                                                    {"src_path", l.src_path},
                                                                    {"dst_file_id", l.dst_file_id},
                                                                    {"file_size", l.file_size},
                                                                    {"file_name", l.file_name},
                                                                    {"local_path", l.path},
                                                                    {"save_to", l.save_to}});
    }
    // Comes after SaveTlog, so the downloaded record has been written before the upload worker is
    // handed the file.
    deps_.uploads.PushLog(l);
  };
  cb.handleFailed = [this, task, record](const baidu::FileDirectory& file, download::DownloadStatistic&,
                                   const download::TaskUnitRunResult&) {
    // Held across building and saving the record, since several download threads can fail at the
    // same time.
    std::lock_guard lock(failed_mu_);
    TansferLogStorage l = record(file);
    // Unlike the success path, which leaves directories out, a failure is recorded for a directory
    // too.
    l.is_dir = file.Isdir;
    l.status = kLogDownloadFailed;
    l.reason = "bd download failed";
    deps_.registry.WhileLive(task.id, [&] { (void)deps_.logs.SaveTlog(l); });
  };
  cb.onDownloadStatusEvent = [this](const download::DownloadStatuser& status) {
    if (deps_.speed) deps_.speed->UpdateSpeed(Speed{0, static_cast<double>(status.SpeedsPerSecond())});
  };
  return cb;
}

}  // namespace velmora::engine
