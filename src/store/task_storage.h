// Migration tasks: the TaskStorage record (one row of task_storages) and TaskStore, the
// operations the engine and the page run on that table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/db.h"
#include "store/page.h"
#include "util/time_text.h"

namespace velmora {

// One migration task. A value type; members are the columns of task_storages.
struct TaskStorage {
  int64_t id = 0;
  std::string task_md5;
  std::string hv_uid;
  std::string bd_uid;
  std::string src_path;  // JSON array of the Baidu source paths, see SetSrcPath
  std::string bd_link;
  std::string bd_code;
  std::string hv_link;
  std::string hv_code;
  std::string dst_file_id;
  std::string fmd5;
  std::string save_to;
  std::string type;  // "file" or "link"
  int64_t status = 0;
  int64_t progress = 0;
  std::string message;
  int64_t total_file_count = 0;
  int64_t download_suc_file_count = 0;
  int64_t upload_suc_file_count = 0;
  Time create_at;
  Time update_at;
  std::string reason;
  bool counted = false;

  // src_path becomes the compact JSON text of the list ("[]" if it cannot be encoded).
  void SetSrcPath(const std::vector<std::string>& paths);
  // task_md5 becomes the MD5 of the task's identity: for a "link" task hv_uid, bd_uid, bd_link,
  // bd_code; for any other hv_uid, bd_uid, src_path (as stored), dst_file_id; no separators.
  // Set src_path first.
  void SetTaskMd5();
};

// The page's JSON form: keys "id", "task_md5", ..., "saveto", "created", "updated", ...,
// times in RFC 3339 with nanoseconds.
void to_json(nlohmann::ordered_json& j, const TaskStorage& t);

// Operations on task_storages. Thread-safe; holds only the database, which must outlive it.
class TaskStore {
 public:
  explicit TaskStore(Db& db) : db_(db) {}

  // The tasks of the pair of accounts, newest first (create_at desc). status 2 lists the
  // finished group (status 2); any other value the in-progress group (statuses 4, 1, 3).
  // total counts the whole group.
  std::expected<Page<TaskStorage>, DbError> ListTask(std::string_view bduid, std::string_view hvuid, int64_t status,
                                                     int64_t offset, int64_t size);
  // As ListTask with the statuses given; an empty list means every status.
  std::expected<Page<TaskStorage>, DbError> ListTaskByStatus(std::string_view bduid, std::string_view hvuid,
                                                             const std::vector<int64_t>& statuses, int64_t offset,
                                                             int64_t size);
  // The first task with that identity; none on any error.
  std::optional<TaskStorage> CheckExist(std::string_view bd_uid, std::string_view hv_uid, std::string_view task_md5);
  // "record not found" when there is no such task.
  std::expected<TaskStorage, DbError> GetTaskById(int64_t id);
  // Every column: of the row with the task's id when positive (inserted when missing); a task
  // without id is inserted and gets its id.
  DbStatus SaveTask(TaskStorage& task);
  // Every column of the row with the task's id; never inserts, so a task deleted meanwhile stays
  // deleted ("record not found").
  DbStatus OverwriteTask(const TaskStorage& task);
  // Only the non-zero fields, on the row with the task's id when positive, otherwise on the rows
  // of its identity (bd_uid, hv_uid, task_md5).
  DbStatus UpdateTask(const TaskStorage& task);
  // upload_suc_file_count += count (never above total_file_count: a file uploaded twice counts
  // once); then message when not empty; then status when > 0. Each its own statement; the first
  // failure ends it. update_at is not touched.
  DbStatus UpdateTaskAddUpCount(const TaskStorage& task, std::string_view message, int64_t count, int64_t status);
  // total_file_count = the task's; update_at = now; download_suc_file_count += 1 (never above
  // total_file_count).
  DbStatus UpdateTaskAddDlCount(const TaskStorage& task);
  DbStatus DeleteTask(int64_t id);

 private:
  Db& db_;
};

}  // namespace velmora
