// The migration download command: lists (or re-reads) a task's Baidu files, asks the engine which
// still need downloading while it counts them, then downloads those smallest first, a few at a
// time, each through a download task unit in a retrying task executor. Outcomes go back through
// the engine's callbacks. Also the plain variant without a task, and the registry of the
// executors running for tasks.
//
// Threading: one MigrateCommand serves the whole program. RunDownloadForHv and RunDownload run on
// the caller's thread until their last unit ended and may run on several threads at once (one per
// task); StopDownloadTask may be called from any thread. Every thread a run starts is joined before
// it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/file_directory.h"
#include "download/download_statistic.h"
#include "download/download_status.h"
#include "download/download_unit.h"
#include "download/file_hashes.h"
#include "download/task_executor.h"
#include "store/task_storage.h"

namespace velmora {
class BdFileInfoStore;
class FileLog;
}  // namespace velmora

namespace velmora::baidu {
class PCSConfig;
}  // namespace velmora::baidu

namespace velmora::net {
class Requester;
}  // namespace velmora::net

namespace velmora::download {

class BufferPool;
class NetdiskClient;

// Connections per file for a connection budget and a file load: 1 when the load is below 1,
// otherwise (parallel + load) / 2, at least 1.
int AverageParallel(int parallel, int load);

// The console status line of a unit: one line per second for several files at once, a line that
// rewrites itself for one file.
std::string DownloadPrintFormat(int load);

// What a run downloads and how. Zero values mean "the configuration's" where noted.
struct DownloadOptions {
  bool IsTest = false;                // nothing is written
  bool IsPrintStatus = false;         // a worker table with each status line
  bool IsExecutedPermission = false;  // always cleared by the command
  bool IsOverwrite = false;           // download even when a complete local file exists
  download::DownloadMode DownloadMode = download::DownloadMode::kLocate;
  std::string SaveTo;                 // local root; empty: the Baidu user's save folder
  int Parallel = 0;                   // connection budget; below 1: the configuration's max_parallel
  int Load = 0;                       // most files at once; below 1: the configuration's max_download_load
  int MaxRetry = 0;                   // retries per file; below 0: 3
  bool NoCheck = false;               // false: the configuration's no_check
  bool AlwaysCheck = false;           // a migration's: every checkable MD5 is compared, whatever no_check says
  bool ModifyMTime = false;           // copy the Baidu modification time
  bool FullPath = false;              // keep the whole Baidu path under the root
  int LinkPrefer = 0;                 // preferred link index
};

// The engine's side of a task's download. Any of them may be empty. Called from several threads
// at once: checkDl and updateTask from the listing threads (serialised by the command while it
// counts), the others from the executor's unit threads.
struct MigrateCallbacks {
  // Should this counted file be downloaded? False counts it as uploaded already.
  std::function<bool(const baidu::FileDirectory&)> checkDl;
  // The task's message and counters changed.
  std::function<void(TaskStorage&)> updateTask;
  // A unit succeeded / failed for good; the result is its last run's.
  std::function<void(const baidu::FileDirectory&, DownloadStatistic&, const TaskUnitRunResult&)> handleSuccess;
  std::function<void(const baidu::FileDirectory&, DownloadStatistic&, const TaskUnitRunResult&)> handleFailed;
  // Every second of each file's download.
  std::function<void(const DownloadStatuser&)> onDownloadStatusEvent;
};

// Built once at start-up; every reference must outlive it.
struct MigrateDeps {
  baidu::PCSConfig& config;        // the active Baidu user, sizes, rate limit, HTTPS switch
  net::Requester& requester;       // for the process's netdisk client
  BufferPool& buffers;             // the program's read-buffer pool
  BdFileInfoStore& file_infos;     // cached file metadata of counted tasks
  FileLog* file_log = nullptr;     // may be null
  // A folder whose listing fails while a task counts is listed again after 1, 2 and 4 times this.
  std::chrono::milliseconds list_retry_pause{1000};
};

// How a task's download stage ended; `reason` says why for anything but kDownloaded. An
// unresolved source or a failed count downloads nothing and leaves the task uncounted.
struct MigrateOutcome {
  enum class Kind {
    kDownloaded,   // counted; every file to download went through a unit (each succeeded or failed)
    kUnresolved,   // a source path could not be resolved
    kCountFailed,  // a listing or a page of the cached list failed, also after its retries
    kStopped,      // stopped: a stopped count leaves the task uncounted, files not started stay so
  };
  Kind kind = Kind::kDownloaded;
  std::string reason;
};

class MigrateCommand {
 public:
  explicit MigrateCommand(MigrateDeps deps);
  ~MigrateCommand();
  MigrateCommand(const MigrateCommand&) = delete;
  MigrateCommand& operator=(const MigrateCommand&) = delete;

  // Runs the download stage of `task` to its end. The task's counters and message are kept in the
  // local copy and handed to updateTask. A count that cannot complete (a path that does not
  // resolve, a listing that keeps failing, a stop) leaves the task uncounted, downloads nothing
  // and says so in the outcome.
  MigrateOutcome RunDownloadForHv(TaskStorage task, std::vector<std::string> paths, DownloadOptions options,
                                  MigrateCallbacks callbacks);
  // Downloads the paths without a task, callbacks or counting; folders are created.
  void RunDownload(std::vector<std::string> paths, DownloadOptions options);
  // Stops the task's running download: counting ends, no further file starts, files being
  // downloaded finish. `reason` becomes the stopped outcome's. False when no run of that task is
  // registered.
  bool StopDownloadTask(int64_t task_id, std::string reason = "任务已停止");

  // Console output (standard output when unset). Set before the first run.
  void SetPrint(std::function<void(std::string_view)> print) { print_ = std::move(print); }
  // The hashes of the files this command downloaded, by save path, until their upload forgets them.
  HashLedger& Hashes() { return hashes_; }

 private:
  struct Running;
  struct Resolved;
  class Counter;

  void Out(std::string_view text);
  // Options filled from the configuration and the paths resolved; the error's text (also said on
  // the console) when a path does not resolve.
  std::expected<Resolved, std::string> Resolve(const std::vector<std::string>& paths, DownloadOptions options);
  // The counting sources: the cached list of a counted task, or the listing of every path. The
  // error is why the count is incomplete.
  std::expected<void, std::string> CountCached(int64_t task_id, Counter& counter, std::stop_token stop);
  std::expected<void, std::string> CountListed(const Resolved& r, Counter& counter, std::stop_token stop);
  // Every counted file through a unit, smallest first; returns when the last unit ended.
  void DownloadCounted(const Resolved& r, Counter& counter, const MigrateCallbacks& callbacks, Running& running);
  std::string SavePathOf(const Resolved& r, const baidu::FileDirectory& fd) const;
  // Hands the executor the files' units, smallest first as `list` is sorted, each built when the
  // executor takes it. `callbacks` may be null; everything given must outlive the executor's run.
  void QueueUnits(const Resolved& r, std::vector<baidu::FileDirectory> list, int per_file, int load,
                  TaskExecutor& executor, DownloadStatistic& statistic, const MigrateCallbacks* callbacks);
  std::shared_ptr<DownloadTaskUnit> MakeUnit(const Resolved& r, const baidu::FileDirectory& fd, int per_file, int load,
                                             TaskExecutor& executor, DownloadStatistic& statistic);

  MigrateDeps deps_;
  std::unique_ptr<NetdiskClient> netdisk_;
  std::function<void(std::string_view)> print_;
  HashLedger hashes_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Running>> running_;  // guarded by mu_
};

}  // namespace velmora::download
