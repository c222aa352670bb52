// The migration download command's counters, shared by its download units. Thread-safe (atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::download {

// Keeps running totals that several threads can add to and read without a lock, and a start time
// for measuring how long the run has taken. Each value is atomic only by itself, so a reader that
// loads two of them may see one updated before the other.
class DownloadStatistic {
 public:
  using Clock = std::chrono::steady_clock;

  void AddTotalSize(int64_t n) { total_size_.fetch_add(n); }
  void AddSuccessCount(int64_t n) { success_count_.fetch_add(n); }
  void SetTotalCount(int64_t n) { total_count_.store(n); }
  void StartTimer() { start_ns_.store(Clock::now().time_since_epoch().count()); }
  std::chrono::nanoseconds Elapsed() const {
    return Clock::now() - Clock::time_point(Clock::duration(start_ns_.load()));
  }
  int64_t TotalSize() const { return total_size_.load(); }
  int64_t SuccessCount() const { return success_count_.load(); }
  int64_t TotalCount() const { return total_count_.load(); }

 private:
  std::atomic<int64_t> total_size_{0};
  std::atomic<int64_t> success_count_{0};
  std::atomic<int64_t> total_count_{0};
  // Also set at construction, so Elapsed counts from the object's creation until StartTimer moves
  // the start.
  std::atomic<Clock::rep> start_ns_{Clock::now().time_since_epoch().count()};
};

}  // namespace velmora::download
