// Which tasks are active: the running-task set (a task from its queueing until its runner ends)
// and the per-task in-flight sets (a transfer record from its push into the upload queue until
// its upload ends or is dropped). One instance, shared by the task worker and the upload worker.
//
// Thread-safe. The two sets have a lock each and no call holds both, so IsActiveTask answers
// with a snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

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

 private:
  FileLog* const file_log_;
  mutable std::mutex running_mu_;
  std::map<int64_t, TaskStorage> running_;  // guarded by running_mu_
  mutable std::mutex task_log_mu_;
  std::map<int64_t, std::set<int64_t>> task_logs_;  // guarded by task_log_mu_
};

}  // namespace velmora::engine
