#include "engine/command.h"

#include "hovana/startup.h"

namespace velmora::engine {

std::expected<std::unique_ptr<Command>, std::string> Init(const EngineDeps& deps, bool debug) {
  auto auth = hovana::NewAuthClient(deps.settings, debug, deps.requester);
  if (!auth) return std::unexpected(auth.error());
  auto bc = baidu::NewBaiduClinet(deps.requester, deps.settings);
  return std::unique_ptr<Command>(new Command{std::move(bc), deps.storage, std::move(*auth), TaskStore(deps.db),
                                              BdFileInfoStore(deps.db), TansferLogStore(deps.db)});
}

}  // namespace velmora::engine
