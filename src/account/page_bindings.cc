/*
 * Connects the page's account operations by name to the functions and the SignIn object that carry
 * them out. The two login entries only start a flow and return at once; the page learns of the
 * result from a later refresh event. The other entries answer with the function's own result.
 */
#include "account/page_bindings.h"

#include <string>
#include <utility>

#include "account/bd_account.h"
#include "account/browse.h"
#include "account/hv_account.h"
#include "page/bind_page.h"

namespace velmora::account {

void RegisterPageBindings(bridge::UI& ui, const PageContext& ctx) {
  // Each operation keeps its own copy of the references; ctx itself may go.
  baidu::PCSConfig& pcs_config = ctx.pcs_config;
  CredentialStorage& storage = ctx.storage;
  hovana::DriveClient& drive = ctx.drive;
  SignIn& sign_in = ctx.sign_in;
  // Worked out once at registration. goHvLogout captures the path by value, since this local is
  // gone by the time the page calls.
  const auto config_dir = ConfigDirOf(pcs_config);

  BindPage<"goBdLogin">(ui, [&sign_in, &ui] { sign_in.BdLogin(ui); });
  BindPage<"goBdLogout">(ui, [&pcs_config] { return BdLogout(pcs_config); });
  BindPage<"goBdWho">(ui, [&pcs_config] { return BdWho(pcs_config); });
  BindPage<"goBdChangeDirectory">(ui, [&pcs_config](std::string target, bool list) {
    return BdChangeDirectory(pcs_config, std::move(target), list);
  });
  BindPage<"goHvLogin">(ui, [&sign_in, &ui] { sign_in.HvLogin(ui); });
  BindPage<"goHvWho">(ui, [&storage] { return HvWho(storage); });
  BindPage<"goHvLogout">(ui, [&storage, config_dir] { return HvLogout(storage, config_dir); });
  BindPage<"goHvFileList">(ui, [&storage, &drive](hovana::GetFileListRequest req) {
    return HvFileList(storage, drive, req);
  });
}

}  // namespace velmora::account
