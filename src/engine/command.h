// The engine context: what every engine operation works with, built once at start-up by Init
// and handed down by reference (there is no process-wide instance to reach for). It owns the
// engine's workers: the task worker (queue of 50, one download stage at a time), the upload
// worker (queue of 20, five uploads at a time, the monitor), the failed-upload sweep and the
// speed worker, with the download command and the drive uploader they work through.
//
//   cmd.taskWorker->PushTask(task);          // queue a stored task (waits while 50 are queued)
//   cmd.taskWorker->StopTask(task_id, why);  // a deleted task's download stops
//   cmd.registry.IsActiveTask(task);         // queued, downloading or with uploads in flight
//
// Thread-safe: the members are fixed once Init returns and each is thread-safe itself. Stop (or
// the destruction) stops and joins every worker thread, in an order that lets none wait on a
// part already gone.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "baidu/config.h"
#include "baidu/forum.h"
#include "download/buffer_pool.h"
#include "download/migrate.h"
#include "engine/download_stage.h"
#include "engine/drive_upload.h"
#include "engine/error.h"
#include "engine/proof.h"
#include "engine/speed_worker.h"
#include "engine/task_registry.h"
#include "engine/task_worker.h"
#include "engine/upload_sweep.h"
#include "engine/upload_worker.h"
#include "hovana/drive_api.h"
#include "hovana/id_token.h"
#include "net/requester.h"
#include "store/bd_file_info_storage.h"
#include "store/credential_storage.h"
#include "store/db.h"
#include "store/file_log.h"
#include "store/proof_storage.h"
#include "store/task_storage.h"
#include "store/transfer_log_storage.h"
#include "util/settings.h"

namespace velmora::engine {

struct Command {
  std::unique_ptr<baidu::BaiduClient> bc;             // the passport client; built, not used by the engine
  CredentialStorage& storage;                         // Hovana sign-ins
  std::unique_ptr<hovana::AuthClient> authClient;     // the ID-token checker
  TaskStore taskStore;
  BdFileInfoStore finfoStore;
  TansferLogStore logStore;
  FileProofStore proofStore;                              // each uploaded file's proof of arrival
  TaskRegistry registry;                                  // which tasks are active
  std::unique_ptr<SpeedWorker> speedWorker;               // started by InitSpeedWorker
  std::unique_ptr<download::BufferPool> buffers;          // every download's read buffers
  std::unique_ptr<download::MigrateCommand> migrate;      // the download command and its executors
  std::unique_ptr<DriveUploader> driveUploader;
  std::unique_ptr<ProofKeeper> proofs;                    // keeps proofs, compares them with the drive
  std::unique_ptr<UploadWorker> uploadWorker;             // started by Init
  std::unique_ptr<UploadSweep> sweep;
  std::unique_ptr<DownloadStage> downloadStage;
  std::unique_ptr<TaskWorker> taskWorker;                 // the task queue and its worker; started by Init

  ~Command() { Stop(); }
  // Stops and joins every worker: tasks, uploads (with the sweeps they started), re-downloads, speed.
  void Stop();
};

// The workers' pauses and sizes; the defaults are the program's.
struct EngineTimings {
  TaskWorker::Options tasks;
  UploadWorker::Options uploads;
  SpeedWorker::Options speed;
  std::chrono::milliseconds list_retry_pause{1000};  // a failed listing is tried again after 1, 2, 4 times this
};

// What Init builds on; all of it must outlive the context.
struct EngineDeps {
  Db& db;                       // the shared database handle
  CredentialStorage& storage;
  net::Requester& requester;  // the process-wide requester (host-name cache shared)
  const Settings& settings;
  baidu::PCSConfig& config;     // the Baidu sign-in and download settings
  hovana::DriveClient& drive;   // the process-wide drive client
  FileLog* file_log = nullptr;  // may be null
  EngineTimings timings = {};
};

// Builds the context: the ID-token checker (issuer: the account service, the development one
// with `debug`; the settings' project as the only allowed one), the passport client and the
// storage objects. The checker's discovery failure is the error; start-up stops with it.
// Then the upload worker (with its first sweep after a delay) and the task queue and task worker,
// started; the speed worker waits for InitSpeedWorker.
std::expected<std::unique_ptr<Command>, Error> Init(const EngineDeps& deps, bool debug);

// Starts the speed worker on the main window's script evaluation; samples offered before are dropped.
void InitSpeedWorker(Command& cmd, SpeedWorker::EvalFn eval);

}  // namespace velmora::engine
