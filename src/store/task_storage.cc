/*
 * Maps TaskStorage to its table, derives a task's stored source list and identity hash, and runs
 * the task queries. TaskStore methods build a Where or Expr and hand it to the record-mapping
 * functions, which produce the SQL. For a new task the order is SetSrcPath, SetTaskMd5, then
 * SaveTask, because the hash reads src_path and CheckExist later searches by the hash.
 */
#include "store/task_storage.h"

#include <nlohmann/json.hpp>

#include "store/record_map.h"
#include "store/schema.h"
#include "util/json_text.h"
#include "util/md5.h"

namespace velmora {
namespace {

using records::Arg;
using records::Where;

// Fields pair with TaskTable's columns by position alone. Swapping two of the same type still
// compiles but stores each value in the other's column. With auto_id, the field at key must be an
// int64_t, since Insert writes the new id back through it.
const records::RecordMap<TaskStorage>& Map() {
  using T = TaskStorage;
  static const records::RecordMap<T> m{
      .table = &TaskTable(),
      .fields = {&T::id, &T::task_md5, &T::hv_uid, &T::bd_uid, &T::src_path, &T::bd_link, &T::bd_code, &T::hv_link,
                 &T::hv_code, &T::dst_file_id, &T::fmd5, &T::save_to, &T::type, &T::status, &T::progress, &T::message,
                 &T::total_file_count, &T::download_suc_file_count, &T::upload_suc_file_count, &T::create_at,
                 &T::update_at, &T::reason, &T::counted},
      .key = 0,
      .auto_id = true,
  };
  return m;
}

// Drops the row count, so a statement that matched no row counts as success. Callers that care,
// such as OverwriteTask, check the count themselves.
DbStatus Ok(const std::expected<int64_t, DbError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

void TaskStorage::SetSrcPath(const std::vector<std::string>& paths) {
  // Any exception while building or encoding the list ends here, so src_path still holds a valid
  // JSON array.
  try {
    src_path = GoJson(nlohmann::json(paths));
  } catch (const std::exception&) {
    src_path = "[]";
  }
}

void TaskStorage::SetTaskMd5() {
  // The order of the parts is fixed: stored hashes would no longer match if it changed. A link
  // task with "12", "34", "L" and "x" hashes "1234Lx". save_to is in neither form, so it does not
  // tell two tasks apart.
  if (type == "link") task_md5 = Md5Hex(hv_uid + bd_uid + bd_link + bd_code);
  else task_md5 = Md5Hex(hv_uid + bd_uid + src_path + dst_file_id);
}

void to_json(nlohmann::ordered_json& j, const TaskStorage& t) {
  // ordered_json keeps the keys in this order. Some differ from the column names, such as
  // "saveto", "dl_suc_file_count" and "created".
  j = nlohmann::ordered_json{
      {"id", t.id},
      {"task_md5", t.task_md5},
      {"hv_uid", t.hv_uid},
      {"bd_uid", t.bd_uid},
      {"src_path", t.src_path},
      {"bd_link", t.bd_link},
      {"bd_code", t.bd_code},
      {"hv_link", t.hv_link},
      {"hv_code", t.hv_code},
      {"dst_file_id", t.dst_file_id},
      {"fmd5", t.fmd5},
      {"saveto", t.save_to},
      {"type", t.type},
      {"status", t.status},
      {"progress", t.progress},
      {"message", t.message},
      {"total_file_count", t.total_file_count},
      {"dl_suc_file_count", t.download_suc_file_count},
      {"up_suc_file_count", t.upload_suc_file_count},
      {"created", FormatRFC3339Nano(t.create_at)},
      {"updated", FormatRFC3339Nano(t.update_at)},
      {"reason", t.reason},
      {"counted", t.counted},
  };
}

std::expected<Page<TaskStorage>, DbError> TaskStore::ListTask(std::string_view bduid, std::string_view hvuid,
                                                              int64_t status, int64_t offset, int64_t size) {
  Where where("bd_uid = ? and hv_uid = ?", {bduid, hvuid});
  if (status == 2) where.And("status = ?", {2});
  else where.And("status in (?)", {std::vector<int64_t>{4, 1, 3}});
  // The count and the page are separate statements, so a write between them can make total
  // disagree with the list.
  auto total = records::Count(db_, TaskTable(), where);
  if (!total) return std::unexpected(total.error());
  auto page = records::FindPage(db_, Map(), where, "create_at desc", offset, size);
  if (!page) return page;
  page->total = *total;
  return page;
}

std::expected<Page<TaskStorage>, DbError> TaskStore::ListTaskByStatus(std::string_view bduid, std::string_view hvuid,
                                                                      const std::vector<int64_t>& statuses,
                                                                      int64_t offset, int64_t size) {
  Where where("bd_uid = ? and hv_uid = ?", {bduid, hvuid});
  // An empty list inside "in (?)" would match nothing, so the condition is left out to mean every
  // status.
  if (!statuses.empty()) where.And("status in (?)", {statuses});
  auto total = records::Count(db_, TaskTable(), where);
  if (!total) return std::unexpected(total.error());
  auto page = records::FindPage(db_, Map(), where, "create_at desc", offset, size);
  if (!page) return page;
  page->total = *total;
  return page;
}

std::optional<TaskStorage> TaskStore::CheckExist(std::string_view bd_uid, std::string_view hv_uid,
                                                 std::string_view task_md5) {
  auto found =
      records::First(db_, Map(), Where("bd_uid = ? and hv_uid = ? and task_md5 = ?", {bd_uid, hv_uid, task_md5}));
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::expected<TaskStorage, DbError> TaskStore::GetTaskById(int64_t id) {
  return records::First(db_, Map(), Where("id = ?", {id}));
}

DbStatus TaskStore::SaveTask(TaskStorage& task) {
  // An id of -5 would otherwise count as a key and be stored as such; 0 makes Save insert the task
  // and write the assigned id back.
  if (task.id < 0) task.id = 0;  // not a row id: the task is new
  return records::Save(db_, Map(), task);
}

DbStatus TaskStore::OverwriteTask(const TaskStorage& task) {
  auto written = records::Overwrite(db_, Map(), task);
  if (!written) return std::unexpected(written.error());
  if (*written == 0) return std::unexpected(DbError::RecordNotFound());
  return {};
}

DbStatus TaskStore::UpdateTask(const TaskStorage& task) {
  // Updates adds the id condition itself when the id is set.
  Where where;
  // With id 0, Updates adds no key condition, and an empty Where would then update every row of
  // the table.
  if (task.id <= 0) where.And("bd_uid = ? and hv_uid = ? and task_md5 = ?", {task.bd_uid, task.hv_uid, task.task_md5});
  return Ok(records::Updates(db_, Map(), task, where));
}

DbStatus TaskStore::UpdateTaskAddUpCount(const TaskStorage& task, std::string_view message, int64_t count,
                                         int64_t status) {
  Where row("id = ?", {task.id});
  // The database computes the sum from the stored value, so concurrent additions are not lost.
  // With 9 stored, a total of 10 and a count of 3, min(12, 10) gives 10.
  if (auto r = Ok(records::UpdateColumn(db_, TaskTable(), "upload_suc_file_count",
                                        records::Expression("min(upload_suc_file_count + ?, total_file_count)", {count}), row));
      !r)
    return r;
  if (!message.empty()) {
    if (auto r = Ok(records::UpdateColumn(db_, TaskTable(), "message", records::Value(message), row)); !r) return r;
  }
  // A status of 0 means leave it alone, so this method cannot reset a status to 0.
  if (status > 0) {
    if (auto r = Ok(records::UpdateColumn(db_, TaskTable(), "status", records::Value(status), row)); !r) return r;
  }
  return {};
}

DbStatus TaskStore::UpdateTaskAddDlCount(const TaskStorage& task) {
  Where row("id = ?", {task.id});
  // The total goes first because the last statement caps the counter at the stored total. With 4
  // done, an old total of 4 and a new one of 6, the counter becomes 5; in the reverse order it
  // would stay at 4.
  if (auto r = Ok(records::UpdateColumn(db_, TaskTable(), "total_file_count", records::Value(task.total_file_count),
                                        row));
      !r)
    return r;
  if (auto r = Ok(records::UpdateColumn(db_, TaskTable(), "update_at", records::Value(Time::Now()), row)); !r)
    return r;
  return Ok(records::UpdateColumn(db_, TaskTable(), "download_suc_file_count",
                                  records::Expression("min(download_suc_file_count + ?, total_file_count)", {1}), row));
}

// Deleting an id that has no row also succeeds.
DbStatus TaskStore::DeleteTask(int64_t id) { return Ok(records::Delete(db_, TaskTable(), Where("id = ?", {id}))); }

}  // namespace velmora
