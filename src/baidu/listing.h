// Metadata, listing, recursive walk, wild-card matching and folder creation on the signed-in
// user's Baidu Netdisk, as operations on a BaiduPCS. Every call is safe to run concurrently on
// one client. Errors are the Baidu error model (pcs_error.h) named by the operation:
//   "获取文件/目录的元信息" metadata, "获取目录下的文件列表" listing, "创建目录" folder creation,
//   "通配符匹配文件路径" wild-card matching.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "baidu/file_directory.h"
#include "baidu/pcs.h"
#include "baidu/pcs_error.h"

namespace velmora::baidu {

inline constexpr const char* kOpMeta = "获取文件/目录的元信息";
inline constexpr const char* kOpList = "获取目录下的文件列表";
inline constexpr const char* kOpMkdir = "创建目录";
inline constexpr const char* kOpMatch = "通配符匹配文件路径";
inline constexpr const char* kErrMatchPathByShellPatternNotAbsPath = "not absolute path";
inline constexpr const char* kErrUnknownReply = "未知返回数据";
// Every listing asks for the whole folder at once.
inline constexpr const char* kListLimit = "0-2147483647";

// The sort the service applies to a listing.
struct OrderOptions {
  std::string By = "name";  // "name", "time", ...
  std::string Order = "asc";
};
inline OrderOptions DefaultOrderOptions() { return {}; }

// The record of `path` ("" means "/"). A reply without exactly one entry: kind other, "未知返回数据".
Result<FileDirectory> FilesDirectoriesMeta(BaiduPCS& pcs, const std::string& path);
// The records of several paths in one request, in the service's order.
Result<FileDirectoryList> FilesDirectoriesBatchMeta(BaiduPCS& pcs, const std::vector<std::string>& paths);
// The entries of folder `path` ("" means "/"), in the service's order; null options: by name, ascending.
Result<FileDirectoryList> FilesDirectoriesList(BaiduPCS& pcs, const std::string& path,
                                               const OrderOptions* options = nullptr);

// Called for every entry of a walk: (depth, path, the record or null, the error or null); false
// stops the walk. Runs on up to kPcsParallelSlots threads besides the caller's at once, so it
// must protect its own state.
using HandleFileDirectoryFunc =
    std::function<bool(int depth, const std::string& path, const FileDirectoryPtr& fd, const ErrorPtr& err)>;

// Walks `path` recursively: a file gives a one-element list; a folder gives its entries with
// their Children filled (PreBase: the local folder of each entry relative to the walk's parent
// folder). Parents reach the handler before their children; sub-folders are walked on extra
// threads when one of the client's slots is free at once, else on the walking thread. A listing
// error goes to the handler and leaves that folder empty. A false from the handler, or `stop`,
// ends the whole walk: no further entry is visited anywhere and the lists hold what was reached.
// Every thread started is joined before this returns.
FileDirectoryList FilesDirectoriesRecurseList(BaiduPCS& pcs, const std::string& path, const OrderOptions* options,
                                              const HandleFileDirectoryFunc& handler, std::stop_token stop = {});

// Resolves an absolute pattern ("/" elements; * ? [...] per element; "[" stands for itself) to
// every existing match, listing only folders whose element holds a pattern. A pattern without
// one yields itself, cleaned, with no request. Relative: kind other, "not absolute path".
Result<std::vector<std::string>> MatchPathByShellPattern(BaiduPCS& pcs, const std::string& pattern);

// Creates folder `path`; the service's non-zero code is the error.
Result<void> Mkdir(BaiduPCS& pcs, const std::string& path);

struct IsdirResult {
  int64_t size = 0;
  bool isdir = false;
};
// "/" is a folder without a request; otherwise from the metadata.
Result<IsdirResult> Isdir(BaiduPCS& pcs, const std::string& path);

}  // namespace velmora::baidu
