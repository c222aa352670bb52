/*
 * Runs queued units in passes on a few runner threads until nothing is left or Stop is called.
 * Execute repeats RunPass; each runner takes an entry through TakeLocked and gives it to RunItem,
 * which calls the unit's hooks and then requeues, records or drops it. Entries come from deque_
 * first, then from source_, while behind_ collects additions until the source ends. mu_ guards
 * this shared state and is not held while a unit runs.
 */
#include "download/task_executor.h"

#include <thread>

namespace velmora::download {

TaskInfoItem TaskExecutor::NewItemLocked(std::shared_ptr<TaskUnit> unit, int max_retry) {
  auto info = std::make_shared<TaskInfo>(std::to_string(++incr_), max_retry);
  unit->SetTaskInfo(info);
  return TaskInfoItem{std::move(info), std::move(unit)};
}

std::shared_ptr<TaskInfo> TaskExecutor::Append(std::shared_ptr<TaskUnit> unit, int max_retry) {
  std::lock_guard lock(mu_);
  TaskInfoItem item = NewItemLocked(std::move(unit), max_retry);
  // Copied first, since the move into the queue leaves item.Info empty.
  auto info = item.Info;
  (source_ ? behind_ : deque_).push_back(std::move(item));
  return info;
}

void TaskExecutor::SetSource(Source next, int max_retry) {
  std::lock_guard lock(mu_);
  source_ = std::move(next);
  source_retry_ = max_retry;
}

bool TaskExecutor::TakeLocked(TaskInfoItem& item) {
  if (deque_.empty() && source_) {
    // Shows the source the next number but spends it only if a unit comes back, so an exhausted
    // source leaves no gap in the identities.
    auto info = std::make_shared<TaskInfo>(std::to_string(incr_ + 1), source_retry_);
    if (auto unit = source_(*info)) {
      ++incr_;
      unit->SetTaskInfo(info);
      item = TaskInfoItem{std::move(info), std::move(unit)};
      return true;
    }
    source_ = nullptr;
    // deque_ is empty here, so the swap makes the held entries the queue and leaves behind_ empty.
    deque_.swap(behind_);
  }
  if (deque_.empty()) return false;
  item = std::move(deque_.front());
  deque_.pop_front();
  return true;
}

void TaskExecutor::SetParallel(int parallel) {
  std::lock_guard lock(mu_);
  parallel_ = parallel < 1 ? 1 : parallel;
}

int TaskExecutor::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(deque_.size() + behind_.size());
}

std::vector<TaskInfoItem> TaskExecutor::FailedDeque() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool TaskExecutor::Stopped() const {
  std::lock_guard lock(mu_);
  return stop_;
}

void TaskExecutor::Stop() {
  std::lock_guard lock(mu_);
  // Nothing sets this back: a later Execute starts no unit.
  stop_ = true;
  deque_.clear();
  behind_.clear();
  source_ = nullptr;
  cv_.notify_all();
}

void TaskExecutor::Execute() {
  {
    std::lock_guard lock(mu_);
    if (is_failed_deque_) failed_.clear();
  }
  while (true) {
    {
      std::lock_guard lock(mu_);
      // RunPass has joined its runners by now, so no running unit can still put itself back and an
      // empty queue really is the end.
      if (stop_ || EmptyLocked()) return;
    }
    RunPass();
  }
}

// A pass takes entries from the front until the queue is empty; entries put back by a retry after
// that moment wait for the next pass. `parallel` runner threads each take the next entry once their
// previous one ended, which keeps at most `parallel` units running and the queue order intact.
void TaskExecutor::RunPass() {
  int parallel;
  {
    std::lock_guard lock(mu_);
    pass_drained_ = false;
    parallel = parallel_;
  }
  std::vector<std::jthread> runners;
  runners.reserve(parallel);
  for (int i = 0; i < parallel; ++i)
    runners.emplace_back([this] {
      while (true) {
        TaskInfoItem item;
        {
          std::lock_guard lock(mu_);
          if (stop_ || pass_drained_) return;
          if (!TakeLocked(item)) {
            pass_drained_ = true;
            return;
          }
        }
        RunItem(std::move(item));
      }
    });
  runners.clear();  // joins
}

void TaskExecutor::RunItem(TaskInfoItem item) {
  TaskUnit& unit = *item.Unit;
  std::optional<TaskUnitRunResult> result = unit.Run();
  const TaskUnitRunResult* r = result ? &*result : nullptr;
  // Without a result the unit is neither retried nor listed as failed; OnComplete with null is its
  // only hook.
  if (!result) {
    unit.OnComplete(nullptr);
    return;
  }
  if (result->Succeed) {
    unit.OnSuccess(r);
    unit.OnComplete(r);
    return;
  }
  // A limit of 2 allows three runs: the counter goes 0, 1, 2, and the third failure falls through
  // to OnFailed.
  if (result->NeedRetry && item.Info->Retry() < item.Info->MaxRetry()) {
    item.Info->AddRetry();
    unit.OnRetry(r);
    unit.OnComplete(r);
    auto wait = unit.RetryWait();
    std::unique_lock lock(mu_);
    // The wait occupies this runner, so a waiting unit counts against the parallel limit. mu_ is
    // held again afterwards, so Stop cannot slip in between the check and the push.
    cv_.wait_for(lock, wait, [&] { return stop_; });
    if (!stop_) (source_ ? behind_ : deque_).push_back(std::move(item));
    return;
  }
  unit.OnFailed(r);
  bool keep = is_failed_deque_;
  if (!result->NeedRetry) {
    // A unit that gave up on purpose marks itself "skip" to stay out of the failed list.
    if (const auto* s = std::any_cast<std::string>(&result->Extra); s && *s == "skip") keep = false;
    // An `any` made from a literal holds a const char*, not a std::string, hence the second cast.
    // The pointer form gives null on another type instead of throwing.
    if (const auto* s = std::any_cast<const char*>(&result->Extra); s && std::string_view(*s) == "skip") keep = false;
  }
  if (keep) {
    std::lock_guard lock(mu_);
    failed_.push_back(item);
  }
  unit.OnComplete(r);
}

}  // namespace velmora::download
