// The task scheduler: a bounded queue of tasks and one worker that runs their download stages one
// at a time, in arrival order. Uploads of a task go on in the upload worker while the next task's
// download stage runs.
//
// Thread-safe: PushTask, StopTask, IsActiveTask and QueueLength may be called from any thread.
// Run starts two background threads (the dispatcher and the hourly report); the dispatcher starts
// one runner thread per task, at most one alive at a time. Stop (or the destructor) ends and
// joins all of them; a runner in its download stage is asked to stop through the stop hook and
// joined when the stage returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/task_registry.h"
#include "store/credential_storage.h"
#include "store/file_log.h"
#include "store/task_storage.h"
#include "util/channel.h"

namespace velmora::engine {

// Runs one task's download stage; returns when every file of the task has been through the
// download command (its uploads may still run).
using DownloadStageFn =
    std::function<void(const TaskStorage& task, const std::vector<std::string>& paths, const Credentials& cred)>;
// Asks the running download of a task (if any) to stop: its queue ends, running files finish.
// `reason` is what the task's verdict says about it.
using StopDownloadFn = std::function<void(int64_t task_id, const std::string& reason)>;

class TaskWorker {
 public:
  struct Options {
    std::size_t queue_capacity = 50;
    std::chrono::milliseconds poll{1000};                // the idle dispatcher's pause
    std::chrono::milliseconds report_every{3600 * 1000};  // the queue-length report
  };
  struct Deps {
    TaskStore& tasks;
    CredentialStorage& creds;
    TaskRegistry& registry;
    DownloadStageFn download_stage = {};
    StopDownloadFn stop_download = {};  // may be empty
    FileLog* file_log = nullptr;   // may be null
  };

  // Every reference must outlive the worker. Nothing runs before Run.
  TaskWorker(Deps deps, Options options);
  explicit TaskWorker(Deps deps) : TaskWorker(std::move(deps), Options()) {}
  ~TaskWorker();
  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Starts the dispatcher and the hourly report; returns at once. A second call does nothing.
  void Run();
  // Ends the queue (a waiting PushTask returns), stops and joins every thread of the worker.
  void Stop();

  // Queues a copy of the task unless it is active (then nothing changes). Marks it running,
  // stores status 4 with "任务等待中...", then waits while the queue is full. Returns without
  // queueing once the worker is stopped.
  void PushTask(const TaskStorage& task);
  // Stops the task's running download, if any (task deletion).
  void StopTask(int64_t task_id, const std::string& reason);
  bool IsActiveTask(const TaskStorage& task) const { return deps_.registry.IsActiveTask(task); }
  std::size_t QueueLength() const { return queue_.Size(); }

 private:
  void Dispatch(std::stop_token stop);
  void Report(std::stop_token stop);
  void RunTask(TaskStorage task);  // one runner; the caller returns the token and the running entry

  Deps deps_;
  const Options options_;
  Channel<TaskStorage> queue_;
  std::stop_source stop_;
  std::mutex run_mu_;
  bool started_ = false;      // guarded by run_mu_
  std::jthread dispatcher_;   // guarded by run_mu_ until Stop
  std::jthread reporter_;     // guarded by run_mu_ until Stop
  std::mutex running_mu_;
  std::optional<int64_t> running_task_;  // guarded by running_mu_: the task in its download stage
};

}  // namespace velmora::engine
