#include "engine/upload_sweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "baidu/local_path.h"
#include "engine/drive_upload.h"
#include "engine/local_copy.h"
#include "engine/task_states.h"
#include "util/log.h"

namespace velmora::engine {

namespace {

constexpr int64_t kTaskPage = 500;
constexpr int64_t kLogPage = 10;

}  // namespace

void UploadSweep::Stop() {
  std::list<std::jthread> running;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    running.swap(redownloads_);
  }
  for (auto& t : running) t.join();
}

void UploadSweep::StartRedownload(std::vector<std::string> paths, std::string save_to) {
  std::lock_guard lock(mu_);
  if (stopped_ || !deps_.redownload) return;
  std::erase_if(paths, [&](const std::string& p) { return !redownloading_.emplace(save_to, p).second; });
  if (paths.empty()) return;
  redownloads_.emplace_back([this, p = std::move(paths), to = std::move(save_to)] {
    deps_.redownload(p, to);
    std::lock_guard done(mu_);
    for (const auto& path : p) redownloading_.erase({to, path});
  });
}

std::expected<void, Error> UploadSweep::EachFailed(const Selection& sel,
                                                    const std::function<void(const TansferLogStorage&)>& fn) {
  int64_t offset = 0;
  bool more = true;
  while (more && !sel.task_ids.empty()) {
    auto page = deps_.logs.ListTLogByStatus(sel.task_ids, sel.bd_uid, sel.hv_uid, {kLogDownloadFailed, kLogUploadFailed},
                                            offset, kLogPage);
    if (!page) {
      VLOG_ERROR("ListTLogByStatus err: {}", page.error().message);
      return std::unexpected(Error::From(page.error()));
    }
    for (const auto& log : page->list) {
      // A record that names no item (a share item refused at creation) has nothing to fetch; a
      // row doubled by an older version whose file did arrive is no failure to retry.
      if (!baidu::IsItemPath(log.path)) continue;
      if (deps_.logs.FileUploaded(log.task_id, log.bd_uid, log.hv_uid, log.file_name, log.path).value_or(false))
        continue;
      fn(log);
    }
    more = page->more;
    offset = page->next_page;
  }
  return {};
}

std::expected<void, Error> UploadSweep::GetUpFiledLog() {
  if (deps_.file_log) deps_.file_log->Info("开始删除上传失败的文件");
  // Test and set in one step: two sweeps starting together never both pass.
  if (running_.exchange(true)) return {};
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{running_};

  auto cred = deps_.creds.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录hv用户");
    return {};
  }
  const uint64_t uid = deps_.baidu_uid ? deps_.baidu_uid() : 0;
  if (uid == 0) {
    VLOG_ERROR("没有登录bd用户");
    return {};
  }
  Selection sel{{}, {}, std::to_string(uid), cred->user_id};
  if (auto tasks = deps_.tasks.ListTaskByStatus(sel.bd_uid, sel.hv_uid, {kTaskWaiting, kTaskFailed}, 0, kTaskPage)) {
    for (const auto& t : tasks->list) {
      // A queued, downloading or uploading task is its own run's concern: its copies may be
      // being written.
      if (deps_.registry.IsActiveTask(t)) continue;
      sel.task_ids.push_back(t.id);
      sel.save_to[t.id] = t.save_to;
    }
  }

  // Re-downloads by save folder: each task's files go back where its uploads look for them.
  std::map<std::string, std::vector<std::string>> incomplete;
  auto first = EachFailed(sel, [&](const TansferLogStorage& log) {
    if (log.is_dir) return;
    const std::string& save_to = sel.save_to[log.task_id];
    CopyState state = StateOfCopy(deps_.local_copy(save_to, log.path), log.file_size);
    if (state != CopyState::kComplete && state != CopyState::kDirectory) incomplete[save_to].push_back(log.path);
  });
  if (!first) return first;
  for (auto& [save_to, paths] : incomplete) {
    VLOG_INFO("download file list:[{}]", fmt::join(paths, " "));
    StartRedownload(std::move(paths), save_to);
  }

  return EachFailed(sel, [&](const TansferLogStorage& log) {
    if (deps_.uploads.InFlight(log.id)) return;
    if (const std::string fid = DriveFileIdOfReason(log.reason); !fid.empty()) {
      if (deps_.file_log) deps_.file_log->Info("开始删除 上传失败文件的任务", {{"file_id", fid}});
      if (deps_.delete_drive_file) deps_.delete_drive_file(fid, *cred);
    }
    if (deps_.file_log) deps_.file_log->Info("GetUpFiledLog 重新开始上传 ", {{"file信息", DescribeLog(log)}});
    deps_.uploads.PushLog(log);
  });
}

}  // namespace velmora::engine
