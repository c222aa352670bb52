// Speed reporting: download and upload samples from anywhere in the engine are summed over each
// second and sent to the page once a second as the "speed" event. When nothing moves, eleven
// zero reports go out, then nothing until something moves again.
//
// Thread-safe: UpdateSpeed may be called from any thread. Start runs one background thread;
// Stop (or the destructor) ends and joins it. Samples offered before Start are dropped; after
// Start a producer waits while 10 samples are pending (or until Stop).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "oss/progress.h"
#include "util/channel.h"

namespace velmora::engine {

// Bytes; used both as one sample and as the sum of a second.
struct Speed {
  double Upload = 0;
  double Download = 0;
};

// Also the sink of the object-storage uploads' progress: each data step is an upload sample.
class SpeedWorker final : public oss::ProgressSink {
 public:
  // Evaluates a script in the main window; its outcome is not examined.
  using EvalFn = std::function<void(const std::string& script)>;
  struct Options {
    std::size_t capacity = 10;
    std::chrono::milliseconds tick{1000};
  };

  explicit SpeedWorker(Options options);
  SpeedWorker() : SpeedWorker(Options()) {}
  ~SpeedWorker() override;
  SpeedWorker(const SpeedWorker&) = delete;
  SpeedWorker& operator=(const SpeedWorker&) = delete;

  // Opens the channel and starts the loop, reporting through `eval`. A second call does nothing.
  void Start(EvalFn eval);
  void Stop();

  // Offers a sample: dropped before Start, waits while the channel is full.
  void UpdateSpeed(const Speed& sample);
  void UploadSample(int64_t bytes) override { UpdateSpeed(Speed{static_cast<double>(bytes), 0}); }

  // The loop's two steps, public so their arithmetic can be checked on its own. Not to be called
  // while the loop runs.
  void Accumulate(const Speed& sample);
  void UpdateUi();

  // Ticks the loop has handled (reported or stayed silent).
  uint64_t Ticks() const { return ticks_.load(); }

 private:
  void Loop(std::stop_token stop);

  const Options options_;
  Channel<Speed> ch_;
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> ticks_{0};
  EvalFn eval_;
  Speed speed_;       // owned by the loop
  int64_t count_ = 0;  // owned by the loop: consecutive zero reports sent
  std::stop_source stop_;
  std::mutex run_mu_;
  std::jthread loop_;  // guarded by run_mu_
};

}  // namespace velmora::engine
