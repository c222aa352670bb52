// Task creation from the page: a task from Baidu paths the user picked, or from a share link and
// its code (the share is first saved into the user's own Baidu folder). A task is known by its
// identity hash, so the same request re-runs the stored task instead of adding one; a finished
// task is refused. The task is stored waiting, handed to the task worker on a thread of its own
// (queueing may wait while the queue is full) and the page is told to refresh.
//
// Thread-safe: calls may overlap (two identical ones at the same moment may both add a task).
// The hand-over threads are owned: Stop (or the destructor) joins them; one waiting on a full
// queue returns once the task worker stops, so stop the worker first. Every reference must
// outlive the object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "baidu/config.h"
#include "engine/task_worker.h"
#include "store/credential_storage.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "util/page_api.h"

namespace velmora::engine {

inline constexpr const char* kTaskTypeFile = "file";
inline constexpr const char* kTaskTypeLink = "link";

// Evaluates a page-event script in the main window; the outcome is not examined.
using PageEventSink = std::function<void(std::string_view script)>;

class TaskCreator {
 public:
  struct Deps {
    TaskStore& tasks;
    CredentialStorage& creds;
    baidu::PCSConfig& config;  // the active Baidu user; share links are saved with its client
    TaskWorker& worker;
    TansferLogStore& logs;     // the failed records of share items that cannot be migrated
  };
  explicit TaskCreator(Deps deps) : deps_(deps) {}
  ~TaskCreator();
  TaskCreator(const TaskCreator&) = delete;
  TaskCreator& operator=(const TaskCreator&) = delete;

  // Creates or re-runs the task and queues it. Messages: "没有登录用户", "任务已完成" (the same
  // request finished before; nothing queued) or the store's error on insert. A task still queued
  // or running is left as it is (answered as success). The "refresh" event goes to `events`.
  ApiResp Transfer(const PageEventSink& events, const std::vector<std::string>& paths, const std::string& type,
                   const std::string& save_to, const std::string& dst_file_id, const std::string& link,
                   const std::string& code);
  // The same link and code re-run their stored task without saving the share again; otherwise
  // the share is saved into the active user's Baidu folder (read once, so the task names the
  // folder the share went into) and its items become the task's paths (absolute, so a later
  // change of that folder does not change what a re-run reads). An item whose name is empty,
  // "." or ".." or holds "/" is not migrated: the task keeps a failed record of it instead, so it
  // cannot end finished. Message "转存百度分享链接失败" when the share cannot be saved.
  ApiResp TransferByShareLink(const PageEventSink& events, const std::string& link, const std::string& code,
                              const std::string& dst_file_id);

  // Joins every hand-over thread; later calls queue nothing.
  void Stop();

 private:
  struct HandOver {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Transfer, with the share items refused before it as failed records of the task.
  ApiResp Create(const PageEventSink& events, const std::vector<std::string>& paths, const std::string& type,
                 const std::string& save_to, const std::string& dst_file_id, const std::string& link,
                 const std::string& code, const std::vector<std::string>& refused);
  void HandToWorker(const TaskStorage& task);
  std::string BaiduUid() const;

  Deps deps_;
  std::mutex mu_;
  std::vector<HandOver> hand_overs_;  // guarded by mu_
  bool stopped_ = false;              // guarded by mu_
};

}  // namespace velmora::engine
