/*
 * Judges a staged copy from file-system state alone and removes it with its state file.
 * File-system failures come back through error codes: an unreadable status counts as missing, and
 * failed removals are dropped.
 */
#include "engine/local_copy.h"

#include "download/file_check.h"

namespace velmora::engine {
namespace fs = std::filesystem;

CopyState StateOfCopy(const fs::path& local, int64_t size) {
  std::error_code ec;
  auto status = fs::status(local, ec);
  if (fs::is_directory(status)) return CopyState::kDirectory;
  if (!fs::exists(status)) return CopyState::kMissing;
  // Comes before the size test, since a target sized in advance can match while its bytes are
  // still incomplete.
  if (fs::exists(download::InstanceStatePathOf(local.string()), ec)) return CopyState::kDownloading;
  const auto have = fs::file_size(local, ec);
  // A failed file_size yields -1 once cast, so the error code is tested as well as the number.
  if (ec || static_cast<int64_t>(have) != size) return CopyState::kWrongSize;
  return CopyState::kComplete;
}

std::string CopyStateText(CopyState state) {
  switch (state) {
    case CopyState::kComplete: return "";
    case CopyState::kMissing: return "file not exist";
    case CopyState::kDirectory: return "path is a directory";
    case CopyState::kDownloading: return "本地文件未下载完成";
    case CopyState::kWrongSize: return "本地文件大小与网盘记录不一致";
  }
  return "";
}

void RemoveCopy(const fs::path& local) {
  std::error_code ec;
  fs::remove(local, ec);
  fs::remove(download::InstanceStatePathOf(local.string()), ec);
}

}  // namespace velmora::engine
