// What the page's task lists read: one page of tasks per group (in progress or finished) with a
// computed progress and stale runs shown as failed, one page of a task's transfer records by
// outcome, task deletion, which also stops the task's running download, and each task's proof of
// arrival (its counts ride along in the task list as "proof"). Each answers with the response
// envelope.
//
// Thread-safe: every call reads or writes the store (thread-safe) and asks the task worker
// (thread-safe); nothing is kept between calls. Every reference must outlive the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "baidu/config.h"
#include "engine/proof.h"
#include "engine/task_worker.h"
#include "store/bd_file_info_storage.h"
#include "store/credential_storage.h"
#include "store/file_log.h"
#include "store/proof_storage.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "util/page_api.h"
#include "util/time_text.h"

namespace velmora::engine {

inline constexpr const char* kMsgStaleRun = "异常关闭";

// (downloaded + uploaded) * 50 / total, 0 for a total of 0 or less: each file is half done once
// downloaded and whole once uploaded.
int64_t TaskProgress(const TaskStorage& task);

// Stored as running, not active, and untouched for more than 30 minutes at `now`.
bool IsStaleRun(const TaskStorage& task, bool active, const Time& now);

class TaskQueries {
 public:
  struct Deps {
    TaskStore& tasks;
    TansferLogStore& logs;
    BdFileInfoStore& file_infos;
    CredentialStorage& creds;
    baidu::PCSConfig& config;  // the active Baidu user
    TaskWorker& worker;        // which tasks are active; stops a deleted task's download
    TaskRegistry& registry;    // a deleted task stays deleted
    FileLog* file_log = nullptr;
    FileProofStore* proofs = nullptr;  // proofs of arrival; null: none listed, none deleted
    ProofKeeper* keeper = nullptr;     // compares a task with the drive again; null: re-checks fail
  };
  explicit TaskQueries(Deps deps) : deps_(deps) {}

  // status 2: the finished group; anything else the in-progress group. Data: {"list", "more",
  // "next_page_token", "total"}. A stale run is listed with status 3 and "异常关闭"; the store
  // keeps what it holds. Message "没有登录用户" without a Hovana sign-in, or the store's error.
  ApiResp ListTask(int status, int offset, int size);
  // status 0: every file record; 1: uploaded; anything else: failed. Folders are never listed.
  // Data: {"list", "more", "next_page_token"}.
  ApiResp ListTransferFileLog(int64_t task_id, int status, int offset, int size);
  // Deletes the task, its transfer records and its cached Baidu metadata, and stops its running
  // download: no further file of it starts; files already downloading finish. From then on
  // nothing writes the task again: a queued run never starts, its queued uploads are dropped. The
  // staged copies of its files not uploaded yet are removed (once its downloads ended), unless a
  // pending record of another task names the same path. Needs no sign-in; a missing id is no
  // error.
  ApiResp DeleteTask(int task_id);

  // Proof of arrival. Each needs a Hovana sign-in ("没有登录用户").
  // One page of the task's file proofs by verdict: group 0 every file, 1 checked (已核对), 2
  // uncheckable (无法核对), 3 mismatch (不一致), anything else those not compared yet. Data:
  // {"list", "more", "next_page_token"}.
  ApiResp ListProofs(int64_t task_id, int group, int offset, int size);
  // The task's proof as a CSV file (proof_csv.h). Data: {"name", "csv"}.
  ApiResp ExportProof(int64_t task_id);
  // Compares the task's files with the drive again and keeps what it finds; refused while the
  // task is active. Data: the counts {"files", "checked", "uncheckable", "mismatch", "pending"}.
  ApiResp RecheckTask(int64_t task_id);

 private:
  std::string BaiduUid() const;
  // The staged copies of the task's files not uploaded yet that no other task waits for.
  std::vector<std::filesystem::path> StagedCopies(int64_t task_id);

  Deps deps_;
};

}  // namespace velmora::engine
