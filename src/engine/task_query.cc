/*
 * Answers the page's requests about stored tasks: lists, transfer records, proofs of arrival,
 * re-checks and deletion. Apart from deletion, a request first needs a signed-in user, then reads
 * from a store and turns the rows into JSON for the response envelope. Progress and staleness are
 * worked out on the rows just read, so the stored ones stay as they are. Deletion depends on its
 * order: staged copies are looked up while the rows still exist, the registry then bars further
 * saves, the download is told to stop, and rows and files go last.
 */
#include "engine/task_query.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/local_copy.h"
#include "engine/proof_csv.h"
#include "engine/task_states.h"
#include "util/log.h"

namespace velmora::engine {
namespace {

constexpr int64_t kStaleAfterNanos = int64_t{30} * 60 * 1'000'000'000;

// An offset below 0 becomes 0, a size of 0 or less becomes 10.
void Normalise(int& offset, int& size) {
  if (offset <= 0) offset = 0;
  if (size <= 0) size = 10;
}

// A task as logs show it: the extraction code opens the share, so it stays out.
nlohmann::ordered_json Logged(TaskStorage task) {
  // Works on a by-value copy, so the caller's task keeps its code; an empty code stays empty,
  // which lets the log show that none was set.
  if (!task.bd_code.empty()) task.bd_code = "****";
  return task;
}

}  // namespace

int64_t TaskProgress(const TaskStorage& task) {
  if (task.total_file_count <= 0) return 0;
  // Multiplies before dividing because the division truncates: 1 of 3 files downloaded and none
  // uploaded gives 50 / 3 = 16, while 1 / 3 first would give 0.
  return (task.download_suc_file_count + task.upload_suc_file_count) * 50 / task.total_file_count;
}

bool IsStaleRun(const TaskStorage& task, bool active, const Time& now) {
  if (task.status != kTaskRunning || active) return false;
  const int64_t elapsed =
      (now.seconds - task.update_at.seconds) * 1'000'000'000 + (int64_t{now.nanos} - task.update_at.nanos);
  // Strictly greater, so a run last updated exactly 30 minutes ago is not stale yet; one
  // nanosecond more makes it so.
  return elapsed > kStaleAfterNanos;
}

std::string TaskQueries::BaiduUid() const { return std::to_string(deps_.config.ActiveUser().UID); }

ApiResp TaskQueries::ListTask(int status, int offset, int size) {
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    return ApiResp::Fail("没有登录用户");
  }
  const std::string bd_uid = BaiduUid();
  if (status < 2) status = 1;
  Normalise(offset, size);
  auto page = deps_.tasks.ListTask(bd_uid, cred->user_id, status, offset, size);
  if (!page) {
    VLOG_ERROR("ListTask: {}", page.error().message);
    return ApiResp::Fail(page.error().message);
  }
  // Taken once, so that the whole page is judged against the same instant.
  const Time now = Time::Now();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  nlohmann::ordered_json logged = nlohmann::ordered_json::array();
  for (TaskStorage& task : page->list) {
    task.progress = TaskProgress(task);
    // The worker is asked as well as the clock: a long download may leave update_at old while the
    // task is still active.
    if (IsStaleRun(task, deps_.worker.IsActiveTask(task), now)) {
      task.status = kTaskFailed;
      task.message = kMsgStaleRun;
      if (deps_.file_log) deps_.file_log->Error(kMsgStaleRun, {{"task", Logged(task).dump()}});
    }
    // Converted after the changes above, so the response carries the computed progress and the
    // failed status; the masked twin goes to the log alone.
    list.push_back(task);
    logged.push_back(Logged(task));
  }
  if (deps_.proofs) {
    std::vector<int64_t> ids;
    for (const auto& t : page->list) ids.push_back(t.id);
    // Counts are an extra: if they can't be read, the error is logged and the list still goes out
    // without "proof". A task with no entry in the counts gets no such key either.
    if (auto counts = deps_.proofs->CountByTask(ids)) {
      for (auto& j : list)
        if (auto it = counts->find(j["id"].get<int64_t>()); it != counts->end()) j["proof"] = it->second;
    } else {
      VLOG_ERROR("proof counts: {}", counts.error().message);
    }
  }
  VLOG_INFO("task list: {}", logged.dump());
  return ApiResp::Ok({{"list", std::move(list)},
                      {"more", page->more},
                      {"next_page_token", page->next_page},
                      {"total", page->total}});
}

ApiResp TaskQueries::ListTransferFileLog(int64_t task_id, int status, int offset, int size) {
  auto cred = deps_.creds.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    return ApiResp::Fail("没有登录用户");
  }
  std::vector<int64_t> statuses;
  // Status 0 leaves the filter empty, which asks for every outcome. A record that is downloaded
  // but not uploaded yet therefore shows up under 0 alone.
  if (status == 1) statuses = {kLogUploaded};
  else if (status != 0) statuses = {kLogDownloadFailed, kLogUploadFailed};
  Normalise(offset, size);
  auto page = deps_.logs.ListTLog(BaiduUid(), cred->user_id, task_id, statuses, offset, size);
  if (!page) {
    VLOG_ERROR("ListTransferFileLog {}", page.error().message);
    return ApiResp::Fail(page.error().message);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& log : page->list) list.push_back(log);
  return ApiResp::Ok({{"list", std::move(list)}, {"more", page->more}, {"next_page_token", page->next_page}});
}

// Must run before the task's rows are deleted: the task gives the accounts and the save folder,
// and its transfer records give the paths. If the task can't be read, the result is empty and no
// copy gets removed.
std::vector<std::filesystem::path> TaskQueries::StagedCopies(int64_t task_id) {
  std::vector<std::filesystem::path> copies;
  auto task = deps_.tasks.GetTaskById(task_id);
  if (!task) return copies;
  auto elsewhere = deps_.logs.PathsPendingElsewhere(task_id);
  if (!elsewhere) return copies;  // unknown: keeping a copy is the safe side
  int64_t offset = 0;
  for (bool more = true; more;) {
    // Reads 500 records at a time, continuing from the page's own next offset. Uploaded records
    // are not asked for, as only files still waiting or failed count here.
    auto page = deps_.logs.ListTLogByStatus({task_id}, task->bd_uid, task->hv_uid,
                                            {kLogDownloaded, kLogDownloadFailed, kLogUploadFailed}, offset, 500);
    // A failed read ends the walk but keeps the paths found so far.
    if (!page) break;
    for (const auto& log : page->list)
      if (!log.is_dir && !elsewhere->contains(log.path))
        copies.push_back(deps_.config.LocalCopyPath(task->save_to, log.path));
    more = page->more;
    offset = page->next_page;
  }
  return copies;
}

ApiResp TaskQueries::DeleteTask(int task_id) {
  // Marked first: from here on no save of the task runs, so nothing can write its rows back.
  deps_.registry.MarkDeleted(task_id, StagedCopies(task_id));
  // Comes after the mark, so whatever the stopping download still tries to save through WhileLive
  // is refused.
  deps_.worker.StopTask(task_id, "任务已删除");
  if (auto deleted = deps_.tasks.DeleteTask(task_id); !deleted) {
    VLOG_ERROR("DeleteTask {}: {}", task_id, deleted.error().message);
    return ApiResp::Fail(deleted.error().message);
  }
  (void)deps_.logs.DeleteByTaskId(task_id);
  (void)deps_.file_infos.DeleteByTaskid(task_id);
  if (deps_.proofs) (void)deps_.proofs->DeleteByTaskId(task_id);
  // A running download stage may still write its files; its runner removes them when it ends.
  if (!deps_.registry.IsRunningTask(task_id))
    for (const auto& copy : deps_.registry.TakeLeftovers(task_id)) RemoveCopy(copy);
  return ApiResp::Ok();
}

ApiResp TaskQueries::ListProofs(int64_t task_id, int group, int offset, int size) {
  if (!deps_.creds.GetActivedCred()) return ApiResp::Fail("没有登录用户");
  if (!deps_.proofs) return ApiResp::Fail("没有核对记录");
  std::optional<std::string> verdict;
  // An unset verdict means no filter, so group 0 lists every file; a group such as 4 or -1 falls
  // to the pending ones.
  switch (group) {
    case 0: break;
    case 1: verdict = kVerdictChecked; break;
    case 2: verdict = kVerdictUncheckable; break;
    case 3: verdict = kVerdictMismatch; break;
    default: verdict = kVerdictPending; break;
  }
  Normalise(offset, size);
  auto page = deps_.proofs->ListPage(task_id, verdict, offset, size);
  if (!page) {
    VLOG_ERROR("ListProofs {}", page.error().message);
    return ApiResp::Fail(page.error().message);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : page->list) list.push_back(p);
  return ApiResp::Ok({{"list", std::move(list)}, {"more", page->more}, {"next_page_token", page->next_page}});
}

ApiResp TaskQueries::ExportProof(int64_t task_id) {
  if (!deps_.creds.GetActivedCred()) return ApiResp::Fail("没有登录用户");
  if (!deps_.proofs) return ApiResp::Fail("没有核对记录");
  // Looked up just to turn an unknown id into an error instead of a CSV without rows.
  if (auto task = deps_.tasks.GetTaskById(task_id); !task) return ApiResp::Fail(task.error().message);
  auto proofs = deps_.proofs->ListByTask(task_id);
  if (!proofs) return ApiResp::Fail(proofs.error().message);
  return ApiResp::Ok({{"name", ProofCsvName(task_id)}, {"csv", ProofCsv(*proofs)}});
}

ApiResp TaskQueries::RecheckTask(int64_t task_id) {
  if (!deps_.creds.GetActivedCred()) return ApiResp::Fail("没有登录用户");
  if (!deps_.keeper) return ApiResp::Fail("没有核对记录");
  auto task = deps_.tasks.GetTaskById(task_id);
  if (!task) return ApiResp::Fail(task.error().message);
  // A task still moving files would be compared half-way; its own end compares it anyway.
  if (deps_.worker.IsActiveTask(*task)) return ApiResp::Fail("任务正在进行，结束后再核对");
  auto counts = deps_.keeper->Verify(task_id);
  if (!counts) {
    // The log line replaces the text of a Hovana error with a fixed note, while the response below
    // still carries the full text.
    VLOG_ERROR("RecheckTask {}: {}", task_id,
               counts.error().kind == Error::Kind::kHovana ? std::string("(Hovana error)") : counts.error().text);
    return ApiResp::Fail(counts.error().text);
  }
  nlohmann::ordered_json data = *counts;
  return ApiResp::Ok(std::move(data));
}

}  // namespace velmora::engine
