#include "engine/upload_worker.h"

#include <fmt/format.h>

#include "baidu/local_path.h"
#include "engine/stop_wait.h"
#include "engine/task_states.h"
#include "util/group.h"
#include "util/log.h"
#include "util/md5.h"

namespace velmora::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStarted = "1";
constexpr const char* kSucceeded = "2";
constexpr const char* kFailed = "-1";

}  // namespace

UploadWorker::UploadWorker(Deps deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)), queue_(options_.queue_capacity), markers_(options_.markers) {}

UploadWorker::~UploadWorker() { Stop(); }

void UploadWorker::Run() {
  std::lock_guard lock(run_mu_);
  if (started_ || stop_.stop_requested()) return;
  started_ = true;
  dispatcher_ = std::jthread([this] { Dispatch(stop_.get_token()); });
  monitor_ = std::jthread([this] { Monitor(stop_.get_token()); });
  first_sweep_ = std::jthread([this] {
    if (PauseFor(stop_.get_token(), options_.first_sweep) && sweep_) sweep_();
  });
}

void UploadWorker::Stop() {
  stop_.request_stop();
  queue_.Close();
  markers_.Close();
  std::lock_guard lock(run_mu_);
  for (auto* t : {&dispatcher_, &monitor_, &first_sweep_}) {
    if (t->joinable()) t->join();
  }
  // Records still queued (or queued before Run) leave the in-flight sets with the stop.
  while (auto left = queue_.TryRecv()) Forget(*left);
}

void UploadWorker::PushLog(const TansferLogStorage& log) {
  TansferLogStorage copy = log;
  VLOG_INFO("PushLog: {} id: {}", queue_.Size(), copy.id);
  if (queue_.Closed()) return;
  {
    std::lock_guard lock(running_mu_);
    // Test and insert under one lock: two pushes of one record never both pass.
    if (!running_log_.emplace(copy.id, copy).second) return;
  }
  deps_.registry.SetTaskLog(copy.task_id, copy.id);
  if (!queue_.Send(copy, stop_.get_token())) Forget(copy);
}

bool UploadWorker::InFlight(int64_t log_id) const {
  std::lock_guard lock(running_mu_);
  return running_log_.contains(log_id);
}

void UploadWorker::Forget(const TansferLogStorage& log) {
  {
    std::lock_guard lock(running_mu_);
    running_log_.erase(log.id);
  }
  deps_.registry.DeleteTaskLog(log.task_id, log.id);
}

void UploadWorker::Reap(std::list<Runner>& runners) {
  for (auto it = runners.begin(); it != runners.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runners.erase(it);
    } else {
      ++it;
    }
  }
}

void UploadWorker::Dispatch(std::stop_token stop) {
  Group limiter(options_.uploads);
  std::optional<TaskStorage> task;  // the last task read; shared by its uploads as copies
  std::list<Runner> uploads;
  while (!stop.stop_requested()) {
    Reap(uploads);
    auto log = queue_.RecvFor(options_.poll, stop);
    if (!log) continue;
    if (!limiter.Add(stop)) {
      Forget(*log);
      break;
    }
    if (!task || task->id != log->task_id) {
      auto read = deps_.tasks.GetTaskById(log->task_id);
      if (!read) {
        VLOG_ERROR("GetTaskById: {}", read.error().message);
        Forget(*log);
        limiter.Done();
        continue;
      }
      task = std::move(*read);
    }
    if (task->message != kMsgTransferring) {
      task->message = kMsgTransferring;
      task->status = kTaskRunning;
      TaskStorage change;
      change.id = task->id;
      change.message = task->message;
      change.status = task->status;
      (void)UpdateTaskStatus(deps_.tasks, change);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    uploads.push_back(Runner{std::jthread([this, &limiter, done, stop, l = std::move(*log), md5 = task->task_md5]() mutable {
                               VLOG_INFO("before logs: {}; id:{}", queue_.Size(), l.id);
                               l.task_md5 = md5;
                               Upload(std::move(l), stop);
                               limiter.Done();
                               done->store(true);
                             }),
                             done});
  }
  for (auto& u : uploads) u.thread.join();
  uploads.clear();
  while (auto left = queue_.TryRecv()) Forget(*left);
}

fs::path UploadWorker::LocalCopy(const TansferLogStorage& log) const {
  if (!log.save_to.empty()) return baidu::LocalPathUnder(log.save_to, log.path);
  return deps_.save_path ? deps_.save_path(log.path) : fs::path();
}

void UploadWorker::Upload(TansferLogStorage log, std::stop_token stop) {
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    if (deps_.stop_download) deps_.stop_download(log.task_id);
    Forget(log);
    return;
  }
  if (log.status == kLogUploaded) {
    VLOG_INFO("文件已经创建成功");
    Forget(log);
    return;
  }
  markers_.Send(Marker{log.task_id, kStarted}, stop);
  const auto paths = DecodeSrcPath(log.src_path);
  auto uploaded = deps_.upload(paths, log.path, log.fmd5, log.dst_file_id, *cred, log.task_md5, log.save_to);
  if (!uploaded) {
    log.status = kLogUploadFailed;
    log.reason = uploaded.error().text;
    CheckErr(log.task_id, &uploaded.error());
  } else {
    log.hvgcid = uploaded->Hash;
    log.hvfid = uploaded->ID;
    log.status = kLogUploaded;
    log.reason = " ";
  }
  (void)deps_.logs.SaveTlog(log);
  if (uploaded && !log.is_dir) {
    // The staging copy has done its job; a failed upload keeps it for the retry.
    if (auto local = LocalCopy(log); !local.empty()) {
      std::error_code ec;
      fs::remove(local, ec);
    }
  }
  Forget(log);
  markers_.Send(Marker{log.task_id, uploaded ? kSucceeded : kFailed}, stop);
}

void UploadWorker::Monitor(std::stop_token stop) {
  std::map<int64_t, TaskCount> last;
  std::list<Runner> sweeps;
  auto next_tick = Clock::now() + options_.tick;
  while (!stop.stop_requested()) {
    Reap(sweeps);
    if (auto m = markers_.RecvFor(options_.poll, stop)) {
      VLOG_INFO("task info:{{ID:{} Message:{}}}", m->task_id, m->message);
      const auto now = Clock::now();
      auto it = last.find(m->task_id);
      const bool existed = it != last.end();
      if (!existed) it = last.emplace(m->task_id, TaskCount{*m, 0, 0, now}).first;
      if (m->message == kStarted) {
        ++it->second.StCount;
      } else {
        ++it->second.EndCount;
      }
      if (m->message == kSucceeded) {
        TaskStorage t;
        t.id = m->task_id;
        (void)deps_.tasks.UpdateTaskAddUpCount(t, kMsgTransferring, 1, 0);
      }
      if (existed) it->second.Timeout = now;
      continue;
    }
    if (stop.stop_requested()) break;
    if (Clock::now() >= next_tick) {
      next_tick += options_.tick;
      VLOG_INFO("timer ticker..., logs size: {}", queue_.Size());
      if (queue_.Size() < 5) StartSweep(sweeps);
      if (deps_.keep_alive) deps_.keep_alive();
      continue;
    }
    Decide(last);
  }
  for (auto& s : sweeps) s.thread.join();
}

void UploadWorker::StartSweep(std::list<Runner>& sweeps) {
  if (!sweep_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  sweeps.push_back(Runner{std::jthread([this, done] {
                            sweep_();
                            done->store(true);
                          }),
                          done});
}

void UploadWorker::Decide(std::map<int64_t, TaskCount>& last) {
  const auto now = Clock::now();
  for (auto it = last.begin(); it != last.end();) {
    const TaskCount& count = it->second;
    if (now - count.Timeout <= options_.decide_after) {
      ++it;
      continue;
    }
    auto task = deps_.tasks.GetTaskById(it->first);
    if (!task) {
      VLOG_ERROR("GetTaskById: {}", task.error().message);
      ++it;
      continue;
    }
    if (task->upload_suc_file_count < task->total_file_count) {
      if (count.StCount == count.EndCount && count.StCount > 0 && !deps_.registry.IsActiveTask(*task)) {
        if (deps_.file_log) {
          deps_.file_log->Info(fmt::format("任务失败 当前任务统计:  {{{{ID:{} Message:{}}} {} {}}}", count.Task.task_id,
                                           count.Task.message, count.StCount, count.EndCount));
        }
        task->message = kMsgTaskFailed;
        task->status = kTaskFailed;
        (void)UpdateTaskStatus(deps_.tasks, *task);
        it = last.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    task->message = kMsgTransferDone;
    task->download_suc_file_count = task->total_file_count;
    task->upload_suc_file_count = task->total_file_count;
    task->status = kTaskFinished;
    (void)UpdateTaskStatus(deps_.tasks, *task);
    it = last.erase(it);
  }
}

void UploadWorker::CheckErr(int64_t task_id, const Error* err) {
  if (!err) return;
  const std::string key = Md5Hex(err->text);
  bool stop_download = false;
  {
    std::lock_guard lock(err_mu_);
    const auto now = options_.now();
    auto it = err_map_.find(key);
    if (it == err_map_.end()) {
      err_map_.emplace(key, ErrCount{1, now});
      return;
    }
    // A Hovana error's text may carry what the service echoed back; the console gets its kind only.
    std::string counts;
    for (const auto& [k, v] : err_map_) counts += fmt::format("{}:{{Count:{}}} ", k, v.Count);
    VLOG_INFO("tid: {},errmap:map[{}] err: {}", task_id, counts,
              err->kind == Error::Kind::kHovana ? std::string("(Hovana error)") : err->text);
    const bool window_over = now - it->second.Start > options_.error_window;
    if (window_over && it->second.Count > options_.error_limit) {
      stop_download = true;
    } else {
      ++it->second.Count;
    }
    if (window_over) err_map_.erase(it);
  }
  if (stop_download && deps_.stop_download) deps_.stop_download(task_id);
}

}  // namespace velmora::engine
