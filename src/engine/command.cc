#include "engine/command.h"

#include "hovana/startup.h"

namespace velmora::engine {

std::expected<std::unique_ptr<Command>, std::string> Init(const EngineDeps& deps, bool debug) {
  auto auth = hovana::NewAuthClient(deps.settings, debug, deps.requester);
  if (!auth) return std::unexpected(auth.error());
  auto bc = baidu::NewBaiduClinet(deps.requester, deps.settings);
  std::unique_ptr<Command> cmd(new Command{std::move(bc), deps.storage, std::move(*auth), TaskStore(deps.db),
                                           BdFileInfoStore(deps.db), TansferLogStore(deps.db),
                                           TaskRegistry(deps.file_log), nullptr});
  cmd->taskWorker = std::make_unique<TaskWorker>(TaskWorker::Deps{.tasks = cmd->taskStore,
                                                                  .creds = cmd->storage,
                                                                  .registry = cmd->registry,
                                                                  .download_stage = {},
                                                                  .stop_download = {},
                                                                  .file_log = deps.file_log});
  cmd->taskWorker->Run();
  return cmd;
}

}  // namespace velmora::engine
