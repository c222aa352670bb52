// The ranged downloader: one remote file into one local file over several HTTP connections, with
// a monitor that hands out blocks, splits slow ranges and restarts failed connections, and an
// instance-state file that lets a later run continue where this one stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/buffer_pool.h"
#include "download/download_status.h"
#include "download/error.h"
#include "download/file_hashes.h"
#include "download/instance_info.h"
#include "download/probe.h"
#include "download/ranges.h"
#include "download/worker.h"

namespace velmora::net {
class HTTPClient;
}  // namespace velmora::net

namespace velmora::download {

class Monitor;

struct Config {
  RangeGenMode Mode = RangeGenMode::kBlockSize;
  int MaxParallel = 5;
  int CacheSize = 8192;  // read buffer of a worker, bytes
  int64_t BlockSize = 0;  // carried for callers; the downloader picks block sizes by file size
  int64_t MaxRate = 0;    // bytes per second; below 1: none
  download::InstanceStateStorageFormat InstanceStateStorageFormat = download::InstanceStateStorageFormat::kProtoBuf;
  std::string InstanceStatePath;  // empty: none
  bool IsTest = false;            // nothing is written
  bool TryHTTP = false;
};

inline constexpr int64_t kBlockSizeList[] = {131072, 262144, 1048576, 2097152, 4194304, 999LL << 30};

// Called every second while a download runs. The visitor walks the workers in list order until
// the callback answers false.
using RangeWorkerFunc = std::function<bool(int index, Worker& worker)>;
using WorkerVisitor = std::function<void(const RangeWorkerFunc&)>;
using DownloadStatusFunc = std::function<void(const DownloadStatuser& status, const WorkerVisitor& visitor)>;

// Not thread-safe except Cancel, which any thread may call while Execute runs.
class Downloader {
 public:
  // `writer` and `buffers` (the program's read-buffer pool) must outlive the downloader; `client`
  // is set with SetClient before Execute.
  Downloader(std::string durl, WriterAt* writer, BufferPool& buffers, std::optional<Config> config = std::nullopt);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void SetClient(net::HTTPClient* client) { client_ = client; }
  void SetDURLCheckFunc(DURLCheckFunc f) { durl_check_ = std::move(f); }
  void SetStatusCodeBodyCheckFunc(StatusCodeBodyCheckFunc f) { body_check_ = std::move(f); }
  void SetFirstInfo(DownloadFirstInfo info) { first_info_ = std::move(info); }
  void OnDownloadStatusEvent(DownloadStatusFunc f) { on_status_ = std::move(f); }
  void OnExecute(std::function<void()> f) { on_execute_ = std::move(f); }
  void OnSuccess(std::function<void()> f) { on_success_ = std::move(f); }
  void OnFinish(std::function<void()> f) { on_finish_ = std::move(f); }
  void OnCancel(std::function<void()> f) { on_cancel_ = std::move(f); }
  // A connection that delivers no byte for this long fails and is restarted (default 30 s).
  void SetReadTimeout(std::chrono::milliseconds d) { read_timeout_ = d; }
  // Longest pause of the completion checker (default 1 s); a worker's end wakes it sooner.
  void SetCompletionCheckInterval(std::chrono::milliseconds d) { check_interval_ = d; }
  // Where the free space of the target's file system is read (platform::FreeSpace by default):
  // a ranged download whose missing bytes exceed it fails before anything is written. Tests
  // report small figures here rather than fill a disk.
  using FreeSpaceFunc = std::function<std::expected<int64_t, std::string>(int fd)>;
  void SetFreeSpaceFunc(FreeSpaceFunc f) { free_space_ = std::move(f); }
  // Hash the target while it is written (incremental_hasher.h); a resumed download hashes the
  // part it had from disk. Off by default.
  void SetHashing(bool on) { hashing_ = on; }
  // After a successful Execute with hashing on: the target's size, MD5 and gcid (check
  // kNotChecked); none when the target is no file or could not be read back.
  const std::optional<FileHashes>& Hashes() const { return hashes_; }

  // Runs the download to its end on the calling thread; every thread it starts is joined before
  // it returns. On failure the target and the instance-state file stay for a later run.
  std::expected<void, Error> Execute();
  // Ends a running Execute with "download canceled"; progress is saved for a later run.
  void Cancel();

 private:
  const std::string durl_;
  WriterAt* writer_;
  BufferPool& buffers_;
  Config config_;
  net::HTTPClient* client_ = nullptr;
  DURLCheckFunc durl_check_;
  StatusCodeBodyCheckFunc body_check_;
  std::optional<DownloadFirstInfo> first_info_;
  DownloadStatusFunc on_status_;
  std::function<void()> on_execute_, on_success_, on_finish_, on_cancel_;
  std::chrono::milliseconds read_timeout_{30'000};
  std::chrono::milliseconds check_interval_{1000};
  FreeSpaceFunc free_space_;
  bool hashing_ = false;
  std::optional<FileHashes> hashes_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;             // guarded by mu_
  Monitor* running_monitor_ = nullptr;  // guarded by mu_
};

}  // namespace velmora::download
