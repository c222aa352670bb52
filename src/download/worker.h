// A worker of the ranged downloader: one connection fetching one range into the target, and the
// target's positional writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/buffer_pool.h"
#include "download/download_status.h"
#include "download/error.h"
#include "download/ranges.h"
#include "download/speeds.h"

namespace velmora::net {
class HTTPClient;
struct Request;
struct Response;
struct HttpError;
}  // namespace velmora::net

namespace velmora::download {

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
  Worker(int id, std::string url, std::string referer, std::string accept_ranges, net::HTTPClient& client,
         WriterAt* writer, std::mutex& write_mu, int64_t total_size, std::shared_ptr<Range> range,
         std::chrono::milliseconds read_timeout, BufferPool& buffers);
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
  // Called on the run thread each time a run has set its final status. Set before the first Start.
  void OnRunEnd(std::function<void()> f) { on_run_end_ = std::move(f); }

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
  struct Run;
  // One run, in its steps: Prepare (false: nothing left to fetch), the request with its answer's
  // Head and Body callbacks, Flush of the buffered bytes (false: the run ends, status decided),
  // and Conclude once the request returned.
  void Execute(std::shared_ptr<RunSignals> signals);
  bool Prepare(Run& run);
  net::Request BuildRequest(Run& run);
  bool Head(Run& run, int code, const std::string& status_line, int64_t content_length,
            const std::string& content_range);
  bool Body(Run& run, std::string_view piece);
  bool Flush(Run& run);
  void Conclude(Run& run, const std::expected<net::Response, net::HttpError>& res);
  void Finish(StatusCode status, std::optional<Error> err);

  const int id_;
  const std::string url_, referer_, accept_ranges_;
  net::HTTPClient& client_;
  WriterAt* writer_;
  std::mutex& write_mu_;
  const int64_t total_size_;
  const std::shared_ptr<Range> range_;
  const std::chrono::milliseconds read_timeout_;
  BufferPool& buffers_;
  Speeds speeds_;
  std::shared_ptr<DownloadStatus> download_status_;
  std::function<void()> on_run_end_;
  std::atomic<int> status_{0};
  std::mutex exec_mu_;  // held for a whole run

  mutable std::mutex mu_;
  std::optional<Error> err_;                  // guarded by mu_
  std::shared_ptr<RunSignals> current_;       // guarded by mu_
  std::vector<std::jthread> threads_;         // guarded by mu_
  std::vector<std::shared_ptr<std::atomic<bool>>> thread_done_;  // guarded by mu_
};

}  // namespace velmora::download
