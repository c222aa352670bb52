// The download task unit: one Baidu file (or folder, or empty file) to its local save path. The
// task executor runs it, retries it when its result asks for it and calls its hooks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "baidu/file_directory.h"
#include "download/download_statistic.h"
#include "download/downloader.h"
#include "download/file_hashes.h"
#include "download/task_executor.h"

namespace velmora::baidu {
class BaiduPCS;
}

namespace velmora::download {

class NetdiskClient;

enum class DownloadMode : int { kLocate = 0, kPCSFile = 1, kPCSStream = 2 };

inline constexpr const char* kDefaultDownloadPrintFormat = "\r[%s] ↓ %s/%s %s/s in %s, left %s ............\n";

// Not thread-safe: the executor runs a unit on one thread at a time; only Cancel may be called
// from elsewhere.
class DownloadTaskUnit : public TaskUnit {
 public:
  using FileHook = std::function<void(const baidu::FileDirectory&, const TaskUnitRunResult*)>;

  Config Cfg;
  baidu::BaiduPCS* PCS = nullptr;            // must outlive the unit
  NetdiskClient* Netdisk = nullptr;          // the process's netdisk client; must outlive the unit
  BufferPool* Buffers = nullptr;             // the program's read-buffer pool; must outlive the unit
  std::string NetdiskUserAgent;              // the configuration's netdisk user agent
  std::string PCSUserAgent;                  // the configuration's PCS user agent (modes 1 and 2)
  TaskExecutor* ParentTaskExecutor = nullptr;
  DownloadStatistic* Statistic = nullptr;    // may be null
  std::string PrintFormat;
  bool IsPrintStatus = false;
  bool IsExecutedPermission = false;
  bool IsOverwrite = false;
  bool NoCheck = false;
  bool AlwaysCheck = false;                  // a migration's: the MD5 check runs whatever NoCheck says
  HashLedger* Ledger = nullptr;              // where a success leaves the file's hashes; may be null
  int DlinkPrefer = 0;
  bool ModifyMTime = false;
  DownloadMode Mode = DownloadMode::kLocate;
  std::string PcsPath;
  std::string SavePath;
  std::optional<baidu::FileDirectory> FileInfo;
  FileHook HandleSuccess;
  FileHook HandleFailed;
  std::function<void(const DownloadStatuser&)> HandleDownloadStatus;
  // Console output; standard output when unset.
  std::function<void(std::string_view)> Print;

  void SetTaskInfo(std::shared_ptr<TaskInfo> info) override { task_info_ = std::move(info); }
  std::optional<TaskUnitRunResult> Run() override;
  void OnRetry(const TaskUnitRunResult* last) override;
  void OnSuccess(const TaskUnitRunResult* last) override;
  void OnFailed(const TaskUnitRunResult* last) override;
  void OnComplete(const TaskUnitRunResult*) override {}
  std::chrono::nanoseconds RetryWait() override;

  // Ends a running download with "download canceled" (its progress stays for a later run).
  void Cancel();

 private:
  std::string Id() const;
  void Out(std::string_view text);
  // Fills the result's message and error and decides the retry.
  void HandleError(TaskUnitRunResult& result, std::string message, Error err);
  bool LocateAndDownload(TaskUnitRunResult& result);
  bool PCSDownload(TaskUnitRunResult& result);
  std::expected<void, Error> DownloadLink(const std::string& link, net::HTTPClient& client);
  bool CheckFile(TaskUnitRunResult& result);
  // The target exists with exactly the size the listing gave.
  bool HasListedSize() const;

  std::shared_ptr<TaskInfo> task_info_;
  std::optional<FileHashes> hashes_;  // this attempt's, of the file on disk
  std::string mismatched_md5_;        // the MD5 of the last download that differed from the service's
  std::mutex mu_;
  Downloader* running_ = nullptr;  // guarded by mu_
  bool canceled_ = false;          // guarded by mu_
};

}  // namespace velmora::download
