// The shared status of one download: counters, speed, rate limit and range generator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "download/ranges.h"
#include "download/speeds.h"

namespace velmora::download {

// Read-only view of a running download, given to status callbacks.
class DownloadStatuser {
 public:
  virtual ~DownloadStatuser() = default;
  virtual int64_t TotalSize() const = 0;
  virtual int64_t Downloaded() const = 0;
  virtual int64_t SpeedsPerSecond() const = 0;
  virtual std::chrono::nanoseconds TimeElapsed() const = 0;
  // Whole seconds left at the current speed, or -1 s when the speed is 0 (unknown).
  virtual std::chrono::nanoseconds TimeLeft() const = 0;
};

// Thread-safe: counters are atomic; the rate limit and generator are set before workers start.
class DownloadStatus final : public DownloadStatuser {
 public:
  using Clock = std::chrono::steady_clock;

  DownloadStatus();

  int64_t TotalSize() const override { return total_size_.load(std::memory_order_relaxed); }
  int64_t Downloaded() const override { return downloaded_.load(std::memory_order_relaxed); }
  int64_t SpeedsPerSecond() const override { return tmp_speeds_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds TimeElapsed() const override;
  std::chrono::nanoseconds TimeLeft() const override;

  void SetTotalSize(int64_t v) { total_size_.store(v, std::memory_order_relaxed); }
  void AddTotalSize(int64_t n) { total_size_.fetch_add(n, std::memory_order_relaxed); }
  void AddDownloaded(int64_t n) { downloaded_.fetch_add(n, std::memory_order_relaxed); }
  void SetDownloaded(int64_t v) { downloaded_.store(v, std::memory_order_relaxed); }
  // Passes n through the rate limit first (may block), then counts it for the speed.
  void AddSpeedsDownloaded(int64_t n);
  void UpdateSpeeds();
  void SetMaxSpeeds(int64_t s);
  void ClearMaxSpeeds() { max_speeds_.store(0, std::memory_order_relaxed); }
  int64_t MaxSpeeds() const { return max_speeds_.load(std::memory_order_relaxed); }

  void SetStartTime(Clock::time_point t) { start_ns_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

  void SetRateLimit(std::shared_ptr<RateLimit> limit);
  std::shared_ptr<RateLimit> GetRateLimit() const;
  void SetRangeListGen(std::shared_ptr<RangeListGen> gen);
  std::shared_ptr<RangeListGen> GetRangeListGen() const;

 private:
  std::atomic<int64_t> total_size_{0};
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int64_t> max_speeds_{0};
  std::atomic<int64_t> tmp_speeds_{0};
  Speeds speeds_stat_;
  std::atomic<Clock::rep> start_ns_;
  mutable std::mutex mu_;
  std::shared_ptr<RateLimit> rate_limit_;  // guarded by mu_
  // The hot path reads the limit without the lock; it is set before workers start and kept alive by
  // rate_limit_ until replaced.
  std::atomic<RateLimit*> rate_limit_raw_{nullptr};
  std::shared_ptr<RangeListGen> gen_;      // guarded by mu_
};

}  // namespace velmora::download
