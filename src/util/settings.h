// Settings of the build: the addresses of the outside services and Velmora's identity towards
// Hovana. Defaults are compiled in; the JSON file named by VELMORA_SETTINGS overrides members
// (missing members keep their defaults, unknown members are ignored). Immutable once loaded.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora {

struct Settings {
  std::string baidu_pan_url = "https://pan.baidu.com";
  std::string baidu_pcs_url = "https://pcs.baidu.com";
  std::string baidu_forum_url = "http://tieba.baidu.com";
  std::string baidu_forum_client_url = "http://c.tieba.baidu.com";
  std::string baidu_passport_url = "https://passport.baidu.com";
  std::string baidu_cache_node_prefix = "https://allall01.baidupcs.com";
  std::string baidu_locate_salt = "7cb3f1a2d5e84b0996ac1e3d2f57b86e";
  std::string baidu_forum_salt = "velmora_s4lt14";
  std::string hovana_account_url = "https://account.hovana.example";
  std::string hovana_account_dev_url = "https://account-dev.hovana.example";
  std::string hovana_drive_url = "https://api-drive.hovana.example";
  std::string hovana_web_url = "https://drive.hovana.example";
  std::string hovana_project_id = "VelmoraProject00001";
  std::string hovana_client_id = "VelmoraClient001";
  std::string hovana_client_secret = "VelmoraClientSecret000000001";
  std::vector<std::string> hovana_captcha_salts = DefaultCaptchaSalts();
  std::vector<std::string> browser_args;
  std::string dev_page_url = "http://localhost:8080/";

  static std::vector<std::string> DefaultCaptchaSalts();

  // The file's JSON form, every member present, in declaration order.
  std::string ToJsonText() const;
};

// Applies the members of a JSON object text onto `base`. Errors name the member and what is wrong.
std::expected<Settings, std::string> ParseSettings(const std::string& text, Settings base = {});

// The defaults, overridden by the file named in VELMORA_SETTINGS when that is set and not empty.
// Errors: the file cannot be read or does not parse; the text says which file and why.
std::expected<Settings, std::string> LoadSettingsFromEnv();

}  // namespace velmora
