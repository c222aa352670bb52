// The instance-state file of a ranged download: where a later run continues. Saving writes a
// temporary file beside it and renames it over, so a crash leaves the previous or the new state,
// never a mix. Not thread-safe; the downloader's monitor thread alone saves.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "download/error.h"
#include "download/instance_info.h"

namespace velmora::download {

class InstanceState {
 public:
  InstanceState(std::string path, InstanceStateStorageFormat format) : path_(std::move(path)), format_(format) {}

  // Creates the file when missing: its presence marks the target unfinished. Twice: "already initInstanceState".
  std::expected<void, Error> Open();
  // The saved state, none for an empty or undecodable file; error for an unreadable one.
  std::expected<std::optional<DownloadInstanceInfoExport>, Error> Load();
  // Failures only reach the trace; the download goes on.
  void Save(const DownloadInstanceInfo& info);
  void Remove();

 private:
  const std::string path_;
  const InstanceStateStorageFormat format_;
  bool opened_ = false;
  std::optional<std::string> last_;  // what the file holds now
};

}  // namespace velmora::download
