#include "account/bd_account.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace velmora::account {

std::filesystem::path ConfigDirOf(const baidu::PCSConfig& config) { return config.ConfigFilePath().parent_path(); }

nlohmann::ordered_json BaiduUserJson(const baidu::Baidu& user) {
  // The configuration file's rendering is the one encoding of a user record; the page sees the
  // record exactly as the file holds it.
  baidu::PCSConfigData one;
  one.BaiduUserList.push_back(user);
  auto file = nlohmann::ordered_json::parse(baidu::RenderConfig(one));
  return file["baidu_user_list"][0];
}

ApiResp BDLoginByCookie(baidu::PCSConfig& config, const std::string& bduss, const std::string& ptoken,
                        const std::string& stoken, const std::string& cookies) {
  ApiResp resp;
  auto user = config.SetupUserByBDUSS(bduss, ptoken, stoken, cookies);
  if (!user) {
    VLOG_ERROR("BDLoginByCookie {}", user.error().message);
    resp.ErrMsg = fmt::format("BDLoginByCookie: {}", user.error().message);
    return resp;
  }
  VLOG_INFO("百度帐号登录成功: {}", user->Name);
  if (auto saved = config.Save(); !saved) {
    VLOG_ERROR("Config.Save {}", saved.error().message);
    resp.ErrMsg = fmt::format("Config.Save: {}", saved.error().message);
    return resp;
  }
  resp.Data = BaiduUserJson(*user);
  return resp;
}

ApiResp BdWho(baidu::PCSConfig& config) {
  // Reading through a fresh handle sees the file as it is now, also after another writer replaced it.
  (void)config.Close();
  (void)config.Reload();
  baidu::Baidu user = config.ActiveUser();
  VLOG_INFO("activeUser {} {}", user.UID, user.Name);
  return ApiResp::Ok(BaiduUserJson(user));
}

// The page receives the envelope only on success; a failure rejects the call with the error text.
std::expected<ApiResp, std::string> BdLogout(baidu::PCSConfig& config) {
  ApiResp resp;
  baidu::Baidu user = config.ActiveUser();
  if (user.UID == 0) {
    (void)config.Close();
    return resp;
  }
  baidu::BaiduBase key;
  key.UID = user.UID;
  auto deleted = config.DeleteUser(&key);
  if (!deleted) {
    std::string text = fmt::format("退出用户 {}, 失败, 错误: {}\n", user.Name, deleted.error().message);
    VLOG_ERROR("{}", text);
    (void)config.Close();
    return std::unexpected(deleted.error().message);
  }
  VLOG_INFO("退出用户成功: {}", deleted->Name);
  std::error_code ec;
  std::filesystem::remove_all(ConfigDirOf(config) / kBdLoginProfile, ec);
  if (ec) VLOG_ERROR("os.Remove {}", ec.message());
  if (auto saved = config.Save(); !saved) {
    VLOG_ERROR("Config.Save {}", saved.error().message);
    (void)config.Close();
    return std::unexpected(saved.error().message);
  }
  (void)config.Close();
  return resp;
}

}  // namespace velmora::account
