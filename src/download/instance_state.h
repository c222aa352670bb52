// The instance-state file of a ranged download: where a later run continues. Saving writes a
// temporary file beside it and renames it over, so a crash leaves the previous or the new state,
// never a mix. A state claims bytes of the target, so the target's data reach the disk before a
// state that claims them does, and the temporary file reaches it before the rename: after a power
// loss the state on disk never lists as done a range the target lost.
// Not thread-safe; the downloader's monitor thread alone saves.
#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "download/error.h"
#include "download/instance_info.h"
#include "platform/file_sync.h"

namespace velmora::download {

class WriterAt;

// The file calls whose order makes a save durable; tests wrap them to watch that order.
struct StateFileOps {
  std::function<std::expected<void, std::string>(int fd)> sync_data = platform::SyncData;
  std::function<int(const char* from, const char* to)> rename = std::rename;
};

class InstanceState {
 public:
  using FileOps = StateFileOps;

  // `target` (may be null: nothing to flush) is the file the saved ranges describe; it must
  // outlive the object.
  InstanceState(std::string path, InstanceStateStorageFormat format, WriterAt* target = nullptr, FileOps ops = {})
      : path_(std::move(path)), format_(format), target_(target), ops_(std::move(ops)) {}

  // Creates the file when missing: its presence marks the target unfinished. Twice: "already initInstanceState".
  std::expected<void, Error> Open();
  // The saved state, none for an empty or undecodable file; error for an unreadable one.
  std::expected<std::optional<DownloadInstanceInfoExport>, Error> Load();
  // Failures only reach the trace; the download goes on. A target that cannot be flushed keeps
  // the previous state.
  void Save(const DownloadInstanceInfo& info);
  // The download is complete: the target's data are flushed, then the file goes (it stays when
  // the flush fails).
  void Remove();

 private:
  // The target's data on the disk; false (traced) when they may not be.
  bool SyncTarget();

  const std::string path_;
  const InstanceStateStorageFormat format_;
  WriterAt* target_;
  FileOps ops_;
  bool opened_ = false;
  std::optional<std::string> last_;  // what the file holds now
};

}  // namespace velmora::download
