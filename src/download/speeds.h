// Speed meter and rate limit of a download.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmora::download {

// Bytes per interval over a window that restarts once it has spanned the interval. The first window
// begins when the meter is made. Thread-safe.
class Speeds {
 public:
  using Clock = std::chrono::steady_clock;

  Speeds() : now_time_(Clock::now()) {}
  void Add(int64_t count) { count_.fetch_add(count, std::memory_order_relaxed); }
  // count × interval / elapsed since the window began, the elapsed time taken as at least a tenth
  // of the interval: a reading just after a window began would otherwise multiply a few bytes into
  // an absurd speed.
  int64_t GetSpeeds();
  // 0 or less means 1 s.
  void SetInterval(std::chrono::nanoseconds interval);

 private:
  void InitLocked();

  std::atomic<int64_t> count_{0};
  std::mutex mu_;
  bool initialised_ = false;                          // guarded by mu_
  std::chrono::nanoseconds interval_{0};              // guarded by mu_
  Clock::time_point now_time_;                        // guarded by mu_; start of the window
};

// Admits at most MaxRate bytes per interval; the read that crosses the limit is admitted whole and
// later reads wait for the next tick. Thread-safe. The ticker thread starts with the first Add and
// ends with Stop (or destruction); Stop also releases every waiting writer for good.
class RateLimit {
 public:
  explicit RateLimit(int64_t max_rate) : max_rate_(max_rate) {}
  ~RateLimit() { Stop(); }
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  void Add(int64_t count);
  // 0 or less means 1 s; a running ticker switches at once.
  void SetInterval(std::chrono::nanoseconds interval);
  void Stop();
  int64_t MaxRate() const { return max_rate_; }

 private:
  void Ticker(std::stop_token stop);

  const int64_t max_rate_;
  std::atomic<int64_t> count_{0};
  std::mutex mu_;
  std::condition_variable_any wake_;                            // guarded by mu_
  uint64_t generation_ = 0;                                     // guarded by mu_; a tick moves it on
  bool stopped_ = false;                                        // guarded by mu_
  std::chrono::nanoseconds interval_ = std::chrono::seconds(1);  // guarded by mu_
  bool interval_changed_ = false;                               // guarded by mu_
  std::jthread ticker_;                                         // started under mu_
};

}  // namespace velmora::download
