// The upload worker: a bounded queue of downloaded files' transfer records, up to five uploads
// into the Hovana drive at a time, and a monitor that counts each task's upload starts and ends
// and judges the task finished or failed. It also keeps the in-flight records (a task with one
// counts as active), counts repeated upload errors, keeps the Hovana sign-in in use and starts
// the failed-upload sweep (after a delay, then on its tick).
//
// The queue of 20 is what keeps the staging folder small: a download stage whose pushes outrun
// the uploads waits in PushLog.
//
// Thread-safe: PushLog, InFlight, QueueLength and CheckErr may be called from any thread. Run
// starts the dispatcher, the monitor and the delayed first sweep; the dispatcher starts one
// thread per upload (at most five alive), the monitor one per sweep. Stop (or the destructor)
// ends the queue, stops and joins every one of them; an upload in progress is joined when its
// upload operation returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/drive_upload.h"
#include "engine/error.h"
#include "engine/proof.h"
#include "engine/task_registry.h"
#include "engine/task_worker.h"
#include "hovana/drive_records.h"
#include "store/credential_storage.h"
#include "store/file_log.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "util/channel.h"

namespace velmora::engine {

// Puts one downloaded file into the drive: the task's source paths, the file's Baidu path and
// MD5, the destination folder id, the sign-in (its own copy per call), the task's MD5 and the
// staged copy with what the record knows of it; the drive's file record.
using UploadFn = std::function<std::expected<hovana::FileInfo, Error>(
    const std::vector<std::string>& src_paths, const std::string& baidu_path, const std::string& fmd5,
    const std::string& dst_file_id, Credentials& cred, const std::string& task_md5, const UploadSource& source)>;

class UploadWorker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t queue_capacity = 20;
    int uploads = 5;                                    // uploads at once
    std::size_t markers = 5;                            // unread start/end markers
    std::chrono::milliseconds poll{1000};               // the idle dispatcher's and monitor's pause
    std::chrono::milliseconds decide_after{2000};       // quiet time before a task is judged
    std::chrono::milliseconds tick{300 * 1000};         // sweep and keep-alive
    std::chrono::milliseconds first_sweep{20 * 1000};   // the delayed first sweep
    std::chrono::milliseconds error_window{5 * 60 * 1000};
    int error_limit = 300;                              // repeats within the window that stop a download
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // CheckErr's clock
  };
  struct Deps {
    TaskStore& tasks;
    TansferLogStore& logs;
    CredentialStorage& creds;
    TaskRegistry& registry;
    UploadFn upload = {};
    // The staged copy of a Baidu path for a task's save folder (PCSConfig::LocalCopyPath).
    std::function<std::filesystem::path(const std::string& save_to, const std::string& baidu_path)> local_copy = {};
    std::function<void()> keep_alive = {};  // a small drive listing; may be empty
    StopDownloadFn stop_download = {};  // may be empty
    FileLog* file_log = nullptr;               // may be null
    // Keeps each upload's proof of arrival and compares a task's files with the drive before
    // the task may finish; may be null (no proof kept, nothing compared).
    ProofKeeper* proofs = nullptr;
  };
  using SweepFn = std::function<void()>;

  // Every reference must outlive the worker. Nothing runs before Run.
  UploadWorker(Deps deps, Options options);
  explicit UploadWorker(Deps deps) : UploadWorker(std::move(deps), Options()) {}
  ~UploadWorker();
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  // The failed-upload sweep the worker starts; set before Run.
  void SetSweep(SweepFn sweep) { sweep_ = std::move(sweep); }
  // Starts the dispatcher, the monitor and the delayed first sweep. A second call does nothing.
  void Run();
  void Stop();

  // Queues a copy of the record unless it is in flight already; waits while the queue is full.
  // Returns without queueing once the worker is stopped.
  void PushLog(const TansferLogStorage& log);
  // A task's download stage has ended; a non-empty `failure` is why the task cannot finish. From
  // then on the monitor judges the task as soon as nothing of it is downloading, queued or
  // uploading, whether or not an upload ever started.
  void StageEnded(int64_t task_id, std::string failure);
  bool InFlight(int64_t log_id) const;
  std::size_t QueueLength() const { return queue_.Size(); }

  // Counts the error by its text; the same text more than error_limit times in a window longer
  // than error_window stops the task's download. Nothing for a success (null).
  void CheckErr(int64_t task_id, const Error* err);

 private:
  struct Marker {
    int64_t task_id = 0;
    std::string message;  // "1" started, "2" succeeded, "-1" failed, "0" the download stage ended
    std::string failure;  // "0": why the task cannot finish, if anything
  };
  struct TaskCount {
    Marker Task;
    int StCount = 0;
    int EndCount = 0;
    Clock::time_point Timeout;
    bool StageEnded = false;
    std::string StageFailure;
  };
  struct ErrCount {
    int Count = 0;
    Clock::time_point Start;
  };
  struct Runner {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Dispatch(std::stop_token stop);
  void Monitor(std::stop_token stop);
  void Upload(TansferLogStorage log, const TaskStorage& task, std::stop_token stop);
  // The attempt's view of the record's staged copy and of the drive files it made earlier.
  UploadSource SourceOf(TansferLogStorage& log) const;
  // Stores the record unless its task was deleted meanwhile (false then).
  bool SaveLive(TansferLogStorage& log);
  void Forget(const TansferLogStorage& log);
  void Count(std::map<int64_t, TaskCount>& last, const Marker& m);
  void Decide(std::map<int64_t, TaskCount>& last);
  // The verdict on a task whose uploads have all ended; false when it must wait.
  bool Judge(const TaskCount& count, TaskStorage& task);
  // Compares the task's uploaded files with the drive: how many differ (their records are failed
  // with what differs), or nothing when the drive could not be compared now.
  std::optional<int64_t> CompareWithDrive(const TaskStorage& task);
  void StartSweep(std::list<Runner>& sweeps);
  static void Reap(std::list<Runner>& runners);

  Deps deps_;
  const Options options_;
  SweepFn sweep_;
  Channel<TansferLogStorage> queue_;
  Channel<Marker> markers_;
  std::stop_source stop_;

  mutable std::mutex running_mu_;
  std::map<int64_t, TansferLogStorage> running_log_;  // guarded by running_mu_
  std::mutex err_mu_;
  std::map<std::string, ErrCount> err_map_;  // guarded by err_mu_

  std::mutex run_mu_;
  bool started_ = false;   // guarded by run_mu_
  std::jthread dispatcher_, monitor_, first_sweep_;  // guarded by run_mu_ until Stop
};

}  // namespace velmora::engine
