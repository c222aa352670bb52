/*
 * Keeps the transfer records in log_storages: paged lists, save, update, lookup, delete and
 * figures drawn from them. Plain reads and writes go through the records helpers with one shared
 * map, while the questions that need aggregates or subqueries are SQL written here. SaveTlog looks
 * for a stored row first, then either inserts or hands over to UpdateTlog with the id it found.
 * Database errors reach the caller, except in CheckExist and FileUploaded, which turn them into an
 * empty result.
 */
#include "store/transfer_log_storage.h"

#include <nlohmann/json.hpp>

#include "store/record_map.h"
#include "store/schema.h"

namespace velmora {
namespace {

using records::Where;

// Built on the first call, which C++ makes thread-safe for a local static, and shared afterwards.
// The key is the position of id in the field list, so id has to stay first.
const records::RecordMap<TansferLogStorage>& Map() {
  using T = TansferLogStorage;
  static const records::RecordMap<T> m{
      .table = &TransferLogTable(),
      .fields = {&T::id, &T::task_id, &T::hv_uid, &T::bd_uid, &T::task_md5, &T::src_path, &T::is_dir, &T::dst_file_id,
                 &T::fmd5, &T::file_size, &T::file_name, &T::path, &T::status, &T::hvfid, &T::hvgcid, &T::save_to,
                 &T::create_at, &T::update_at, &T::reason},
      .key = 0,
      .auto_id = true,
  };
  return m;
}

}  // namespace

// ordered_json keeps the keys as listed here, so moving an entry changes the text that readers
// get.
void to_json(nlohmann::ordered_json& j, const TansferLogStorage& t) {
  j = nlohmann::ordered_json{
      {"id", t.id},
      {"task_id", t.task_id},
      {"hv_uid", t.hv_uid},
      {"bd_uid", t.bd_uid},
      {"task_md5", t.task_md5},
      {"src_path", t.src_path},
      {"is_dir", t.is_dir},
      {"dst_file_id", t.dst_file_id},
      {"fmd5", t.fmd5},
      {"file_size", t.file_size},
      {"file_name", t.file_name},
      {"path", t.path},
      {"status", t.status},
      {"hvfid", t.hvfid},
      {"hvgcid", t.hvgcid},
      {"saveto", t.save_to},
      {"created", FormatRFC3339Nano(t.create_at)},
      {"updated", FormatRFC3339Nano(t.update_at)},
      {"reason", t.reason},
  };
}

std::expected<Page<TansferLogStorage>, DbError> TansferLogStore::ListTLog(std::string_view bduid,
                                                                          std::string_view hvuid, int64_t taskid,
                                                                          const std::vector<int64_t>& statuses,
                                                                          int64_t offset, int64_t size) {
  Where where("bd_uid = ? and hv_uid = ? and task_id = ? and is_dir = false", {bduid, hvuid, taskid});
  // An empty list leaves "in (?)" nothing to compare with, so the condition is added only when
  // there are values.
  if (!statuses.empty()) where.And("status in (?)", {statuses});
  return records::FindPage(db_, Map(), where, "update_at desc", offset, size);
}

std::expected<Page<TansferLogStorage>, DbError> TansferLogStore::ListTLogByStatus(
    const std::vector<int64_t>& task_ids, std::string_view bduid, std::string_view hvuid,
    const std::vector<int64_t>& statuses, int64_t offset, int64_t size) {
  Where where("bd_uid = ? and hv_uid = ?", {bduid, hvuid});
  // The two lists narrow the result independently: task ids 7 and 9 with no statuses give the rows
  // of both tasks in every status.
  if (!task_ids.empty()) where.And("task_id in (?)", {task_ids});
  if (!statuses.empty()) where.And("status in (?)", {statuses});
  return records::FindPage(db_, Map(), where, "update_at desc", offset, size);
}

DbStatus TansferLogStore::SaveTlog(TansferLogStorage& log) {
  Where where;
  // An id of 0 or below names no row, so these columns together identify the file. A row that
  // differs in path alone counts as another file and leads to an insert.
  if (log.id <= 0) {
    where.And("task_id = ? and hv_uid = ? and bd_uid = ? and task_md5 = ? and dst_file_id = ? and file_name = ? and path = ?",
              {log.task_id, log.hv_uid, log.bd_uid, log.task_md5, log.dst_file_id, log.file_name, log.path});
  } else {
    where.And("id = ?", {log.id});
  }
  auto stored = records::First(db_, Map(), where);
  if (!stored) {
    // Only a missing row may lead to an insert; going on after another error could add a second
    // row for the same file.
    if (!stored.error().NotFound()) return std::unexpected(stored.error());
    if (log.id < 0) log.id = 0;  // not a row id: let the database assign one
    return records::Insert(db_, Map(), log);
  }
  // With the stored id set, UpdateTlog goes by id and does not need its search by fmd5.
  log.id = stored->id;
  // Example: the stored row has status 2 and the caller reports 3 with a reason. The caller's
  // record is set back to 2 before the update, which still receives its other fields.
  if (stored->status == kStatusUploaded) {
    // A partial update cannot write "", so one space replaces an earlier failure's reason.
    log.status = kStatusUploaded;
    log.reason = " ";
  }
  return UpdateTlog(log);
}

DbStatus TansferLogStore::UpdateTlog(TansferLogStorage& log) {
  // The caller's record is stamped too, so it shows the time handed to the update.
  log.update_at = Time::Now();
  Where where;
  // With an id the condition stays empty and the record's own key selects the row.
  if (log.id == 0) where.And("bd_uid = ? and hv_uid = ? and task_id = ? and fmd5 = ?", {log.bd_uid, log.hv_uid, log.task_id, log.fmd5});
  auto r = records::Updates(db_, Map(), log, where);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<TansferLogStorage> TansferLogStore::CheckExist(int64_t taskid, std::string_view bduid,
                                                            std::string_view hvuid, std::string_view file_name,
                                                            std::string_view path) {
  auto found = records::First(
      db_, Map(),
      Where("bd_uid = ? and hv_uid = ? and task_id = ? and file_name = ? and path =?", {bduid, hvuid, taskid, file_name, path}));
  // No match and a failed query look alike here, so an empty result does not prove that the row is
  // missing.
  if (!found) return std::nullopt;
  // Moves the strings out of the local result instead of copying them.
  return std::move(*found);
}

// The condition names only the task, so rows of every account pair go, folders included.
DbStatus TansferLogStore::DeleteByTaskId(int64_t task_id) {
  auto r = records::Delete(db_, TransferLogTable(), Where("task_id = ?", {task_id}));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<bool> TansferLogStore::FileUploaded(int64_t taskid, std::string_view bduid, std::string_view hvuid,
                                                  std::string_view file_name, std::string_view path) {
  int64_t rows = 0, uploaded = 0;
  // The order follows the question marks in the text: the one inside max() comes before those of
  // the WHERE clause, so the status leads.
  const DbValue args[] = {kStatusUploaded, taskid, std::string(hvuid), std::string(bduid), std::string(file_name),
                          std::string(path)};
  // The comparison yields 0 or 1, so max() tells whether any row is uploaded: statuses 4 and 2
  // give 2 rows and 1, a lone 4 gives 1 row and 0. Over no rows max() is NULL, which coalesce
  // turns into 0.
  auto q = db_.Query(
      "SELECT count(*), coalesce(max(status = ?), 0) FROM log_storages "
      "WHERE task_id = ? AND hv_uid = ? AND bd_uid = ? AND file_name = ? AND path = ?",
      args, [&](const DbRow& row) {
        rows = row.Int(0);
        uploaded = row.Int(1);
      });
  // An aggregate query returns a row even when nothing matches, so a missing record shows as a
  // count of 0.
  if (!q || rows == 0) return std::nullopt;
  return uploaded != 0;
}

std::expected<TansferLogStore::FileCounts, DbError> TansferLogStore::CountFiles(int64_t task_id) {
  FileCounts counts;
  // Task and status appear twice because both subqueries have their own question marks.
  const DbValue args[] = {task_id, kStatusUploaded, task_id, kStatusUploaded};
  // Example: path /a has rows with status 4 and 2, /b has one with 3. That gives uploaded 1 and
  // failed 1, as NOT EXISTS drops /a from the failures.
  auto q = db_.Query(
      "SELECT (SELECT count(DISTINCT path) FROM log_storages WHERE task_id = ? AND is_dir = false AND status = ?), "
      "(SELECT count(DISTINCT f.path) FROM log_storages AS f WHERE f.task_id = ? AND f.status IN (3, 4) AND NOT EXISTS "
      "(SELECT 1 FROM log_storages AS u WHERE u.task_id = f.task_id AND u.path = f.path AND u.status = ?))",
      args, [&](const DbRow& row) {
        counts.uploaded = row.Int(0);
        counts.failed = row.Int(1);
      });
  if (!q) return std::unexpected(q.error());
  return counts;
}

std::expected<std::set<std::string>, DbError> TansferLogStore::PathsPendingElsewhere(int64_t task_id) {
  std::set<std::string> paths;
  const DbValue args[] = {task_id, kStatusUploaded, task_id};
  // Status is tested row by row: one row of another task that is not uploaded is enough to list
  // the path.
  auto q = db_.Query(
      "SELECT DISTINCT path FROM log_storages WHERE task_id <> ? AND status <> ? AND path IN "
      "(SELECT path FROM log_storages WHERE task_id = ?)",
      args, [&](const DbRow& row) { paths.emplace(row.Text(0)); });
  // An error must not pass for an empty set, which would say that no other task is waiting for
  // these paths.
  if (!q) return std::unexpected(q.error());
  return paths;
}

}  // namespace velmora
