// The download stage of one migration task: one run of the migration download command with the
// engine's options and callbacks. The callbacks keep the per-file transfer records, cache each
// counted file's Baidu metadata, keep the task's counters, hand every downloaded file to the
// upload worker and feed the download speed to the speed worker.
//
// Thread-safe: BdDownload runs on the calling thread (the task runner) until the command ends;
// the command calls the callbacks from its listing and download threads, several at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "download/migrate.h"
#include "engine/speed_worker.h"
#include "engine/task_registry.h"
#include "engine/upload_worker.h"
#include "store/bd_file_info_storage.h"
#include "store/credentials.h"
#include "store/file_log.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"

namespace velmora::engine {

class DownloadStage {
 public:
  // Every reference must outlive the stage.
  struct Deps {
    download::MigrateCommand& command;
    TaskStore& tasks;
    TansferLogStore& logs;
    BdFileInfoStore& file_infos;
    UploadWorker& uploads;
    TaskRegistry& registry;        // deleted tasks get no more writes
    SpeedWorker* speed = nullptr;  // may be null: samples dropped
    FileLog* file_log = nullptr;   // may be null
  };

  explicit DownloadStage(Deps deps) : deps_(deps) {}

  // The command's options for a task and for the sweep's re-downloads: 5 connections, 5 files,
  // 3 retries, every checkable MD5 checked whatever no_check says, whole Baidu paths under
  // `save_to` (empty: the Baidu user's save folder).
  static download::DownloadOptions Options(const std::string& save_to);

  // Runs the command for the task and returns when it has finished with every file; then hands
  // the task to the upload worker's verdict with the stage's outcome.
  void BdDownload(const std::vector<std::string>& paths, const std::string& save_to, const TaskStorage& task,
                  const std::string& dst_file_id, const Credentials& cred);

  // The callbacks BdDownload hands to the command, for the task given.
  download::MigrateCallbacks Callbacks(const TaskStorage& task, const std::string& dst_file_id);

 private:
  Deps deps_;
  std::mutex failed_mu_;  // serialises the failure records
};

}  // namespace velmora::engine
