/*
 * Moves queued transfer records through upload threads and turns their start and end markers into
 * a verdict on each task. PushLog registers a record as in flight and queues it; Dispatch reads
 * its task and runs Upload on a thread; Upload stores the outcome, forgets the record and sends a
 * marker. Monitor tallies the markers through Count and, once a task has been quiet, has Decide
 * and Judge write its final status. The tally lives on the monitor thread and needs no lock, while
 * the in-flight records and the error counts are shared and have a mutex each.
 */
#include "engine/upload_worker.h"

#include <fmt/format.h>

#include "engine/local_copy.h"
#include "util/stop_wait.h"
#include "engine/task_states.h"
#include "util/group.h"
#include "util/log.h"
#include "util/md5.h"

namespace velmora::engine {

namespace fs = std::filesystem;

namespace {

// Count takes a marker that is neither kStageEnded nor kStarted for an end, so a new code would
// raise EndCount unless Count handles it.
constexpr const char* kStarted = "1";
constexpr const char* kSucceeded = "2";
constexpr const char* kFailed = "-1";
constexpr const char* kStageEnded = "0";

}  // namespace

UploadWorker::UploadWorker(Deps deps, Options options)
    : deps_(std::move(deps)), options_(std::move(options)), queue_(options_.queue_capacity), markers_(options_.markers) {}

UploadWorker::~UploadWorker() { Stop(); }

void UploadWorker::Run() {
  // Stop requests the stop before it takes this lock, so a Run that overlaps it either sees the
  // request or has its threads in place for Stop to join.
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
  // The stop request and both closes come before the joins, because the threads may be waiting on
  // a channel. A repeated call finds nothing joinable and an empty queue.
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
    // Released before Send, which may wait on a full queue: uploads that end meanwhile need this
    // mutex in Forget.
    std::lock_guard lock(running_mu_);
    // Test and insert under one lock: two pushes of one record never both pass.
    if (!running_log_.emplace(copy.id, copy).second) return;
  }
  // Registered before it is queued; the other way round the dispatcher could finish and forget the
  // record first, and the late entry would keep the task active.
  deps_.registry.SetTaskLog(copy.task_id, copy.id);
  if (!queue_.Send(copy, stop_.get_token())) Forget(copy);
}

void UploadWorker::StageEnded(int64_t task_id, std::string failure) {
  // Goes through the marker channel like the upload results, so that the tally is changed on the
  // monitor thread alone.
  markers_.Send(Marker{task_id, kStageEnded, std::move(failure)}, stop_.get_token());
}

bool UploadWorker::InFlight(int64_t log_id) const {
  std::lock_guard lock(running_mu_);
  return running_log_.contains(log_id);
}

// Undoes both registrations of PushLog. A path that drops a record without this call would block
// later pushes of the same id and keep Judge waiting on an active task.
void UploadWorker::Forget(const TansferLogStorage& log) {
  {
    std::lock_guard lock(running_mu_);
    running_log_.erase(log.id);
  }
  deps_.registry.DeleteTaskLog(log.task_id, log.id);
}

void UploadWorker::Reap(std::list<Runner>& runners) {
  for (auto it = runners.begin(); it != runners.end();) {
    // The flag is set as the thread's last step, so the join hardly waits; threads still uploading
    // are passed over.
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
    // The wait is bounded so that ended upload threads are reaped even when no record arrives.
    auto log = queue_.RecvFor(options_.poll, stop);
    if (!log) continue;
    // The record is already out of the queue while it waits for a slot: by default 5 uploading, 1
    // held here and 20 queued make 26, and the next PushLog waits. Past this point a path that
    // drops the record must also call Done, or the slot is lost.
    if (!limiter.Add(stop)) {
      Forget(*log);
      break;
    }
    // A deleted task's queued records are dropped, also when its record was read before.
    if (deps_.registry.IsDeleted(log->task_id)) {
      Forget(*log);
      limiter.Done();
      continue;
    }
    // Read again only when the id changes: records of tasks 7, 7 and 8 cost two reads.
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
      // A fresh object with three fields set, so that counters from the cached task, which may be
      // out of date, are not handed to the store.
      TaskStorage change;
      change.id = task->id;
      change.message = task->message;
      change.status = task->status;
      (void)UpdateTaskStatus(deps_.tasks, change);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns its record and its copy of the task, since the loop may replace the cached
    // task while the upload runs.
    uploads.push_back(Runner{std::jthread([this, &limiter, done, stop, l = std::move(*log), t = *task]() mutable {
                               VLOG_INFO("before logs: {}; id:{}", queue_.Size(), l.id);
                               l.task_md5 = t.task_md5;
                               Upload(std::move(l), t, stop);
                               limiter.Done();
                               done->store(true);
                             }),
                             done});
  }
  // The upload threads use limiter, a local of this function, so they must end before it returns.
  for (auto& u : uploads) u.thread.join();
  uploads.clear();
  while (auto left = queue_.TryRecv()) Forget(*left);
}

// The on_created callback keeps a reference to the record, so the record must outlive the returned
// source.
UploadSource UploadWorker::SourceOf(TansferLogStorage& log) const {
  UploadSource source;
  source.local = deps_.local_copy ? deps_.local_copy(log.save_to, log.path) : fs::path();
  source.size = log.file_size;
  // What this record's earlier attempts left in the drive: the entry noted when it was created,
  // and the one a failure named in its reason.
  if (log.status != kLogUploaded && !log.hvfid.empty()) source.own_drive_ids.push_back(log.hvfid);
  if (std::string fid = DriveFileIdOfReason(log.reason); !fid.empty()) source.own_drive_ids.push_back(fid);
  if (log.id > 0)
    source.on_created = [this, &log](const std::string& file_id) {
      // Set in the record as well, so that the save after a failed upload still carries the id and
      // the next attempt lists it as its own. The row is updated at once, in case this attempt
      // never reaches that save.
      log.hvfid = file_id;
      deps_.registry.WhileLive(log.task_id, [&] {
        TansferLogStorage noted;
        noted.id = log.id;
        noted.hvfid = file_id;
        (void)deps_.logs.UpdateTlog(noted);
      });
    };
  return source;
}

bool UploadWorker::SaveLive(TansferLogStorage& log) {
  return deps_.registry.WhileLive(log.task_id, [&] { (void)deps_.logs.SaveTlog(log); });
}

void UploadWorker::Upload(TansferLogStorage log, const TaskStorage& task, std::stop_token stop) {
  // The staged copy lies in the task's save folder, wherever the record was written from.
  log.save_to = task.save_to;
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    if (deps_.stop_download) deps_.stop_download(log.task_id, "没有登录用户");
    // Failed rather than left as it was, so that the sweep sends it again once signed in.
    if (log.status != kLogUploaded) {
      log.status = kLogUploadFailed;
      log.reason = "没有登录用户";
      SaveLive(log);
    }
    Forget(log);
    return;
  }
  if (log.status == kLogUploaded) {
    VLOG_INFO("文件已经创建成功");
    Forget(log);
    return;
  }
  // Sent only past the early returns, so a record dropped there moves neither count, and a start
  // is matched by one end marker below.
  markers_.Send(Marker{log.task_id, kStarted, ""}, stop);
  const auto paths = DecodeSrcPath(log.src_path);
  UploadSource source = SourceOf(log);
  // These values stand if the upload never calls on_hashed; the proof then records the MD5 as
  // unchecked.
  std::string gcid, md5_check = kMd5Unchecked;
  source.on_hashed = [&](const std::string& hashed, std::string_view check) {
    gcid = hashed;
    md5_check = check;
  };
  auto uploaded = deps_.upload(paths, log.path, log.fmd5, log.dst_file_id, *cred, log.task_md5, source);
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
  // The copy goes once the drive holds the file, not for a task deleted meanwhile: its clean-up
  // decides about the copies it left.
  const bool live = SaveLive(log);
  // A proof that cannot be kept is only logged; the record stays uploaded.
  if (live && uploaded && !log.is_dir && deps_.proofs) {
    deps_.registry.WhileLive(log.task_id, [&] {
      if (auto kept = deps_.proofs->Arrived(log, md5_check, gcid, *uploaded); !kept)
        VLOG_ERROR("proof of {}: {}", log.id, kept.error().message);
    });
  }
  if (live && uploaded && !log.is_dir && !source.local.empty()) RemoveCopy(source.local);
  // The order matters: the row is saved before the record leaves the in-flight set, and the end
  // marker follows, so that Judge finds the task inactive and the outcome already in the store.
  Forget(log);
  markers_.Send(Marker{log.task_id, uploaded ? kSucceeded : kFailed, ""}, stop);
}

void UploadWorker::Monitor(std::stop_token stop) {
  std::map<int64_t, TaskCount> last;
  std::list<Runner> sweeps;
  auto next_tick = Clock::now() + options_.tick;
  while (!stop.stop_requested()) {
    Reap(sweeps);
    // Markers go first and tasks are judged only on a turn without one. By default, after a last
    // marker at 0 s, the idle turn at about 1 s leaves the task alone and the one just past 2 s
    // judges it.
    if (auto m = markers_.RecvFor(options_.poll, stop)) {
      Count(last, *m);
      continue;
    }
    if (stop.stop_requested()) break;
    if (Clock::now() >= next_tick) {
      // Advances from the due time, not from now: with 300 s ticks, one handled at 307 s is still
      // followed by one due at 600 s.
      next_tick += options_.tick;
      VLOG_INFO("timer ticker..., logs size: {}", queue_.Size());
      if (queue_.Size() < 5) StartSweep(sweeps);
      // Runs on the monitor thread, so markers are not read until it returns; once their channel
      // is full, uploads wait to report.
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
  // Needs its own thread: a sweep's pushes may wait for queue space, which uploads free only while
  // the monitor keeps reading their markers.
  sweeps.push_back(Runner{std::jthread([this, done] {
                            sweep_();
                            done->store(true);
                          }),
                          done});
}

// A marker of whatever kind sets Timeout to now, so the quiet time runs from the task's last
// marker.
void UploadWorker::Count(std::map<int64_t, TaskCount>& last, const Marker& m) {
  VLOG_INFO("task info:{{ID:{} Message:{}}}", m.task_id, m.message);
  const auto now = Clock::now();
  auto it = last.find(m.task_id);
  const bool existed = it != last.end();
  if (!existed) it = last.emplace(m.task_id, TaskCount{m, 0, 0, now, false, ""}).first;
  TaskCount& count = it->second;
  if (m.message == kStageEnded) {
    count.StageEnded = true;
    // Replaces the earlier value, so a later stage that ends without failure clears the old one.
    count.StageFailure = m.failure;
  } else if (m.message == kStarted) {
    ++count.StCount;
  } else {
    ++count.EndCount;
  }
  if (m.message == kSucceeded) {
    TaskStorage t;
    // A provisional count; a verdict written by Judge replaces it with one taken from distinct
    // files.
    t.id = m.task_id;
    (void)deps_.tasks.UpdateTaskAddUpCount(t, kMsgTransferring, 1, 0);
  }
  if (existed) count.Timeout = now;
}

void UploadWorker::Decide(std::map<int64_t, TaskCount>& last) {
  const auto now = Clock::now();
  for (auto it = last.begin(); it != last.end();) {
    // An entry Judge cannot settle keeps its Timeout, so it is tried again on the next idle turn
    // without a new quiet period.
    if (now - it->second.Timeout <= options_.decide_after) {
      ++it;
      continue;
    }
    auto task = deps_.tasks.GetTaskById(it->first);
    if (!task) {
      // A deleted task has nothing left to judge.
      if (task.error().NotFound() || deps_.registry.IsDeleted(it->first)) {
        it = last.erase(it);
        continue;
      }
      VLOG_ERROR("GetTaskById: {}", task.error().message);
      ++it;
      continue;
    }
    if (Judge(it->second, *task)) it = last.erase(it);
    else ++it;
  }
}

bool UploadWorker::Judge(const TaskCount& count, TaskStorage& task) {
  // Nothing of the task may still be downloading, queued or uploading, and every upload that
  // started must have reported its end.
  if (deps_.registry.IsActiveTask(task)) return false;
  auto files = deps_.logs.CountFiles(task.id);
  if (!files) {
    VLOG_ERROR("CountFiles: {}", files.error().message);
    return false;
  }
  // Counted by distinct files, so that a doubled row can neither finish a task early nor push it
  // past its total; a failed row whose file has no uploaded row keeps the task from finishing.
  bool arrived = task.counted && files->uploaded >= task.total_file_count && files->failed == 0;
  int64_t differ = 0;
  if (count.StageFailure.empty() && arrived) {
    if (task.status == kTaskFinished && task.message == kMsgTaskDone) return true;  // nothing was left to move
    // What the drive holds now is what counts: a file it reports otherwise has not arrived.
    auto compared = CompareWithDrive(task);
    if (!compared) return false;
    // The drive is asked only when the rows already say that everything arrived; a single
    // differing file turns the verdict to failed.
    differ = *compared;
    arrived = differ == 0;
  }
  if (count.StageFailure.empty() && arrived) {
    task.message = kMsgTransferDone;
    task.download_suc_file_count = task.total_file_count;
    task.upload_suc_file_count = task.total_file_count;
    task.status = kTaskFinished;
    task.reason = " ";
    (void)UpdateTaskStatus(deps_.tasks, task);
    return true;
  }
  // Only the failure verdict depends on the marker counts: 3 starts and 2 ends wait, 0 and 0 wait
  // until the download stage has ended, 3 and 3 go on to fail.
  if (count.StCount > count.EndCount || (count.EndCount == 0 && !count.StageEnded)) return false;
  if (deps_.file_log) {
    deps_.file_log->Info(fmt::format("任务失败 当前任务统计:  {{{{ID:{} Message:{}}} {} {}}}", count.Task.task_id,
                                     count.Task.message, count.StCount, count.EndCount));
  }
  std::string reason = count.StageFailure;
  if (reason.empty() && !task.counted) reason = "文件统计未完成";
  if (reason.empty() && differ > 0) reason = fmt::format("{} 个文件与云盘不一致", differ);
  if (reason.empty()) {
    // The larger figure covers both cases: of 10 files with 8 uploaded and 1 failed, 2 are
    // missing; with 10 uploaded and 1 failed row, it is 1.
    const int64_t missing = std::max(task.total_file_count - files->uploaded, files->failed);
    reason = fmt::format("{} 个文件未能传输", missing);
  }
  task.message = kMsgTaskFailed;
  task.status = kTaskFailed;
  task.reason = reason;
  // files was counted before the comparison, so the differing ones are taken off here: 10 uploaded
  // with 2 differing gives 8.
  task.upload_suc_file_count = std::min(files->uploaded - differ, task.total_file_count);
  (void)UpdateTaskStatus(deps_.tasks, task);
  return true;
}

std::optional<int64_t> UploadWorker::CompareWithDrive(const TaskStorage& task) {
  // Zero means no difference, so without a proof keeper the rows alone decide; nullopt makes Judge
  // wait.
  if (!deps_.proofs) return 0;
  std::vector<FileProofStorage> mismatched;
  auto counts = deps_.proofs->Verify(task.id, &mismatched);
  if (!counts) {
    // Tried again on the monitor's next turn; the task is not judged without it.
    VLOG_ERROR("proof of task {}: {}", task.id,
               counts.error().kind == Error::Kind::kHovana ? std::string("(Hovana error)") : counts.error().text);
    return std::nullopt;
  }
  for (const auto& p : mismatched) {
    // A proof without a record has no row to fail, but still counts in the result.
    if (p.log_id <= 0) continue;
    TansferLogStorage failed;
    failed.id = p.log_id;
    // This is a status the sweep looks for, so the file can be sent again.
    failed.status = kLogUploadFailed;
    failed.reason = "云盘核对不一致: " + p.note;
    deps_.registry.WhileLive(task.id, [&] { (void)deps_.logs.UpdateTlog(failed); });
  }
  return static_cast<int64_t>(mismatched.size());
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
    // Looked at only when the text repeats. By default, 301 counted errors followed by another
    // after 5 minutes stop the download; with 300 counted, that later one does not. Either way the
    // entry is erased, and the next occurrence starts again at 1.
    const bool window_over = now - it->second.Start > options_.error_window;
    if (window_over && it->second.Count > options_.error_limit) {
      stop_download = true;
    } else {
      ++it->second.Count;
    }
    if (window_over) err_map_.erase(it);
  }
  // Called after err_mu_ is released, so a slow callback does not hold up other uploads reporting
  // errors.
  if (stop_download && deps_.stop_download) deps_.stop_download(task_id, err->text);
}

}  // namespace velmora::engine
