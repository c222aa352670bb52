// Folder browsing on both sides. Baidu works like a shell: the active user's working folder lives
// in the Baidu configuration, and the page changes into a folder given as an absolute path, a
// path relative to the working folder or a shell pattern. Hovana is a plain paged listing of one
// drive folder. Each page operation answers with the response envelope.
//
// Thread-safe as far as the configuration, the credential store and the drive client are (all
// are). Two overlapping changes of the working folder: the later write wins.
#pragma once

#include <string>

#include "baidu/config.h"
#include "baidu/file_directory.h"
#include "baidu/pcs_error.h"
#include "hovana/drive_api.h"
#include "store/credential_storage.h"
#include "util/page_api.h"

namespace velmora::account {

// Resolves `target` (exactly one match), checks that it is a folder, makes it the working folder
// and saves the configuration; with `list`, data is the new folder's entries ordered by time.
// Messages: the resolution's or request's error text, or "错误: <path> 不是一个目录 (文件夹)\n".
ApiResp BdChangeDirectory(baidu::PCSConfig& config, std::string target, bool list);

// The entries of the folder `path` resolves to, ordered by time, ascending. Errors are written
// to the console too.
baidu::Result<baidu::FileDirectoryList> RunLs(baidu::PCSConfig& config, std::string path);

// One page of a drive folder for the active Hovana sign-in, the request passed on as the page
// sent it. Messages: "没有登录用户", or the drive error's text (the page looks for
// "captcha_invalid" and "unauthenticated" in it).
ApiResp HvFileList(CredentialStorage& storage, hovana::DriveClient& drive, const hovana::GetFileListRequest& req);

}  // namespace velmora::account
