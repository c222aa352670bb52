/*
 * Saves, pages and deletes rows of bd_file_info through the generic record helpers, with Map()
 * telling them which members make up a row. The id is built from the task id and the file id, so
 * saving the same file again addresses the same row. Listing asks for one row beyond the page to
 * learn whether more follow, then hands the text of the rows it keeps to the caller's decoder.
 */
#include "store/bd_file_info_storage.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "store/record_map.h"
#include "store/schema.h"
#include "util/log.h"

namespace velmora {
namespace {

using records::Where;

const records::RecordMap<BdFileInfoStorage>& Map() {
  using T = BdFileInfoStorage;
  static const records::RecordMap<T> m{
      .table = &FileInfoTable(),
      .fields = {&T::id, &T::fmd5, &T::task_id, &T::info},
      .key = 0,
      .auto_id = false,
  };
  return m;
}

}  // namespace

std::string BdFileInfoStorage::MakeId(int64_t task_id, int64_t fs_id) { return fmt::format("{}{}", task_id, fs_id); }

DbStatus BdFileInfoStore::SaveFileInfo(int64_t task_id, int64_t fs_id, std::string_view fmd5,
                                       std::optional<std::string> info_json) {
  BdFileInfoStorage rec;
  rec.id = BdFileInfoStorage::MakeId(task_id, fs_id);
  rec.task_id = task_id;
  rec.fmd5 = fmd5;
  rec.SetFileInfo(std::move(info_json));
  DbStatus result;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    result = records::Save(db_, Map(), rec);
    if (result) break;
    VLOG_ERROR("SaveFileInfo {} attempt {}: {}", rec.id, attempt, result.error().message);
    // The pause follows the third failure as well, so a save that never succeeds holds the caller
    // for 600 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  return result;
}

std::expected<FileInfoPage, DbError> BdFileInfoStore::ListFileInfo(
    int64_t task_id, std::string_view token, int64_t size, const std::function<bool(std::string_view info)>& decode) {
  // The id is declared varchar, so the comparison and the order are those of text; the token
  // is bound as text for the same reason.
  auto rows = records::Find(db_, Map(), Where("id > ? and task_id = ?", {std::string(token), task_id}), "id asc",
                            size + 1);
  if (!rows) return std::unexpected(rows.error());
  FileInfoPage page;
  page.nptoken = std::string(token);
  // With size 2 and three rows found, the third is dropped and more is set; the token then comes
  // from the second row, so the next page begins with the dropped one.
  if (static_cast<int64_t>(rows->size()) > size) {
    rows->resize(static_cast<size_t>(size));
    page.more = true;
  }
  if (!rows->empty()) page.nptoken = rows->back().id;
  for (const auto& row : *rows) decode(row.info);
  return page;
}

DbStatus BdFileInfoStore::DeleteByTaskid(int64_t task_id) {
  auto r = records::Delete(db_, FileInfoTable(), Where("task_id = ?", {task_id}));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace velmora
