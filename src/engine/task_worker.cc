#include "engine/task_worker.h"


#include "util/stop_wait.h"
#include "engine/local_copy.h"
#include "engine/task_states.h"
#include "util/group.h"
#include "util/log.h"

namespace velmora::engine {

TaskWorker::TaskWorker(Deps deps, Options options)
    : deps_(std::move(deps)), options_(options), queue_(options.queue_capacity) {}

TaskWorker::~TaskWorker() { Stop(); }

void TaskWorker::Run() {
  std::lock_guard lock(run_mu_);
  if (started_ || stop_.stop_requested()) return;
  started_ = true;
  dispatcher_ = std::jthread([this] { Dispatch(stop_.get_token()); });
  reporter_ = std::jthread([this] { Report(stop_.get_token()); });
}

void TaskWorker::Stop() {
  stop_.request_stop();
  queue_.Close();
  {
    std::lock_guard lock(running_mu_);
    if (running_task_ && deps_.stop_download) deps_.stop_download(*running_task_, "程序退出");
  }
  std::lock_guard lock(run_mu_);
  if (dispatcher_.joinable()) dispatcher_.join();
  if (reporter_.joinable()) reporter_.join();
}

void TaskWorker::PushTask(const TaskStorage& task) {
  TaskStorage copy = task;
  VLOG_INFO("PushTask: {} id: {}", queue_.Size(), copy.id);
  if (queue_.Closed() || deps_.registry.IsActiveTask(copy)) return;
  deps_.registry.SetRunningTask(copy);
  // Stored before the hand-over: once queued, the runner may start at once, and its "running"
  // must not be overwritten by this "waiting".
  TaskStorage waiting = copy;
  waiting.status = kTaskWaiting;
  waiting.message = kMsgWaiting;
  (void)UpdateTaskStatus(deps_.tasks, waiting);
  if (!queue_.Send(std::move(copy), stop_.get_token())) {
    // Stopped while waiting: the task never reached the queue.
    deps_.registry.DeleteRunningTask(task);
  }
}

void TaskWorker::StopTask(int64_t task_id, const std::string& reason) {
  if (deps_.stop_download) deps_.stop_download(task_id, reason);
}

void TaskWorker::Dispatch(std::stop_token stop) {
  Group limiter(1);
  std::jthread runner;  // at most one alive; joined before the next starts and at the end
  while (!stop.stop_requested()) {
    auto task = queue_.RecvFor(options_.poll, stop);
    if (!task) continue;
    VLOG_INFO("RunningTask, from chan: {}", task->id);
    if (!limiter.Add(stop)) {
      deps_.registry.DeleteRunningTask(*task);
      break;
    }
    if (runner.joinable()) runner.join();
    runner = std::jthread([this, &limiter, t = std::move(*task)]() mutable {
      RunTask(t);
      limiter.Done();
      deps_.registry.DeleteRunningTask(t);
      // A task deleted while it ran leaves its staged copies to the end of its downloads.
      for (const auto& copy : deps_.registry.TakeLeftovers(t.id)) RemoveCopy(copy);
    });
  }
  if (runner.joinable()) runner.join();
  // Tasks still queued at the stop never run; they leave the running set.
  while (auto left = queue_.TryRecv()) deps_.registry.DeleteRunningTask(*left);
}

void TaskWorker::RunTask(TaskStorage task) {  // its own copy
  VLOG_INFO("RunningTask start task: {}", task.id);
  // Deleted while it waited in the queue: it never runs.
  auto stored = deps_.tasks.GetTaskById(task.id);
  if (deps_.registry.IsDeleted(task.id) || (!stored && stored.error().NotFound())) {
    VLOG_INFO("RunningTask deleted task: {}", task.id);
    return;
  }
  if (auto cred = deps_.creds.GetActivedCred(); !cred) {
    VLOG_ERROR("没有登录用户");
  } else {
    task.status = kTaskRunning;
    task.message = kMsgStarting;
    task.reason = " ";  // an earlier run's reason no longer holds
    if (deps_.file_log) {
      deps_.file_log->Info("迁移任务开始", {{"id", task.id},
                                            {"hv_uid", task.hv_uid},
                                            {"scr_path", task.src_path},
                                            {"dst_file_id", task.dst_file_id},
                                            {"msg", task.message},
                                            {"save_to", task.save_to}});
    }
    (void)UpdateTaskStatus(deps_.tasks, task);
    const auto paths = DecodeSrcPath(task.src_path);
    {
      std::lock_guard lock(running_mu_);
      running_task_ = task.id;
    }
    if (!stop_.stop_requested() && deps_.download_stage) deps_.download_stage(task, paths, *cred);
    std::lock_guard lock(running_mu_);
    running_task_.reset();
  }
}

void TaskWorker::Report(std::stop_token stop) {
  while (PauseFor(stop, options_.report_every)) {
    VLOG_INFO("task timer ticker taskChan: {}", queue_.Size());
  }
}

}  // namespace velmora::engine
