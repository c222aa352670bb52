// Which tasks are active: the running-task set (a task from its queueing until its runner ends)
// and the per-task in-flight sets (a transfer record from its push into the upload queue until
// its upload ends or is dropped). One instance, shared by the task worker and the upload worker.
//
// Thread-safe. The sets have a lock each and no call holds two, so IsActiveTask answers with a
// snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "store/file_log.h"
#include "store/task_storage.h"

namespace velmora::engine {

class TaskRegistry {
 public:
  // `file_log` may be null; it must outlive the registry.
  explicit TaskRegistry(FileLog* file_log = nullptr) : file_log_(file_log) {}

  // Stores the record under its id (replacing an earlier one).
  void SetRunningTask(const TaskStorage& task);
  void DeleteRunningTask(const TaskStorage& task);
  bool IsRunningTask(int64_t task_id) const;

  // Adds the record id to the task's set, creating the set when missing.
  void SetTaskLog(int64_t task_id, int64_t log_id);
  // Removes the record id; an emptied set stays.
  void DeleteTaskLog(int64_t task_id, int64_t log_id);
  // True when the task's set holds at least one record.
  bool CheckTaskRunning(int64_t task_id) const;

  // In the running-task set, or else with a record in flight.
  bool IsActiveTask(const TaskStorage& task) const;

  // A deleted task stays deleted: once MarkDeleted returns, no WhileLive of the task is running
  // and none will run its `save`, so nothing writes the task's rows again. `leftovers` are the
  // staged copies to remove once the task's download stage no longer writes (TakeLeftovers).
  void MarkDeleted(int64_t task_id, std::vector<std::filesystem::path> leftovers = {});
  bool IsDeleted(int64_t task_id) const;
  // The leftovers of a deleted task, once; empty afterwards.
  std::vector<std::filesystem::path> TakeLeftovers(int64_t task_id);
  // Runs `save` unless the task was deleted (then false). `save` must not call the registry.
  bool WhileLive(int64_t task_id, const std::function<void()>& save) const;

 private:
  FileLog* const file_log_;
  mutable std::mutex running_mu_;
  std::map<int64_t, TaskStorage> running_;  // guarded by running_mu_
  mutable std::mutex task_log_mu_;
  std::map<int64_t, std::set<int64_t>> task_logs_;  // guarded by task_log_mu_
  // Held shared by every save of WhileLive, so that a deletion waits for the saves in progress.
  mutable std::shared_mutex deleted_mu_;
  std::set<int64_t> deleted_;  // guarded by deleted_mu_
  std::map<int64_t, std::vector<std::filesystem::path>> leftovers_;  // guarded by deleted_mu_
};

}  // namespace velmora::engine
