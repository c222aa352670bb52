// The per-file transfer log: the TansferLogStorage record (one file or folder of a task, a row of
// log_storages) and TansferLogStore, its operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/db.h"
#include "store/page.h"
#include "util/time_text.h"

namespace velmora {

// A value type; members are the columns of log_storages.
struct TansferLogStorage {
  int64_t id = 0;
  int64_t task_id = 0;
  std::string hv_uid;
  std::string bd_uid;
  std::string task_md5;
  std::string src_path;
  bool is_dir = false;
  std::string dst_file_id;
  std::string fmd5;
  int64_t file_size = 0;
  std::string file_name;
  std::string path;
  int64_t status = 0;
  std::string hvfid;
  std::string hvgcid;
  std::string save_to;
  Time create_at;
  Time update_at;
  std::string reason;
};

// The page's JSON form ("saveto", "created", "updated"; times in RFC 3339 with nanoseconds).
void to_json(nlohmann::ordered_json& j, const TansferLogStorage& t);

// Operations on log_storages. Thread-safe; holds only the database, which must outlive it.
// Read-then-write sequences (SaveTlog) are not transactions.
class TansferLogStore {
 public:
  static constexpr int64_t kStatusUploaded = 2;

  explicit TansferLogStore(Db& db) : db_(db) {}

  // The file records (never folders) of one task, most recently updated first; statuses filter
  // when not empty.
  std::expected<Page<TansferLogStorage>, DbError> ListTLog(std::string_view bduid, std::string_view hvuid,
                                                           int64_t taskid, const std::vector<int64_t>& statuses,
                                                           int64_t offset, int64_t size);
  // Records of the pair of accounts, folders included, most recently updated first; the task ids
  // and statuses filter when not empty.
  std::expected<Page<TansferLogStorage>, DbError> ListTLogByStatus(const std::vector<int64_t>& task_ids,
                                                                   std::string_view bduid, std::string_view hvuid,
                                                                   const std::vector<int64_t>& statuses,
                                                                   int64_t offset, int64_t size);
  // Inserts the record, or updates the stored one (found by id, or without id by task, accounts,
  // task_md5, dst_file_id, file name and path). A stored success is never downgraded: the record
  // then keeps status 2 and its reason becomes " ". The record gets the row's id.
  DbStatus SaveTlog(TansferLogStorage& log);
  // update_at = now, then a partial update by id, or without id by (bd_uid, hv_uid, task_id, fmd5).
  DbStatus UpdateTlog(TansferLogStorage& log);
  // The first record of that file of the task; none on any error.
  std::optional<TansferLogStorage> CheckExist(int64_t taskid, std::string_view bduid, std::string_view hvuid,
                                              std::string_view file_name, std::string_view path);
  DbStatus DeleteByTaskId(int64_t task_id);

  // What the task's records say of that file: none when it has no record, true when one of them
  // is uploaded (older versions could leave a failed row beside it, so the first row found says
  // nothing), false otherwise. Errors read as no record.
  std::optional<bool> FileUploaded(int64_t taskid, std::string_view bduid, std::string_view hvuid,
                                   std::string_view file_name, std::string_view path);
  // A task's files by outcome, each file once however many rows it has: uploaded files, and
  // failed ones (download or upload) that have no uploaded row.
  struct FileCounts {
    int64_t uploaded = 0;
    int64_t failed = 0;
  };
  std::expected<FileCounts, DbError> CountFiles(int64_t task_id);
  // The task's Baidu paths that a record of another task, not uploaded yet, also names (its
  // staged copy may be the same file).
  std::expected<std::set<std::string>, DbError> PathsPendingElsewhere(int64_t task_id);

 private:
  Db& db_;
};

}  // namespace velmora
