// The Baidu account operations the page calls: sign-in from the sign-in window's cookies, who is
// signed in, and sign-out. Each answers with the response envelope; the user record in "data"
// holds the session cookies, which the page may see but no log ever does.
// Thread-safe as far as PCSConfig is (it serialises its own state).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "baidu/config.h"
#include "util/page_api.h"

namespace velmora::account {

// The Baidu sign-in window's persistent browser profile, inside the configuration folder.
inline constexpr const char* kBdLoginProfile = "bdlogin";

// The folder of the configuration file: where the sign-in windows keep their profiles.
std::filesystem::path ConfigDirOf(const baidu::PCSConfig& config);

// A user record as the page reads it: the configuration file's keys ("uid", "name", ...).
nlohmann::ordered_json BaiduUserJson(const baidu::Baidu& user);

// Adds the owner of the cookies as the active user and saves the configuration. Messages:
// "BDLoginByCookie: <error>" or "Config.Save: <error>"; data: the new user record.
ApiResp BDLoginByCookie(baidu::PCSConfig& config, const std::string& bduss, const std::string& ptoken,
                        const std::string& stoken, const std::string& cookies);

// Re-reads the configuration file and answers the active user, or an empty record (uid 0).
ApiResp BdWho(baidu::PCSConfig& config);

// Signs the active user out: removes it from the configuration, empties the "bdlogin" profile (the
// next sign-in window starts without cookies) and saves. Nobody signed in: an empty envelope. A
// failure of the removal or the save is both the envelope's message and the error. The
// configuration is closed on every way out, so the next BdWho reads the file afresh.
std::expected<ApiResp, std::string> BdLogout(baidu::PCSConfig& config);

}  // namespace velmora::account
