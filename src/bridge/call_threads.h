// Runs every page call at once on a thread of its own: an idle thread takes it, or a new one
// starts, so no call ever waits behind another. Threads are kept for later calls and joined by
// JoinAll (and the destructor). Thread-safe; JoinAll must not run on one of its threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::bridge {

class CallThreads {
 public:
  ~CallThreads() { JoinAll(); }

  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }

  // Runs what is queued, then joins every thread.
  void JoinAll() {
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.request_stop();
    for (auto& w : workers) w.join();
  }

 private:
  void Work(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool has_work = wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      --idle_;
      if (!has_work) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // guarded by mu_
  std::vector<std::jthread> workers_;        // guarded by mu_
};

}  // namespace velmora::bridge
