// Cached Baidu metadata of a task's files: the BdFileInfoStorage record (a row of bd_file_info)
// and BdFileInfoStore, its operations. The metadata travels as the JSON text of the Baidu
// client's file record; this module neither encodes nor decodes it, the caller does.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace velmora {

// A value type; members are the columns of bd_file_info.
struct BdFileInfoStorage {
  std::string id;  // decimal task id immediately followed by the decimal Baidu file id
  std::string fmd5;
  int64_t task_id = 0;
  std::string info;  // JSON text of the file record; "" when it could not be encoded

  // "12" and "345" give "12345".
  static std::string MakeId(int64_t task_id, int64_t fs_id);
  // info becomes the text, or "" when the encoding failed (no value).
  void SetFileInfo(std::optional<std::string> json_text) { info = json_text ? std::move(*json_text) : std::string(); }
};

struct FileInfoPage {
  std::string nptoken;  // the id of the last row read, or the token given when none was
  bool more = false;
};

// Operations on bd_file_info. Thread-safe; holds only the database, which must outlive it.
class BdFileInfoStore {
 public:
  explicit BdFileInfoStore(Db& db) : db_(db) {}

  // Stores (inserts or overwrites) the file's row. Up to three attempts, each failure logged and
  // followed by a pause of 100, 200, 300 ms; the last attempt's error is returned.
  DbStatus SaveFileInfo(int64_t task_id, int64_t fs_id, std::string_view fmd5, std::optional<std::string> info_json);

  // Key-set paging in text order of the id ("12100" before "129"): at most size rows with an id
  // after token, of the task. Each row's info is handed to decode in order; decode returns false
  // for a text it cannot read, which is then left out silently (so a page may hold fewer records
  // while more is true). The caller starts with token "0" and feeds back nptoken.
  std::expected<FileInfoPage, DbError> ListFileInfo(int64_t task_id, std::string_view token, int64_t size,
                                                    const std::function<bool(std::string_view info)>& decode);

  DbStatus DeleteByTaskid(int64_t task_id);

 private:
  Db& db_;
};

}  // namespace velmora
