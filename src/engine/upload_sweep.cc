#include "engine/upload_sweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/task_states.h"
#include "util/log.h"

namespace velmora::engine {

namespace {

constexpr int64_t kTaskPage = 500;
constexpr int64_t kLogPage = 10;

// The drive file id inside a reason made like "fid:%s, ...": between the first ":" and the first
// ","; empty when there is none.
std::string DriveFileIdOf(const std::string& reason) {
  if (reason.find("fid:") == std::string::npos) return "";
  const std::string first = reason.substr(0, reason.find(','));
  const auto colon = first.find(':');
  return colon == std::string::npos ? "" : first.substr(colon + 1);
}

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

void UploadSweep::StartRedownload(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  if (stopped_ || !deps_.redownload) return;
  redownloads_.emplace_back([this, p = std::move(paths)] { deps_.redownload(p); });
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
    for (const auto& log : page->list) fn(log);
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
  Selection sel{{}, std::to_string(uid), cred->user_id};
  if (auto tasks = deps_.tasks.ListTaskByStatus(sel.bd_uid, sel.hv_uid, {kTaskWaiting, kTaskFailed}, 0, kTaskPage)) {
    for (const auto& t : tasks->list) sel.task_ids.push_back(t.id);
  }

  std::vector<std::string> missing;
  auto first = EachFailed(sel, [&](const TansferLogStorage& log) {
    std::error_code ec;
    if (!std::filesystem::exists(deps_.save_path(log.path), ec)) missing.push_back(log.path);
  });
  if (!first) return first;
  if (!missing.empty()) {
    VLOG_INFO("download file list:[{}]", fmt::join(missing, " "));
    StartRedownload(std::move(missing));
  }

  return EachFailed(sel, [&](const TansferLogStorage& log) {
    if (deps_.uploads.InFlight(log.id)) return;
    if (const std::string fid = DriveFileIdOf(log.reason); !fid.empty()) {
      if (deps_.file_log) deps_.file_log->Info("开始删除 上传失败文件的任务", {{"file_id", fid}});
      if (deps_.delete_drive_file) deps_.delete_drive_file(fid, *cred);
    }
    if (deps_.file_log) deps_.file_log->Info("GetUpFiledLog 重新开始上传 ", {{"file信息", DescribeLog(log)}});
    deps_.uploads.PushLog(log);
  });
}

}  // namespace velmora::engine
