/*
 * Turns the events of one part upload into console lines and, for data steps, speed samples for
 * the sink.
 */
#include "oss/progress.h"

#include <string>

#include "util/log.h"
#include "util/time_text.h"

namespace velmora::oss {

OssProgressListener::OssProgressListener(ProgressSink* sink)
    : sink_(sink), startAt_(std::chrono::steady_clock::now()) {}

void OssProgressListener::ProgressChanged(const ProgressEvent& event) {
  switch (event.type) {
    case ProgressEventType::kTransferStarted:
      VLOG_INFO("\nStart uploading file [total size: {} Bytes]", event.total_bytes);
      break;
    case ProgressEventType::kTransferData: {
      // Sampling comes before the log-level check, so speed is still reported when the console is
      // quiet.
      if (sink_ && event.rw_bytes > 0) sink_->UploadSample(event.rw_bytes);
      if (!ConsoleLogEnabled(LogLevel::kInfo)) break;
      // A part of zero bytes gets rate 0 here, which avoids a division by zero.
      float rate = event.total_bytes > 0
                       ? static_cast<float>(event.consumed_bytes) / static_cast<float>(event.total_bytes)
                       : 0.0f;
      // The cast truncates: 30 of 120 bytes gives rate 0.25, 12.5 becomes 12, so twelve "=" and
      // then ">".
      int bar_len = static_cast<int>(50 * rate);
      std::string bar(bar_len > 0 ? static_cast<size_t>(bar_len) : 0, '=');
      bar += '>';
      auto since = std::chrono::steady_clock::now() - startAt_;
      VLOG_INFO("\r[{:<50}] {:3.2f}% {:10} / {} in {} ", bar, 100 * rate, event.consumed_bytes,
                event.total_bytes, FormatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(since)));
      break;
    }
    case ProgressEventType::kTransferCompleted:
      VLOG_INFO("\n");
      break;
    case ProgressEventType::kTransferFailed:
      VLOG_INFO("Failed to upload file");
      break;
  }
}

}  // namespace velmora::oss
