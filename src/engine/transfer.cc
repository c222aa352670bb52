#include "engine/transfer.h"

#include <filesystem>

#include "baidu/local_path.h"
#include "baidu/share_transfer.h"
#include "engine/task_states.h"
#include "util/log.h"
#include "util/md5.h"

namespace velmora::engine {
namespace {

bool Finished(const TaskStorage& task) {
  return task.status == kTaskFinished && task.total_file_count > 0 &&
         task.total_file_count == task.upload_suc_file_count;
}

constexpr const char* kReasonRefusedShareItem = "分享中的文件名无效, 未迁移";

std::string JoinBaiduPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == "/") return "/" + name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

TaskCreator::~TaskCreator() { Stop(); }

std::string TaskCreator::BaiduUid() const { return std::to_string(deps_.config.ActiveUser().UID); }

ApiResp TaskCreator::Transfer(const PageEventSink& events, const std::vector<std::string>& paths,
                              const std::string& type, const std::string& save_to, const std::string& dst_file_id,
                              const std::string& link, const std::string& code) {
  return Create(events, paths, type, save_to, dst_file_id, link, code, {});
}

ApiResp TaskCreator::Create(const PageEventSink& events, const std::vector<std::string>& paths,
                            const std::string& type, const std::string& save_to, const std::string& dst_file_id,
                            const std::string& link, const std::string& code,
                            const std::vector<std::string>& refused) {
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    return ApiResp::Fail("没有登录用户");
  }
  // A relative folder would land wherever the process happens to run, and a NUL byte would cut the
  // path short at the system call: both name a place the user did not mean.
  if (save_to.find('\0') != std::string::npos) return ApiResp::Fail("保存目录不能包含空字符");
  if (!save_to.empty() && !std::filesystem::path(save_to).is_absolute()) return ApiResp::Fail("保存目录必须是绝对路径");
  TaskStorage task;
  task.hv_uid = cred->user_id;
  task.bd_uid = BaiduUid();
  task.dst_file_id = dst_file_id;
  task.status = kTaskWaiting;
  task.save_to = save_to;
  task.type = type;
  task.bd_link = link;
  task.bd_code = code;
  task.create_at = task.update_at = Time::Now();
  task.SetSrcPath(paths);
  task.SetTaskMd5();

  if (auto stored = deps_.tasks.CheckExist(task.bd_uid, task.hv_uid, task.task_md5)) {
    if (Finished(*stored)) return ApiResp::Fail("任务已完成");
    // Resetting the counters of a task that is queued or running would leave its run counting
    // from zero, so it could never be judged finished.
    if (deps_.worker.IsActiveTask(*stored)) {
      VLOG_INFO("task active:{}", DescribeTask(*stored));
      if (events) events(kRefreshTaskScript);
      return ApiResp::Ok();
    }
    task = *stored;
    task.download_suc_file_count = 0;
    task.upload_suc_file_count = 0;
    task.progress = 0;
    task.status = kTaskWaiting;
    VLOG_INFO("task exist:{}", DescribeTask(task));
  } else {
    if (auto inserted = deps_.tasks.SaveTask(task); !inserted) {
      VLOG_ERROR("create task: {}", inserted.error().message);
      return ApiResp::Fail(inserted.error().message);
    }
    VLOG_INFO("create task:{}", DescribeTask(task));
  }
  task.message = kMsgWaiting;
  task.reason = " ";
  (void)deps_.tasks.SaveTask(task);
  for (const auto& name : refused) {
    TansferLogStorage l = RecordOf(task, task.dst_file_id);
    l.file_name = name;
    l.path = name;  // never a Baidu path: the sweep retries only paths that name an item
    l.status = kLogDownloadFailed;
    l.reason = kReasonRefusedShareItem;
    (void)deps_.logs.SaveTlog(l);
  }
  HandToWorker(task);
  if (events) events(kRefreshTaskScript);
  return ApiResp::Ok();
}

ApiResp TaskCreator::TransferByShareLink(const PageEventSink& events, const std::string& link, const std::string& code,
                                         const std::string& dst_file_id) {
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) return ApiResp::Fail("没有登录用户");
  const std::string bd_uid = BaiduUid();
  const std::string link_md5 = Md5Hex(cred->user_id + bd_uid + link + code);
  if (auto stored = deps_.tasks.CheckExist(bd_uid, cred->user_id, link_md5)) {
    return Transfer(events, DecodeSrcPath(stored->src_path), kTaskTypeLink, "", dst_file_id, link, code);
  }
  VLOG_INFO("params: [{} ****]", link);
  // Read once: the transfer saves into this folder and the task's paths name it.
  baidu::TransferOption option;
  option.Folder = deps_.config.ActiveUser().Workdir;
  std::vector<std::string> names = baidu::RunShareTransferForHv(deps_.config, link, code, option);
  if (names.empty()) return ApiResp::Fail("转存百度分享链接失败");
  std::vector<std::string> paths, refused;
  for (const auto& name : names) {
    // Joined to the folder, such a name would name the folder, its parent or something below
    // another item: the task would take in what the share never held.
    const std::string path = JoinBaiduPath(option.Folder, name);
    if (name.empty() || name.find('/') != std::string::npos || !baidu::IsItemPath(path)) {
      VLOG_WARN("分享中的文件名无效, 跳过: \"{}\"", name);
      refused.push_back(name);
      continue;
    }
    paths.push_back(path);
  }
  return Create(events, paths, kTaskTypeLink, "", dst_file_id, link, code, refused);
}

void TaskCreator::HandToWorker(const TaskStorage& task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  std::erase_if(hand_overs_, [](HandOver& h) { return h.done->load(); });  // joins the finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  TaskWorker& worker = deps_.worker;
  hand_overs_.push_back({std::jthread([&worker, task, done] {
                           worker.PushTask(task);
                           done->store(true);
                         }),
                         done});
}

void TaskCreator::Stop() {
  std::vector<HandOver> joining;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    joining.swap(hand_overs_);
  }
  joining.clear();  // each jthread joins as it goes
}

}  // namespace velmora::engine
