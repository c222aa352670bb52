// Progress of one object-storage part upload, as the multipart client reports it, and the
// listener that turns it into console lines and upload-speed samples.
//
//   oss::OssProgressListener listener(sink);          // one per part try
//   client.UploadPart(..., &listener);                 // started, transferred..., completed | failed
//
// A listener is called on the uploading thread only, one event at a time.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora::oss {

enum class ProgressEventType {
  kTransferStarted,    // before the first byte; consumed 0
  kTransferData,       // a step of bytes went out: rw_bytes of them, consumed so far in all
  kTransferCompleted,  // the service accepted the part
  kTransferFailed,     // the try ended without success
};

struct ProgressEvent {
  ProgressEventType type = ProgressEventType::kTransferStarted;
  int64_t consumed_bytes = 0;  // bytes sent so far in this try
  int64_t total_bytes = 0;     // bytes of the part
  int64_t rw_bytes = 0;        // bytes of this step (kTransferData only)
};

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void ProgressChanged(const ProgressEvent& event) = 0;
};

// Where upload-speed samples go (the engine's speed reporter). UploadSample may block while the
// reporter is behind; it is called from uploading threads, several at once.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void UploadSample(int64_t bytes) = 0;
};

// Console info lines per event (a bar for data steps) and one speed sample per data step.
// Without a sink the samples are dropped. Not thread-safe: one part try on one thread.
class OssProgressListener final : public ProgressListener {
 public:
  explicit OssProgressListener(ProgressSink* sink);
  void ProgressChanged(const ProgressEvent& event) override;

 private:
  ProgressSink* const sink_;  // may be null
  const std::chrono::steady_clock::time_point startAt_;
};

}  // namespace velmora::oss
