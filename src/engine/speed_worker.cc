/*
 * Producers push samples into a bounded channel, and one background loop drains it, sums them and
 * reports the sum at each tick. The sums and the zero counter need no lock because only that loop
 * touches them while it runs.
 */
#include "engine/speed_worker.h"

#include "util/page_api.h"
#include "util/size_text.h"

namespace velmora::engine {

SpeedWorker::SpeedWorker(Options options) : options_(options), ch_(options.capacity) {}

SpeedWorker::~SpeedWorker() { Stop(); }

void SpeedWorker::Start(EvalFn eval) {
  std::lock_guard lock(run_mu_);
  // The stop source is never renewed, so a stopped worker cannot be started again.
  if (loop_.joinable() || stop_.stop_requested()) return;
  eval_ = std::move(eval);
  open_ = true;
  loop_ = std::jthread([this] { Loop(stop_.get_token()); });
}

// Stop is requested and the channel closed before the join, so that neither the loop nor a waiting
// producer stays blocked.
void SpeedWorker::Stop() {
  stop_.request_stop();
  ch_.Close();
  std::lock_guard lock(run_mu_);
  if (loop_.joinable()) loop_.join();
}

void SpeedWorker::UpdateSpeed(const Speed& sample) {
  if (!open_.load()) return;
  ch_.Send(sample, stop_.get_token());
}

void SpeedWorker::Accumulate(const Speed& sample) {
  if (sample.Upload > 0) speed_.Upload += sample.Upload;
  if (sample.Download > 0) speed_.Download += sample.Download;
}

void SpeedWorker::UpdateUi() {
  if (speed_.Upload == 0 && speed_.Download == 0) {
    // Zero reports go out while the counter is 0 to 10; the twelfth silent tick finds 11 and
    // returns.
    if (count_ > 10) return;
    ++count_;
  } else {
    count_ = 0;
  }
  const std::string up = ConvertFileSize(static_cast<int64_t>(speed_.Upload));
  const std::string down = ConvertFileSize(static_cast<int64_t>(speed_.Download));
  if (eval_) eval_(SpeedEventScript(up, down));
}

void SpeedWorker::Loop(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + options_.tick;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      UpdateUi();
      speed_ = Speed{};
      ++ticks_;
      next += options_.tick;
      if (next <= now) next = now + options_.tick;  // a late report skips the ticks it missed
      continue;
    }
    // The wait ends at the next tick at the latest, so reports continue without samples.
    if (auto sample = ch_.RecvFor(next - now, stop)) Accumulate(*sample);
  }
}

}  // namespace velmora::engine
