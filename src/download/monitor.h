// The monitor of a ranged download: starts the workers, hands idle ones further blocks, splits a
// busy worker's range when the overall speed collapses, restarts failed or stalled workers, saves
// the instance state about once a second, and ends the download when every range is done or a
// worker hit an internal error. The end of a worker's run wakes the completion checker and the
// block hand-out at once; their timers only back that up.
//
// Threading: Execute runs on the caller of Downloader::Execute; End may be called from any thread.
// Block hand-outs, splits and resets happen on the monitor thread only, under actions_mu_, so the
// completion checker never counts in the middle of one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "download/download_status.h"
#include "download/error.h"
#include "download/instance_state.h"
#include "download/reset_controller.h"
#include "download/worker.h"

namespace velmora::download {

class Monitor {
 public:
  // `workers` and `state` (may be null) must outlive the monitor. `reload`: the speed rule applies
  // (the download started with more than one worker).
  Monitor(std::vector<std::unique_ptr<Worker>>& workers, std::shared_ptr<DownloadStatus> status,
          InstanceState* state, bool reload)
      : workers_(workers), status_(std::move(status)), state_(state), is_reload_worker_(reload) {}

  // Runs until the download ends; the error, or none on success. Joins the threads it started
  // (the workers are the caller's to join).
  std::optional<Error> Execute();
  // Ends Execute with `err` (none: success); the first call wins.
  void End(std::optional<Error> err);
  // Saves the instance state with every worker's range in the current order.
  void Save();
  // Longest pause of the completion checker between two counts (default 1 s). Set before Execute.
  void SetCheckInterval(std::chrono::milliseconds d) { check_interval_ = d; }

 private:
  void CompletionChecker(std::stop_token st);
  // A worker's run ended: count now, and hand its worker a block as soon as the pace allows.
  void WorkerEnded();
  // The next idle worker (status 1 or 11) from lastAvaliableIndex on, or -1.
  int IdleWorker();
  // True when a block was handed out.
  bool AddNewRange();
  void ResetFailedAndNetErrorWorkers();
  void SpeedRule();
  void DynamicSplitWorker(Worker& busy);
  void ResetWorker(Worker& w);

  std::vector<std::unique_ptr<Worker>>& workers_;
  std::shared_ptr<DownloadStatus> status_;
  InstanceState* state_;
  const bool is_reload_worker_;
  ResetController reset_controller_;
  size_t last_available_index_ = 0;  // monitor thread only
  uint64_t rounds_ = 0;              // monitor thread only
  std::mutex actions_mu_;            // block hand-outs, splits and resets against completion counts
  std::chrono::milliseconds check_interval_{1000};
  std::mutex check_mu_;
  std::condition_variable_any check_cv_;
  bool check_pending_ = false;  // guarded by check_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;       // guarded by mu_
  bool kicked_ = false;      // guarded by mu_; a worker's run ended since the monitor last looked
  std::optional<Error> err_;  // guarded by mu_
};

}  // namespace velmora::download
