// What a running download saves to its instance-state file and how a later run restores it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "download/download_status.h"
#include "download/ranges.h"

namespace velmora::download {

// The live parts of a download: its status and every worker's range, in worker order.
struct DownloadInstanceInfo {
  std::shared_ptr<DownloadStatus> status;
  RangeList ranges;
};

// Storage formats of the instance-state file.
enum class InstanceStateStorageFormat : int { kJSON = 0, kProtoBuf = 1 };

struct RangeValue {
  int64_t begin = 0;
  int64_t end = 0;
  friend bool operator==(const RangeValue&, const RangeValue&) = default;
};

// The stored form. A plain value, not thread-safe.
struct DownloadInstanceInfoExport {
  RangeGenMode range_gen_mode = RangeGenMode::kDefault;
  int64_t total_size = 0;
  int64_t gen_begin = 0;
  int64_t block_size = 0;
  std::vector<RangeValue> ranges;

  friend bool operator==(const DownloadInstanceInfoExport&, const DownloadInstanceInfoExport&) = default;

  // Snapshot of a running download; reads the generator under its lock.
  void SetInstanceInfo(const DownloadInstanceInfo& info);
  // A fresh status (started now) and generator that continue where the snapshot stopped.
  DownloadInstanceInfo GetInstanceInfo() const;
};

// Protocol Buffers encoding (proto3: zero fields left out; an empty record encodes to nothing).
std::string EncodeInstanceInfo(const DownloadInstanceInfoExport& info, InstanceStateStorageFormat format);
// Errors carry the decoder's message.
std::expected<DownloadInstanceInfoExport, std::string> DecodeInstanceInfo(std::string_view data,
                                                                          InstanceStateStorageFormat format);

}  // namespace velmora::download
