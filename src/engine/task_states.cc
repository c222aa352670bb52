/*
 * Holds the helpers through which the engine saves a task's status, starts transfer records, reads
 * stored source paths and prints rows for the log. They keep no state between calls.
 * UpdateTaskStatus logs the task before it stamps the time, so the logged time is the previous
 * one.
 */
#include "engine/task_states.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace velmora::engine {

std::expected<void, Error> UpdateTaskStatus(TaskStore& store, TaskStorage& task) {
  VLOG_INFO("updateTaskStatus task info {}", DescribeTask(task));
  // Changes the caller's task too, even if the save then fails. IsStaleRun measures from this
  // time, so a successful save restarts its 30 minutes.
  task.update_at = Time::Now();
  if (auto saved = store.UpdateTask(task); !saved) {
    VLOG_ERROR("updateTaskStatus: {}", saved.error().message);
    return std::unexpected(Error::From(saved.error()));
  }
  return {};
}

std::string DescribeTask(const TaskStorage& t) {
  return fmt::format(
      "TaskStorage{{ID:{}, TaskMd5:\"{}\", HvUid:\"{}\", BdUid:\"{}\", SrcPath:\"{}\", BdLink:\"{}\", BdCode:\"{}\", "
      "DstFileID:\"{}\", SaveTo:\"{}\", Type:\"{}\", Status:{}, Progress:{}, Message:\"{}\", TotalFileCount:{}, "
      "DownloadSucFileCount:{}, UploadSucFileCount:{}, CreateAt:\"{}\", UpdateAt:\"{}\", Counted:{}}}",
      t.id, t.task_md5, t.hv_uid, t.bd_uid, t.src_path, t.bd_link, t.bd_code.empty() ? "" : "****", t.dst_file_id,
      t.save_to, t.type,
      t.status, t.progress, t.message, t.total_file_count, t.download_suc_file_count, t.upload_suc_file_count,
      FormatRFC3339Nano(t.create_at), FormatRFC3339Nano(t.update_at), t.counted);
}

std::string DescribeLog(const TansferLogStorage& l) {
  return fmt::format(
      "TansferLogStorage{{ID:{}, TaskID:{}, HvUid:\"{}\", BdUid:\"{}\", TaskMd5:\"{}\", SrcPath:\"{}\", IsDir:{}, "
      "DstFileID:\"{}\", Fmd5:\"{}\", FileSize:{}, FileName:\"{}\", Path:\"{}\", Status:{}, Hvfid:\"{}\", "
      "Hvgcid:\"{}\", SaveTo:\"{}\", Reason:\"{}\"}}",
      l.id, l.task_id, l.hv_uid, l.bd_uid, l.task_md5, l.src_path, l.is_dir, l.dst_file_id, l.fmd5, l.file_size,
      l.file_name, l.path, l.status, l.hvfid, l.hvgcid, l.save_to, l.reason);
}

// Status, path, file name and reason are left for the caller to fill in before saving.
TansferLogStorage RecordOf(const TaskStorage& task, const std::string& dst_file_id) {
  TansferLogStorage l;
  l.hv_uid = task.hv_uid;
  l.bd_uid = task.bd_uid;
  l.task_id = task.id;
  l.task_md5 = task.task_md5;
  l.save_to = task.save_to;
  l.src_path = task.src_path;
  l.dst_file_id = dst_file_id;
  l.create_at = l.update_at = Time::Now();
  return l;
}

std::vector<std::string> DecodeSrcPath(const std::string& src_path) {
  std::vector<std::string> paths;
  // With exceptions turned off, malformed text yields a discarded value, which is no array and so
  // ends as an empty list.
  auto j = nlohmann::json::parse(src_path, nullptr, false);
  if (!j.is_array()) return paths;
  for (const auto& p : j) {
    // One entry that is not text voids the whole list: ["/a", 5] gives no paths, not just "/a".
    if (!p.is_string()) return {};
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

}  // namespace velmora::engine
