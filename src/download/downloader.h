// The ranged downloader: one remote file into one local file over several HTTP connections, with
// a monitor that hands out blocks, splits slow ranges and restarts failed connections, and an
// instance-state file that lets a later run continue where this one stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/download_status.h"
#include "download/error.h"
#include "download/instance_info.h"
#include "download/ranges.h"
#include "download/speeds.h"

namespace velmora::baidu {
class HTTPClient;
class ResponseHeaders;
}  // namespace velmora::baidu

namespace velmora::download {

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

inline constexpr int64_t kMinParallelSize = 262144;
inline constexpr int64_t kBlockSizeList[] = {131072, 262144, 1048576, 2097152, 4194304, 999LL << 30};

// The probe's findings.
struct DownloadFirstInfo {
  int64_t ContentLength = -1;  // negative: unknown
  std::string ContentMD5;
  std::string ContentCRC32;
  std::string AcceptRanges;  // "bytes" when the length is known
  std::string Referer;
};

// An answer as the probe saw it; the body holds at most the first 64 KiB, and only of 4xx/5xx answers.
struct ProbeAnswer {
  int status_code = 0;
  std::string status;  // "206 Partial Content"
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
  std::string Header(std::string_view name) const;
};

// The probe: (client, address) -> (content length, answer) or error.
using DURLCheckFunc =
    std::function<std::expected<std::pair<int64_t, ProbeAnswer>, Error>(baidu::HTTPClient&, const std::string&)>;
// Turns the body of a 4xx/5xx answer into an error, or none.
using StatusCodeBodyCheckFunc = std::function<std::optional<Error>(const std::string& body)>;

// Sends GET to `url` with the extra headers and reports the answer without reading a 2xx body.
std::expected<ProbeAnswer, Error> ProbeGet(baidu::HTTPClient& client, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers);
// The default probe: GET and the answer's content length.
std::expected<std::pair<int64_t, ProbeAnswer>, Error> DefaultDURLCheck(baidu::HTTPClient& client, const std::string& url);

// The total length from a "Content-Range" value, or -1.
int64_t ParseContentRange(std::string_view header);

// Target of a download: positional writes, and optionally a file descriptor for preallocation.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual std::expected<void, std::string> WriteAt(const char* data, size_t n, int64_t offset) = 0;
  virtual int Fd() const { return -1; }  // -1: not a file
};

// A WriterAt over an open file descriptor it does not own.
class FdWriterAt : public WriterAt {
 public:
  explicit FdWriterAt(int fd) : fd_(fd) {}
  std::expected<void, std::string> WriteAt(const char* data, size_t n, int64_t offset) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

enum class StatusCode : int {
  kPending = 0,
  kSuccessed = 1,
  kWaitToWrite_Response = 2,  // request sent, waiting for the answer
  kDownloading = 3,
  kWaitToWrite = 4,
  kInternalError = 5,
  kTooManyConnections = 6,
  kNetError = 7,
  kFailed = 8,
  kPaused = 9,
  kReseted = 10,
  kCanceled = 11,
};

// "初始化", "成功", ... ; "未知状态码" for any other value.
std::string StatusText(StatusCode code);

// One connection's work on one range. Thread-safe: the monitor and the status reporter read it
// while its run thread updates it.
class Worker {
 public:
  Worker(int id, std::string url, std::string referer, std::string accept_ranges, baidu::HTTPClient& client,
         WriterAt* writer, std::mutex& write_mu, int64_t total_size, std::shared_ptr<Range> range,
         std::chrono::milliseconds read_timeout);
  ~Worker();  // Cancel and Join
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int ID() const { return id_; }
  StatusCode GetStatus() const { return static_cast<StatusCode>(status_.load()); }
  void SetStatus(StatusCode s) { status_.store(static_cast<int>(s)); }
  bool Completed() const;  // 1 or 11
  bool Failed() const;     // 5 to 8
  std::optional<Error> Err() const;
  const std::shared_ptr<Range>& GetRange() const { return range_; }
  int64_t GetSpeeds() { return speeds_.GetSpeeds(); }
  void SetDownloadStatus(std::shared_ptr<DownloadStatus> status) { download_status_ = std::move(status); }

  // Runs the worker on a new thread; a run still in progress is stopped first and the new run
  // waits until it has left.
  void Start();
  // Stops the current run (status 10) and starts a new one.
  void Reset();
  // Stops the current run for good (status 11).
  void Cancel();
  // Waits for every run thread of this worker.
  void Join();

 private:
  struct RunSignals;
  void Execute(std::shared_ptr<RunSignals> signals);
  void Finish(StatusCode status, std::optional<Error> err);

  const int id_;
  const std::string url_, referer_, accept_ranges_;
  baidu::HTTPClient& client_;
  WriterAt* writer_;
  std::mutex& write_mu_;
  const int64_t total_size_;
  const std::shared_ptr<Range> range_;
  const std::chrono::milliseconds read_timeout_;
  Speeds speeds_;
  std::shared_ptr<DownloadStatus> download_status_;
  std::atomic<int> status_{0};
  std::mutex exec_mu_;  // held for a whole run

  mutable std::mutex mu_;
  std::optional<Error> err_;                  // guarded by mu_
  std::shared_ptr<RunSignals> current_;       // guarded by mu_
  std::vector<std::jthread> threads_;         // guarded by mu_
  std::vector<std::shared_ptr<std::atomic<bool>>> thread_done_;  // guarded by mu_
};

// At most `max` resets, block hand-outs and splits in any 9 seconds. Thread-safe.
class ResetController {
 public:
  explicit ResetController(int max = 80, std::chrono::milliseconds window = std::chrono::seconds(9))
      : max_(max), window_(window) {}
  void AddResetNum();
  bool CanReset();

 private:
  void ExpireLocked();
  const int max_;
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> entries_;  // guarded by mu_
};

// Called every second while a download runs. The visitor walks the workers in list order until
// the callback answers false.
using RangeWorkerFunc = std::function<bool(int index, Worker& worker)>;
using WorkerVisitor = std::function<void(const RangeWorkerFunc&)>;
using DownloadStatusFunc = std::function<void(const DownloadStatuser& status, const WorkerVisitor& visitor)>;

// Not thread-safe except Cancel, which any thread may call while Execute runs.
class Downloader {
 public:
  // `writer` must outlive the downloader; `client` is set with SetClient before Execute.
  Downloader(std::string durl, WriterAt* writer, std::optional<Config> config = std::nullopt);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void SetClient(baidu::HTTPClient* client) { client_ = client; }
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

  // Runs the download to its end on the calling thread; every thread it starts is joined before
  // it returns. On failure the target and the instance-state file stay for a later run.
  std::expected<void, Error> Execute();
  // Ends a running Execute with "download canceled"; progress is saved for a later run.
  void Cancel();

 private:
  class Monitor;
  class InstanceState;

  const std::string durl_;
  WriterAt* writer_;
  Config config_;
  baidu::HTTPClient* client_ = nullptr;
  DURLCheckFunc durl_check_;
  StatusCodeBodyCheckFunc body_check_;
  std::optional<DownloadFirstInfo> first_info_;
  DownloadStatusFunc on_status_;
  std::function<void()> on_execute_, on_success_, on_finish_, on_cancel_;
  std::chrono::milliseconds read_timeout_{30'000};

  std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;             // guarded by mu_
  Monitor* running_monitor_ = nullptr;  // guarded by mu_
};

}  // namespace velmora::download
