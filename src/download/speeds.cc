/*
 * Measures throughput and holds back writers that exceed a limit. Speeds scales its byte count to
 * the interval, and reading it is what restarts a full window. RateLimit lets Add block while the
 * count is at the limit, until its ticker thread zeroes the count and wakes the waiters.
 */
#include "download/speeds.h"

#include <algorithm>

namespace velmora::download {

void Speeds::InitLocked() {
  if (initialised_) return;
  initialised_ = true;
  if (interval_ <= std::chrono::nanoseconds::zero()) interval_ = std::chrono::seconds(1);
}

void Speeds::SetInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  InitLocked();
  interval_ = interval <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(1) : interval;
}

int64_t Speeds::GetSpeeds() {
  std::lock_guard lock(mu_);
  InitLocked();
  auto now = Clock::now();
  auto elapsed = now - now_time_;
  if (elapsed <= Clock::duration::zero()) return 0;
  double interval = std::chrono::duration<double>(interval_).count();
  // With a 1 s interval, 5000 bytes after 0.01 s read as 50000, not 500000.
  double seconds = std::max(std::chrono::duration<double>(elapsed).count(), interval / 10);
  auto speed = static_cast<int64_t>(static_cast<double>(count_.load(std::memory_order_relaxed)) * interval / seconds);
  if (elapsed >= interval_) {
    count_.store(0, std::memory_order_relaxed);
    now_time_ = now;
  }
  return speed;
}

void RateLimit::Add(int64_t count) {
  std::unique_lock lock(mu_);
  if (!ticker_.joinable() && !stopped_) ticker_ = std::jthread([this](std::stop_token st) { Ticker(st); });
  // A tick wakes all waiters at once and the first ones may fill the count again, so each tests
  // the count anew and, if needed, waits for another generation.
  while (!stopped_ && count_.load(std::memory_order_relaxed) >= max_rate_) {
    uint64_t seen = generation_;
    wake_.wait(lock, [&] { return stopped_ || generation_ != seen; });
  }
  count_.fetch_add(count, std::memory_order_relaxed);
}

void RateLimit::SetInterval(std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  interval_ = interval <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(1) : interval;
  interval_changed_ = true;
  wake_.notify_all();
}

void RateLimit::Stop() {
  // The thread is moved out and joined without mu_, because Ticker must reacquire mu_ to leave its
  // wait; joining under the lock would deadlock.
  std::jthread ticker;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ticker = std::move(ticker_);
    wake_.notify_all();
  }
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
  }
}

void RateLimit::Ticker(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop.stop_requested()) {
    interval_changed_ = false;
    // The wait releases mu_. True means a new interval, which restarts the deadline without a
    // tick; false without a stop request means the deadline passed.
    bool changed = wake_.wait_until(lock, stop, next, [&] { return interval_changed_; });
    if (stop.stop_requested()) return;
    if (changed) {
      next = std::chrono::steady_clock::now() + interval_;
      continue;
    }
    ++generation_;
    count_.store(0, std::memory_order_relaxed);
    wake_.notify_all();
    next += interval_;
    // After a long delay the missed ticks are skipped; otherwise they would fire in a burst, each
    // admitting another full allowance.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + interval_;
  }
}

}  // namespace velmora::download
