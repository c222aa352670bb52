// The failed-upload sweep: for the waiting and failed tasks of the signed-in pair of accounts it
// downloads again, into each task's own save folder, every failed file whose staged copy is not
// complete (missing, still holding its state file, or of another size), deletes the drive file a
// failed upload left behind (named in its reason as "fid:<id>,"), and puts every failed record
// that is not in flight back into the upload queue. Tasks that are active (queued, downloading
// or uploading) are left to their own run, and a failed row whose file already has an uploaded
// row in its task is left alone. Only one sweep runs at a time.
//
// Thread-safe: GetUpFiledLog may be called from several threads; all but one return at once.
// A re-download runs on a thread of the sweep's own, joined by Stop (or the destructor), which
// also ends a wait in the upload queue through the upload worker's own stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/task_registry.h"
#include "engine/upload_worker.h"
#include "store/credential_storage.h"
#include "store/file_log.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"

namespace velmora::engine {

class UploadSweep {
 public:
  struct Deps {
    TaskStore& tasks;
    TansferLogStore& logs;
    CredentialStorage& creds;
    UploadWorker& uploads;
    TaskRegistry& registry;  // active tasks are left alone
    // The active Baidu user's id; 0 when nobody is signed in.
    std::function<uint64_t()> baidu_uid;
    // The staged copy of a Baidu path for a task's save folder (PCSConfig::LocalCopyPath).
    std::function<std::filesystem::path(const std::string& save_to, const std::string& baidu_path)> local_copy;
    // Downloads the paths into a task's save folder (empty: the default one); runs to its end (on
    // a thread of the sweep's own).
    std::function<void(const std::vector<std::string>& paths, const std::string& save_to)> redownload;
    // Deletes a drive file; its outcome is not examined.
    std::function<void(const std::string& file_id, const Credentials& cred)> delete_drive_file;
    FileLog* file_log = nullptr;  // may be null
  };

  explicit UploadSweep(Deps deps) : deps_(std::move(deps)) {}
  ~UploadSweep() { Stop(); }
  UploadSweep(const UploadSweep&) = delete;
  UploadSweep& operator=(const UploadSweep&) = delete;

  // One sweep; at once without error when another is running. The error is that of a record
  // page that could not be read.
  std::expected<void, Error> GetUpFiledLog();
  // Joins the re-downloads; later sweeps start none.
  void Stop();

 private:
  struct Selection {
    std::vector<int64_t> task_ids;
    std::map<int64_t, std::string> save_to;  // each task's save folder
    std::string bd_uid, hv_uid;
  };
  // Every page of the selection's failed records that is still the sweep's to retry, in order;
  // the error of a page that fails.
  std::expected<void, Error> EachFailed(const Selection& sel, const std::function<void(const TansferLogStorage&)>& fn);
  void StartRedownload(std::vector<std::string> paths, std::string save_to);

  Deps deps_;
  std::atomic<bool> running_{false};  // the guard: set by the one sweep that passes it
  std::mutex mu_;
  bool stopped_ = false;                   // guarded by mu_
  std::list<std::jthread> redownloads_;    // guarded by mu_
  // (save folder, Baidu path) of every re-download still running: a later sweep must not start a
  // second download writing the same file.
  std::set<std::pair<std::string, std::string>> redownloading_;  // guarded by mu_
};

}  // namespace velmora::engine
