/*
 * Drives one download's workers until all ranges are fetched or one worker hits an internal error.
 * The calling thread hands idle workers new ranges about every 99 ms and about every 990 ms
 * restarts failed workers, updates speeds and saves state; a second thread decides when the
 * download is over and passes the result back. Hand-outs, splits and restarts happen under the
 * actions lock, so that thread does not count a half-made change. It may take mu_ while holding
 * the actions lock, so the main loop must release mu_ before acting.
 */
#include "download/monitor.h"

#include <algorithm>

#include "download/trace.h"

namespace velmora::download {

std::optional<Error> Monitor::Execute() {
  if (workers_.empty()) return Error::Other("no workers");
  for (auto& w : workers_) {
    w->SetDownloadStatus(status_);
    // Status and callback are set before Start, since a worker may end at once.
    w->OnRunEnd([this] { WorkerEnded(); });
    w->Start();
  }
  std::jthread checker([this](std::stop_token st) { CompletionChecker(st); });
  using Clock = std::chrono::steady_clock;
  constexpr auto kBlockPace = std::chrono::milliseconds(99);
  auto next_block = Clock::now() + kBlockPace;
  auto next_round = Clock::now() + std::chrono::milliseconds(990);
  Clock::time_point last_handout{};
  std::unique_lock lock(mu_);
  while (!ended_) {
    cv_.wait_until(lock, std::min(next_block, next_round), [&] { return ended_ || kicked_; });
    if (ended_) break;
    if (kicked_) {
      // An idle worker need not wait for the next tick, only for the pace since the last hand-out.
      kicked_ = false;
      // If the last hand-out was at 0 ms, a kick at 40 ms moves the next one to 99 ms, and a kick
      // at 150 ms makes it due immediately. Before any hand-out last_handout is the clock's epoch,
      // so a kick acts at once.
      next_block = std::min(next_block, last_handout + kBlockPace);
    }
    // The steps below take actions_mu_, and the checker calls End, which takes mu_, while holding
    // that lock. Keeping mu_ here could deadlock.
    lock.unlock();
    auto now = Clock::now();
    if (now >= next_block) {
      if (AddNewRange()) last_handout = now;
      next_block = now + kBlockPace;
    }
    if (now >= next_round) {
      ResetFailedAndNetErrorWorkers();
      status_->UpdateSpeeds();
      Save();
      if (is_reload_worker_) SpeedRule();
      // Advanced from the planned time, not from now, so a late round does not shift the ones
      // after it.
      next_round += std::chrono::milliseconds(990);
    }
    lock.lock();
  }
  lock.unlock();
  checker.request_stop();
  checker.join();
  std::lock_guard l(mu_);
  return err_;
}

// Wakes both waiters, the completion checker and the main loop, each through its own flag and
// mutex. The two locks are taken one after the other, never together.
void Monitor::WorkerEnded() {
  {
    std::lock_guard lock(check_mu_);
    check_pending_ = true;
  }
  check_cv_.notify_all();
  std::lock_guard lock(mu_);
  kicked_ = true;
  cv_.notify_all();
}

// The first call decides the result and later ones are ignored; an empty error means success.
void Monitor::End(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

void Monitor::Save() {
  if (!state_) return;
  RangeList ranges;
  for (auto& w : workers_) ranges.push_back(w->GetRange());
  state_->Save({status_, ranges});
}

void Monitor::CompletionChecker(std::stop_token st) {
  while (true) {
    {
      std::unique_lock l(check_mu_);
      // Wakes when a worker ends, on a stop request, or after the interval, so completion is also
      // noticed without a notification.
      check_cv_.wait_for(l, st, check_interval_, [&] { return check_pending_; });
      if (st.stop_requested()) return;
      check_pending_ = false;
    }
    // Counting under the actions lock: a block hand-out or split cannot slip between two reads.
    std::lock_guard actions(actions_mu_);
    size_t completed = 0;
    int64_t remaining = 0;
    for (auto& w : workers_) {
      // One internal error ends the download without waiting for the other workers.
      if (w->GetStatus() == StatusCode::kInternalError) {
        End(w->Err().value_or(Error::Other(StatusText(StatusCode::kInternalError))));
        return;
      }
      if (w->Completed()) ++completed;
      // Clamped per worker, because a negative length could cancel out another's remainder: -5 and
      // 5 would add up to nothing left.
      remaining += std::max<int64_t>(w->GetRange()->Len(), 0);
    }
    auto gen = status_->GetRangeListGen();
    // The ranges are the truth: success only when nothing is left to fetch.
    if (completed == workers_.size() && (!gen || gen->IsDone()) && remaining == 0) {
      End(std::nullopt);
      return;
    }
  }
}

// Searches in a circle from the worker found last time: with four workers and index 2 it tries 2,
// 3, 0, 1. Returns -1 when none is idle. Callers hold actions_mu_, so the worker is not given away
// twice.
int Monitor::IdleWorker() {
  size_t n = workers_.size();
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (last_available_index_ + i) % n;
    if (workers_[idx]->Completed()) {
      last_available_index_ = idx;
      return static_cast<int>(idx);
    }
  }
  return -1;
}

bool Monitor::AddNewRange() {
  auto gen = status_->GetRangeListGen();
  if (!gen || gen->IsDone() || !reset_controller_.CanReset()) return false;
  std::lock_guard actions(actions_mu_);
  int idx = IdleWorker();
  if (idx < 0) return false;
  // Asked for only once an idle worker is known, so that no generated range is left without a
  // worker.
  auto next = gen->GenRange();
  if (!next.range) return false;
  Worker& w = *workers_[idx];
  w.GetRange()->StoreBegin(next.range->LoadBegin());
  w.GetRange()->StoreEnd(next.range->LoadEnd());
  w.SetStatus(StatusCode::kPending);
  reset_controller_.AddResetNum();
  Trace("MONITOR: worker[{}] add new range: {}\n", w.ID(), w.GetRange()->ShowDetails());
  w.Start();
  return true;
}

void Monitor::ResetFailedAndNetErrorWorkers() {
  std::lock_guard actions(actions_mu_);
  // A server that refused for load is asked again every third round. Waiting for the speed rule
  // alone would stall for good a download whose every connection was refused from the start
  // (its speed and maximum both stay 0) or that runs on one connection (no speed rule).
  const bool retry_refused = ++rounds_ % 3 == 0;
  for (auto& w : workers_) {
    // Once the reset allowance is used up, the remaining workers wait for a later round.
    if (!reset_controller_.CanReset()) return;
    auto s = w->GetStatus();
    if (s == StatusCode::kTooManyConnections && retry_refused) {
      Trace("DEBUG: monitor: ResetFailedAndNetErrorWorkers: reset StatusCodeTooManyConnections worker, id: {}\n", w->ID());
    } else if (s == StatusCode::kNetError) {
      Trace("DEBUG: monitor: ResetFailedAndNetErrorWorkers: reset StatusCodeNetError worker, id: {}\n", w->ID());
    } else if (s == StatusCode::kFailed) {
      Trace("DEBUG: monitor: ResetFailedAndNetErrorWorkers: reset StatusCodeFailed worker, id: {}\n", w->ID());
    } else {
      continue;
    }
    w->Reset();
    reset_controller_.AddResetNum();
  }
}

void Monitor::SpeedRule() {
  int64_t speed = status_->SpeedsPerSecond();
  status_->SetMaxSpeeds(speed);
  // With a maximum of 600 the rule acts below 100. Clearing the maximum afterwards lets later
  // speeds set a new yardstick.
  if (speed >= status_->MaxSpeeds() / 6) return;
  status_->ClearMaxSpeeds();
  std::vector<Worker*> sorted;
  for (auto& w : workers_) sorted.push_back(w.get());
  // Longest remaining range first, since each split uses up an idle worker and the largest ranges
  // gain most from one.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](Worker* a, Worker* b) { return a->GetRange()->Len() > b->GetRange()->Len(); });
  std::lock_guard actions(actions_mu_);
  for (Worker* w : sorted) DynamicSplitWorker(*w);
  for (Worker* w : sorted) ResetWorker(*w);
}

void Monitor::DynamicSplitWorker(Worker& busy) {
  if (!reset_controller_.CanReset()) return;
  auto s = busy.GetStatus();
  if (s != StatusCode::kDownloading && s != StatusCode::kNetError && s != StatusCode::kFailed) return;
  int idx = IdleWorker();
  if (idx < 0 || workers_[idx].get() == &busy) return;
  auto& r = *busy.GetRange();
  int64_t begin = r.LoadBegin(), end = r.LoadEnd();
  // A range from 1000 to 2000 splits at 1500: the idle worker takes 1500 to 2000, and the busy one
  // keeps running with its end pulled in to 1500. Halves that are too small are not worth another
  // connection.
  int64_t middle = (begin + end) / 2;
  if (end - middle < kMinParallelSize / 5) return;
  Worker& idle = *workers_[idx];
  idle.GetRange()->StoreBegin(middle);
  idle.GetRange()->StoreEnd(end);
  r.StoreEnd(middle);
  idle.SetStatus(StatusCode::kPending);
  reset_controller_.AddResetNum();
  Trace("MONITOR: worker duplicated: {} <- {}\n", idle.ID(), busy.ID());
  idle.Start();
}

void Monitor::ResetWorker(Worker& w) {
  if (!reset_controller_.CanReset() || w.Completed()) return;
  // Restarts only workers that receive nothing. Those waiting to write, paused or already being
  // reset also show no speed, but for reasons a restart would not help, so they are left out
  // below.
  if (w.GetSpeeds() != 0) return;
  auto s = w.GetStatus();
  if (s == StatusCode::kWaitToWrite_Response || s == StatusCode::kWaitToWrite || s == StatusCode::kPaused ||
      s == StatusCode::kReseted)
    return;
  reset_controller_.AddResetNum();
  Trace("MONITOR: worker[{}] reload\n", w.ID());
  w.Reset();
}

}  // namespace velmora::download
