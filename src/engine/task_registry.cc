/*
 * Keeps the shared in-memory state that tells whether a task is active or deleted. Workers enter
 * and remove running tasks and in-flight records, and queries combine the two. Deletion is
 * separate: a mark blocks later saves, and the leftover paths wait until one caller takes them.
 */
#include "engine/task_registry.h"

#include "util/log.h"

namespace velmora::engine {

void TaskRegistry::SetRunningTask(const TaskStorage& task) {
  VLOG_INFO("RunningTask, save---: {}", task.id);
  std::lock_guard lock(running_mu_);
  running_[task.id] = task;
}

void TaskRegistry::DeleteRunningTask(const TaskStorage& task) {
  if (file_log_) file_log_->Info("task任务完成", {{"task_id", task.id}});
  VLOG_INFO("RunningTask,  delete---: {}", task.id);
  std::lock_guard lock(running_mu_);
  running_.erase(task.id);
}

bool TaskRegistry::IsRunningTask(int64_t task_id) const {
  std::lock_guard lock(running_mu_);
  return running_.contains(task_id);
}

void TaskRegistry::SetTaskLog(int64_t task_id, int64_t log_id) {
  std::lock_guard lock(task_log_mu_);
  task_logs_[task_id].insert(log_id);
}

void TaskRegistry::DeleteTaskLog(int64_t task_id, int64_t log_id) {
  std::lock_guard lock(task_log_mu_);
  if (auto it = task_logs_.find(task_id); it != task_logs_.end()) it->second.erase(log_id);
}

bool TaskRegistry::CheckTaskRunning(int64_t task_id) const {
  std::lock_guard lock(task_log_mu_);
  auto it = task_logs_.find(task_id);
  return it != task_logs_.end() && !it->second.empty();
}

bool TaskRegistry::IsActiveTask(const TaskStorage& task) const {
  if (IsRunningTask(task.id)) return true;
  return CheckTaskRunning(task.id);
}

// The exclusive lock waits for saves in progress in WhileLive and holds back new ones. Marking a
// task twice appends to its leftovers.
void TaskRegistry::MarkDeleted(int64_t task_id, std::vector<std::filesystem::path> leftovers) {
  std::unique_lock lock(deleted_mu_);
  deleted_.insert(task_id);
  auto& kept = leftovers_[task_id];
  kept.insert(kept.end(), leftovers.begin(), leftovers.end());
}

// Taking and erasing happen under one lock, so when the deleting call and the ending runner both
// ask, one gets the paths and the other an empty list.
std::vector<std::filesystem::path> TaskRegistry::TakeLeftovers(int64_t task_id) {
  std::unique_lock lock(deleted_mu_);
  auto it = leftovers_.find(task_id);
  if (it == leftovers_.end()) return {};
  auto taken = std::move(it->second);
  leftovers_.erase(it);
  return taken;
}

bool TaskRegistry::IsDeleted(int64_t task_id) const {
  std::shared_lock lock(deleted_mu_);
  return deleted_.contains(task_id);
}

bool TaskRegistry::WhileLive(int64_t task_id, const std::function<void()>& save) const {
  std::shared_lock lock(deleted_mu_);
  if (deleted_.contains(task_id)) return false;
  // Runs with the shared lock held; released earlier, a deletion could slip in between the check
  // and the write.
  save();
  return true;
}

}  // namespace velmora::engine
