// Runs a queue of task units a few at a time, retrying those that ask for it and keeping those
// that failed for good.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/error.h"
#include "download/file_hashes.h"

namespace velmora::download {

// A unit's identity and retry counters. Thread-safe (the counters are atomic).
class TaskInfo {
 public:
  TaskInfo(std::string id, int max_retry) : id_(std::move(id)), max_retry_(max_retry) {}
  const std::string& Id() const { return id_; }
  int MaxRetry() const { return max_retry_.load(); }
  void SetMaxRetry(int n) { max_retry_.store(n); }
  int Retry() const { return retry_.load(); }
  void AddRetry() { retry_.fetch_add(1); }
  bool IsExceedRetry() const { return Retry() >= MaxRetry(); }

 private:
  const std::string id_;
  std::atomic<int> max_retry_;
  std::atomic<int> retry_{0};
};

struct TaskUnitRunResult {
  bool Succeed = false;
  bool NeedRetry = false;
  bool NeedNextdindex = false;  // retry with the next download link
  std::optional<Error> Err;
  int ResultCode = 0;
  std::string ResultMessage;
  std::any Extra;  // the text "skip" keeps a failed unit out of the failed list
  // A download unit's success: the hashes of the file as it lies on disk (none for a folder, an
  // empty file or a test download).
  std::optional<FileHashes> Hashes;
};

// What the executor runs. The hooks are called on the thread that ran the unit.
class TaskUnit {
 public:
  virtual ~TaskUnit() = default;
  virtual void OnComplete(const TaskUnitRunResult* last) = 0;
  virtual void OnFailed(const TaskUnitRunResult* last) = 0;
  virtual void OnRetry(const TaskUnitRunResult* last) = 0;
  virtual void OnSuccess(const TaskUnitRunResult* last) = 0;
  virtual std::chrono::nanoseconds RetryWait() = 0;
  // No result (nullopt) means the unit ended without saying how.
  virtual std::optional<TaskUnitRunResult> Run() = 0;
  virtual void SetTaskInfo(std::shared_ptr<TaskInfo> info) = 0;
};

struct TaskInfoItem {
  std::shared_ptr<TaskInfo> Info;
  std::shared_ptr<TaskUnit> Unit;
};

// Thread-safe: Append, Stop, Count and FailedDeque may be called while Execute runs on another thread.
class TaskExecutor {
 public:
  explicit TaskExecutor(bool is_failed_deque = false) : is_failed_deque_(is_failed_deque) {}
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  std::shared_ptr<TaskInfo> Append(std::shared_ptr<TaskUnit> unit, int max_retry);
  std::shared_ptr<TaskInfo> AppendNoRetry(std::shared_ptr<TaskUnit> unit) { return Append(std::move(unit), 0); }
  // Units made on demand, for queues too long to hold built: `next` (called under the executor's
  // lock, so it must not call back into the executor) gives the next unit, which will carry the
  // identity it is shown, or nullptr when there are no more; each gets `max_retry`. The order is
  // that of appending them all at once: after the entries already queued, before anything
  // appended or put back by a retry meanwhile.
  using Source = std::function<std::shared_ptr<TaskUnit>(const TaskInfo& info)>;
  void SetSource(Source next, int max_retry);
  // 0 or less means 1.
  void SetParallel(int parallel);
  int Count() const;
  // Runs passes on the calling thread until the queue is empty or Stop was called; each unit runs on
  // a thread of its own, at most `parallel` at once. Every thread it starts is joined before it returns.
  void Execute();
  // No new unit starts; running units finish; a unit waiting to retry wakes and is dropped.
  void Stop();
  void Pause() {}
  void Resume() {}
  std::vector<TaskInfoItem> FailedDeque() const;
  bool Stopped() const;

 private:
  void RunPass();
  void RunItem(TaskInfoItem item);
  TaskInfoItem NewItemLocked(std::shared_ptr<TaskUnit> unit, int max_retry);
  // The next entry of the queue, the source included; false when it is empty.
  bool TakeLocked(TaskInfoItem& item);
  bool EmptyLocked() const { return deque_.empty() && !source_; }

  const bool is_failed_deque_;
  mutable std::mutex mu_;
  std::condition_variable cv_;            // wakes retry waits on Stop
  uint64_t incr_ = 0;                     // guarded by mu_
  std::deque<TaskInfoItem> deque_;        // guarded by mu_
  Source source_;                         // guarded by mu_; empty once it gave its last unit
  int source_retry_ = 0;                  // guarded by mu_
  std::deque<TaskInfoItem> behind_;       // guarded by mu_; entries queued while the source lasts
  int parallel_ = 1;                      // guarded by mu_
  std::vector<TaskInfoItem> failed_;      // guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  bool pass_drained_ = false;             // guarded by mu_
};

}  // namespace velmora::download
