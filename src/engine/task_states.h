// The engine's shared vocabulary: task and transfer-record status values, the task messages the
// page shows, and UpdateTaskStatus, the one way the engine stores a task's status.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/error.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"

namespace velmora::engine {

// Task status (column status of a task). 0 is never stored.
enum TaskStatus : int64_t {
  kTaskRunning = 1,
  kTaskFinished = 2,
  kTaskFailed = 3,
  kTaskWaiting = 4,
};

// Transfer-record status.
enum LogStatus : int64_t {
  kLogDownloaded = 1,
  kLogUploaded = 2,
  kLogDownloadFailed = 3,
  kLogUploadFailed = 4,
};

inline constexpr const char* kMsgWaiting = "任务等待中...";
inline constexpr const char* kMsgStarting = "任务启动中...";
inline constexpr const char* kMsgCounting = "正在统计文件数量...";
inline constexpr const char* kMsgCounted = "文件统计完成，开始传输";
inline constexpr const char* kMsgTransferring = "正在传输...";
inline constexpr const char* kMsgTransferDone = "传输完成";
inline constexpr const char* kMsgTaskDone = "任务完成";
inline constexpr const char* kMsgTaskFailed = "任务失败";

// Stores the task's status: update_at becomes now, then only the non-zero fields are written (an
// empty message or a 0 count never overwrites the stored one). Errors are logged and returned.
// Thread-safe as the store is.
std::expected<void, Error> UpdateTaskStatus(TaskStore& store, TaskStorage& task);

// A new transfer record of one of the task's files, with what the task gives every record: its
// accounts, id, md5 (so re-runs find the same row), source paths, save folder (where the copy
// lies) and destination; created and updated now. The file and the outcome are the caller's.
TansferLogStorage RecordOf(const TaskStorage& task, const std::string& dst_file_id);

// A task's or record's stored source paths (a JSON list of texts); anything else is no path.
std::vector<std::string> DecodeSrcPath(const std::string& src_path);

// A task or transfer record as a console line shows it: every field with its name, a share's
// extraction code masked (it opens the share).
std::string DescribeTask(const TaskStorage& task);
std::string DescribeLog(const TansferLogStorage& log);

}  // namespace velmora::engine
