/*
 * Changes the Baidu working folder and lists folders on both services. A Baidu path is first
 * resolved by the pattern match, which rewrites the string in place, and the requests then use the
 * result. The Hovana side keeps no folder state here: each call reads the active sign-in and
 * passes the request on.
 */
#include "account/browse.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "baidu/listing.h"
#include "baidu/path_match.h"
#include "util/log.h"

namespace velmora::account {

baidu::Result<baidu::FileDirectoryList> RunLs(baidu::PCSConfig& config, std::string path) {
  if (baidu::ErrorPtr err = baidu::matchPathByShellPatternOnce(config, &path)) {
    VLOG_ERROR("{}", err->Error());
    return std::unexpected(err);
  }
  baidu::OrderOptions by_time{"time", "asc"};
  auto list = baidu::FilesDirectoriesList(*config.ActiveUserBaiduPCS(), path, &by_time);
  if (!list) VLOG_ERROR("{}", list.error()->Error());
  return list;
}

ApiResp BdChangeDirectory(baidu::PCSConfig& config, std::string target, bool list) {
  auto pcs = config.ActiveUserBaiduPCS();
  if (baidu::ErrorPtr err = baidu::matchPathByShellPatternOnce(config, &target)) {
    VLOG_ERROR("{}", err->Error());
    return ApiResp::Fail(err->Error());
  }
  // The folder check comes before any change, so a plain file or a failed request leaves the
  // working folder as it was.
  auto meta = baidu::FilesDirectoriesMeta(*pcs, target);
  if (!meta) {
    VLOG_ERROR("{}", meta.error()->Error());
    return ApiResp::Fail(meta.error()->Error());
  }
  if (!meta->Isdir) {
    std::string text = fmt::format("错误: {} 不是一个目录 (文件夹)\n", target);
    VLOG_ERROR("{}", text);
    return ApiResp::Fail(text);
  }
  config.SetActiveWorkdir(target);
  // A failed save does not fail the operation: the new folder is already set in the configuration
  // object.
  if (auto saved = config.Save(); !saved) VLOG_DEBUG("save config: {}", saved.error().message);
  VLOG_INFO("改变工作目录: {}\n", target);
  if (!list) return ApiResp::Ok();
  // The working folder was set above, so "." now means the new folder. RunLs logs its own errors.
  auto entries = RunLs(config, ".");
  if (!entries) return ApiResp::Fail(entries.error()->Error());
  return ApiResp::Ok(baidu::ToJson(*entries));
}

ApiResp HvFileList(CredentialStorage& storage, hovana::DriveClient& drive, const hovana::GetFileListRequest& req) {
  auto cred = storage.GetActivedCred();
  if (!cred) {
    VLOG_ERROR("没有登录用户");
    return ApiResp::Fail("没有登录用户");
  }
  auto page = drive.GetFileList(req, *cred);
  if (!page) {
    // The error text may carry tokens: the console gets its kind only.
    VLOG_ERROR("GetFileList {}", page.error().LogText());
    return ApiResp::Fail(page.error().Text());
  }
  return ApiResp::Ok(nlohmann::ordered_json(*page));
}

}  // namespace velmora::account
