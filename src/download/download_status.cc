/*
 * Keeps the figures of one download for the threads that update them and those that poll them.
 * Counters use relaxed atomics, so two read together may not match exactly; the shared pointers
 * are swapped and copied under mu_.
 */
#include "download/download_status.h"

namespace velmora::download {

DownloadStatus::DownloadStatus() : start_ns_(Clock::now().time_since_epoch().count()) {}

std::chrono::nanoseconds DownloadStatus::TimeElapsed() const {
  Clock::time_point start{Clock::duration{start_ns_.load(std::memory_order_relaxed)}};
  return Clock::now() - start;
}

std::chrono::nanoseconds DownloadStatus::TimeLeft() const {
  int64_t speed = SpeedsPerSecond();
  if (speed <= 0) return std::chrono::seconds(-1);
  // Integer division drops the fraction: 600 bytes left at 250 per second give 2 s.
  return std::chrono::seconds((TotalSize() - Downloaded()) / speed);
}

void DownloadStatus::AddSpeedsDownloaded(int64_t n) {
  if (RateLimit* limit = rate_limit_raw_.load(std::memory_order_acquire)) limit->Add(n);
  speeds_stat_.Add(n);
}

void DownloadStatus::UpdateSpeeds() { tmp_speeds_.store(speeds_stat_.GetSpeeds(), std::memory_order_relaxed); }

void DownloadStatus::SetMaxSpeeds(int64_t s) {
  int64_t cur = max_speeds_.load(std::memory_order_relaxed);
  // Only ever raises the maximum: a failed exchange reloads cur, so a larger value from another
  // thread ends the loop.
  while (s > cur && !max_speeds_.compare_exchange_weak(cur, s, std::memory_order_relaxed)) {
  }
}

void DownloadStatus::SetRateLimit(std::shared_ptr<RateLimit> limit) {
  std::lock_guard lock(mu_);
  rate_limit_ = std::move(limit);
  // The release pairs with the acquire in AddSpeedsDownloaded, so a limit seen there is fully
  // built.
  rate_limit_raw_.store(rate_limit_.get(), std::memory_order_release);
}

std::shared_ptr<RateLimit> DownloadStatus::GetRateLimit() const {
  std::lock_guard lock(mu_);
  return rate_limit_;
}

void DownloadStatus::SetRangeListGen(std::shared_ptr<RangeListGen> gen) {
  std::lock_guard lock(mu_);
  gen_ = std::move(gen);
}

std::shared_ptr<RangeListGen> DownloadStatus::GetRangeListGen() const {
  std::lock_guard lock(mu_);
  return gen_;
}

}  // namespace velmora::download
