// The download unit's checks of a local file: is it already complete, does its content match the
// service's MD5, and does a failure deserve another try.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "download/error.h"

namespace velmora::download {

inline constexpr const char* kErrDownloadNotSupportChecksum = "该文件不支持校验";
inline constexpr const char* kErrDownloadChecksumFailed = "该文件校验失败, 文件md5值与服务器记录的不匹配";
inline constexpr const char* kErrDownloadFileBanned = "该文件可能是违规文件, 不支持校验";
inline constexpr const char* kErrDlinkNotFound = "未取得下载链接";

// The instance-state file of a target: its path followed by ".Velmora-downloading".
std::string InstanceStatePathOf(const std::string& save_path);

// True when the path exists with a size other than 0 and no instance-state file beside it.
bool FileExist(const std::string& path);

enum class FileCheck { kPass, kNotSupported, kChecksumFailed, kBanned };

// A file's MD5 `local_md5` (hex, of `size` bytes) against the service's `md5` (hex); only files
// whose block list has exactly one entry can be checked.
FileCheck JudgeMd5(const std::string& local_md5, int64_t size, const std::string& md5, size_t block_list_size);

// JudgeMd5 of the whole-file MD5 of `path`, read once. Open and read failures are returned as errors.
std::expected<FileCheck, Error> CheckFileValid(const std::string& path, const std::string& md5, size_t block_list_size);

// The retry decision: Baidu errors with code 2, 31045, 31066 or 31297 and local path errors are
// final; everything else is worth another try.
bool NeedRetryFor(const Error& err);

// 2 s times the retry count for the first two retries, 6 s after that.
std::chrono::nanoseconds UnitRetryWait(int retry);

}  // namespace velmora::download
