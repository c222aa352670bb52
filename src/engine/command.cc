/*
 * Builds the engine's object graph and takes it down again. Init signs in, creates the stores,
 * then wires downloader, uploader, sweep and the two task loops together through references and
 * callbacks into one heap-allocated Command. A part is created before those that take its address,
 * and a loop is run only once what it calls exists. The speed worker is created here but started
 * separately by InitSpeedWorker. Stop ends the workers in an order that follows who calls whom.
 */
#include "engine/command.h"

#include "hovana/startup.h"

namespace velmora::engine {

// The null checks let it run on a Command whose parts are not set up.
void Command::Stop() {
  // The task worker first: its runner stops the download through migrate, pushes into the upload
  // queue and reports speed. The upload worker then joins the sweeps it started before the sweep
  // object joins its re-downloads.
  if (taskWorker) taskWorker->Stop();
  if (uploadWorker) uploadWorker->Stop();
  if (sweep) sweep->Stop();
  if (speedWorker) speedWorker->Stop();
}

std::expected<std::unique_ptr<Command>, Error> Init(const EngineDeps& deps, bool debug) {
  auto auth = hovana::NewAuthClient(deps.settings, debug, deps.requester);
  // Leaves before any part is built, so there is nothing to stop on this path.
  if (!auth) return std::unexpected(Error{Error::Kind::kHovana, auth.error()});
  auto bc = baidu::NewBaiduClinet(deps.requester, deps.settings);
  // The null pointers are the parts that the rest of Init fills in, in order of dependency.
  std::unique_ptr<Command> cmd(new Command{std::move(bc), deps.storage, std::move(*auth), TaskStore(deps.db),
                                           BdFileInfoStore(deps.db), TansferLogStore(deps.db),
                                           FileProofStore(deps.db), TaskRegistry(deps.file_log), nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  // The callbacks below capture this reference. It points at the heap object, so it stays valid
  // when `cmd` is returned and moved, but only as long as the Command lives.
  Command& c = *cmd;
  baidu::PCSConfig& config = deps.config;
  hovana::DriveClient& drive = deps.drive;

  // Comes before the uploader and the download stage, which keep its raw pointer.
  c.speedWorker = std::make_unique<SpeedWorker>(deps.timings.speed);
  c.buffers = std::make_unique<download::BufferPool>();
  // Needs the buffers above, and must exist before the uploader, which takes the address of its
  // hashes.
  c.migrate = std::make_unique<download::MigrateCommand>(download::MigrateDeps{
      .config = config, .requester = deps.requester, .buffers = *c.buffers,
      .file_infos = c.finfoStore, .file_log = deps.file_log, .list_retry_pause = deps.timings.list_retry_pause});
  c.driveUploader = std::make_unique<DriveUploader>(DriveUploadDeps{.drive = drive,
                                                                   .pcs_config = config,
                                                                   .storage = &c.storage,
                                                                   .file_log = deps.file_log,
                                                                   .progress = c.speedWorker.get(),
                                                                   .pause = nullptr,
                                                                   .hashes = &c.migrate->Hashes()});
  c.proofs = std::make_unique<ProofKeeper>(ProofKeeper::Deps{.proofs = c.proofStore, .creds = c.storage, .drive = drive});
  // Holds `config` by reference, so `deps.config` must outlive the workers. The upload worker and
  // the sweep share this rule and so look for a local copy in the same place.
  auto local_copy = [&config](const std::string& save_to, const std::string& baidu_path) {
    return config.LocalCopyPath(save_to, baidu_path);
  };
  // Used by both the upload worker and the task worker; it looks up migrate when called.
  auto stop_download = [&c](int64_t task_id, const std::string& reason) {
    c.migrate->StopDownloadTask(task_id, reason);
  };

  c.uploadWorker = std::make_unique<UploadWorker>(
      UploadWorker::Deps{
          .tasks = c.taskStore,
          .logs = c.logStore,
          .creds = c.storage,
          .registry = c.registry,
          .upload =
              [&c](const std::vector<std::string>& src, const std::string& path, const std::string& fmd5,
                   const std::string& dst, Credentials& cred, const std::string& task_md5,
                   const UploadSource& source) {
                return c.driveUploader->HvUpload(src, path, fmd5, dst, cred, task_md5, source);
              },
          .local_copy = local_copy,
          // The first entry of the drive's root: keeps the sign-in in use, so its token is refreshed.
          .keep_alive =
              [&c, &drive] {
                // Without an active credential the keep-alive sends nothing. The listing itself is
                // of no interest, so its result is dropped.
                if (auto cred = c.storage.GetActivedCred()) {
                  hovana::GetFileListRequest req;
                  req.Limit = 1;
                  (void)drive.GetFileList(req, *cred);
                }
              },
          .stop_download = stop_download,
          .file_log = deps.file_log,
          .proofs = c.proofs.get()},
      deps.timings.uploads);
  // The sweep takes the upload worker by reference while the upload worker calls the sweep, so one
  // side has to be linked afterwards, through SetSweep. The user id is asked for at each call, so
  // it follows a change of the active user.
  c.sweep = std::make_unique<UploadSweep>(UploadSweep::Deps{
      .tasks = c.taskStore,
      .logs = c.logStore,
      .creds = c.storage,
      .uploads = *c.uploadWorker,
      .registry = c.registry,
      .baidu_uid = [&config] { return config.ActiveUser().UID; },
      .local_copy = local_copy,
      .redownload = [&c](const std::vector<std::string>& paths, const std::string& save_to) {
        c.migrate->RunDownload(paths, DownloadStage::Options(save_to));
      },
      .delete_drive_file = [&c](const std::string& file_id, const Credentials& cred) {
        // The credential comes in const but DeleteFile takes a pointer to a changeable one, so it
        // works on a copy and changes made there do not reach the caller.
        Credentials own = cred;
        (void)c.driveUploader->DeleteFile(file_id, &own);
      },
      .file_log = deps.file_log});
  c.uploadWorker->SetSweep([&c] { (void)c.sweep->GetUpFiledLog(); });
  // Must follow SetSweep, so the running worker already has its sweep callback.
  c.uploadWorker->Run();

  // Takes the running upload worker by reference, so it is built after it and before the task
  // worker, which calls it.
  c.downloadStage = std::make_unique<DownloadStage>(DownloadStage::Deps{.command = *c.migrate,
                                                                        .tasks = c.taskStore,
                                                                        .logs = c.logStore,
                                                                        .file_infos = c.finfoStore,
                                                                        .uploads = *c.uploadWorker,
                                                                        .registry = c.registry,
                                                                        .speed = c.speedWorker.get(),
                                                                        .file_log = deps.file_log});
  c.taskWorker = std::make_unique<TaskWorker>(
      TaskWorker::Deps{.tasks = c.taskStore,
                       .creds = c.storage,
                       .registry = c.registry,
                       .download_stage =
                           [&c](const TaskStorage& task, const std::vector<std::string>& paths, const Credentials& cred) {
                             c.downloadStage->BdDownload(paths, task.save_to, task, task.dst_file_id, cred);
                           },
                       .stop_download = stop_download,
                       .file_log = deps.file_log},
      deps.timings.tasks);
  // Started last: from here on a task may enter the download stage, which leads to migrate, the
  // upload worker and the speed worker.
  c.taskWorker->Run();
  return cmd;
}

// Call it after a successful Init, as it uses speedWorker without a null check. The evaluation
// function comes from the caller, which is why Init does not start this worker.
void InitSpeedWorker(Command& cmd, SpeedWorker::EvalFn eval) { cmd.speedWorker->Start(std::move(eval)); }

}  // namespace velmora::engine
