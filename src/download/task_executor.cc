#include "download/task_executor.h"

#include <thread>

namespace velmora::download {

std::shared_ptr<TaskInfo> TaskExecutor::Append(std::shared_ptr<TaskUnit> unit, int max_retry) {
  std::shared_ptr<TaskInfo> info;
  {
    std::lock_guard lock(mu_);
    info = std::make_shared<TaskInfo>(std::to_string(++incr_), max_retry);
  }
  unit->SetTaskInfo(info);
  std::lock_guard lock(mu_);
  deque_.push_back(TaskInfoItem{info, std::move(unit)});
  return info;
}

void TaskExecutor::SetParallel(int parallel) {
  std::lock_guard lock(mu_);
  parallel_ = parallel < 1 ? 1 : parallel;
}

int TaskExecutor::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(deque_.size());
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
  stop_ = true;
  deque_.clear();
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
      if (stop_ || deque_.empty()) return;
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
          if (deque_.empty()) {
            pass_drained_ = true;
            return;
          }
          item = std::move(deque_.front());
          deque_.pop_front();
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
  if (!result) {
    unit.OnComplete(nullptr);
    return;
  }
  if (result->Succeed) {
    unit.OnSuccess(r);
    unit.OnComplete(r);
    return;
  }
  if (result->NeedRetry && item.Info->Retry() < item.Info->MaxRetry()) {
    item.Info->AddRetry();
    unit.OnRetry(r);
    unit.OnComplete(r);
    auto wait = unit.RetryWait();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return stop_; });
    if (!stop_) deque_.push_back(std::move(item));
    return;
  }
  unit.OnFailed(r);
  bool keep = is_failed_deque_;
  if (!result->NeedRetry) {
    // A unit that gave up on purpose marks itself "skip" to stay out of the failed list.
    if (const auto* s = std::any_cast<std::string>(&result->Extra); s && *s == "skip") keep = false;
    if (const auto* s = std::any_cast<const char*>(&result->Extra); s && std::string_view(*s) == "skip") keep = false;
  }
  if (keep) {
    std::lock_guard lock(mu_);
    failed_.push_back(item);
  }
  unit.OnComplete(r);
}

}  // namespace velmora::download
