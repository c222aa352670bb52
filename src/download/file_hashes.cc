/*
 * Keeps file hashes by path, tied to the device, inode, change time and size that stat reports in
 * Put, so that Find returns them only while a fresh stat agrees on all four.
 */
#include "download/file_hashes.h"

#include <sys/stat.h>

namespace velmora::download {

namespace {

int64_t ChangeTimeNs(const struct stat& st) { return int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec; }

}  // namespace

void HashLedger::Put(const std::string& path, const FileHashes& hashes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size != hashes.size) return;
  std::lock_guard lock(mu_);
  entries_[path] = Entry{st.st_dev, st.st_ino, ChangeTimeNs(st), hashes};
}

std::optional<FileHashes> HashLedger::Find(const std::string& path) const {
  struct stat st {};
  // The stat runs before the lock is taken, so a slow file system does not hold up other callers.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.dev != st.st_dev || e.ino != st.st_ino || e.ctime_ns != ChangeTimeNs(st) || e.hashes.size != st.st_size)
    return std::nullopt;
  return e.hashes;
}

void HashLedger::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  entries_.erase(path);
}

}  // namespace velmora::download
