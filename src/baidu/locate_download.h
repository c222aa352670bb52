// Where a file's content can be fetched: the signed locate-download request of the PCS API, its
// reply's URLs, and the URL builders of the PCS download and stream-download methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "baidu/pcs.h"
#include "baidu/pcs_error.h"
#include "net/cookie_jar.h"

namespace velmora::baidu {

// The size of the first range the download unit asks of a link when it probes it.
inline constexpr int64_t kInitRangeSize = 32768;

inline constexpr const char* kOperationLocateDownload = "获取下载链接";
inline constexpr const char* kOperationDownloadFile = "下载单个文件";
inline constexpr const char* kOperationDownloadStreamFile = "下载流式文件";

// The reply's "urls", in the server's order. A plain value.
struct URLInfo {
  struct URLItem {
    std::string URL;
  };
  std::vector<URLItem> URLs;

  // Each URL that parses, with the scheme "https" when `https`, else "http"; order kept.
  std::vector<std::string> URLStrings(bool https) const;
};

struct LocateDownloadSign {
  int64_t Time = 0;    // Unix seconds at signing
  std::string Rand;    // 40 lower-case hex digits
  std::string DevUID;  // 34 characters
  // "time=..&rand=..&devuid=..&cuid=.." (cuid repeats devuid).
  std::string URLParam() const;
};

// Upper-case hex MD5 of the BDUSS followed by "|0".
std::string DevUID(const std::string& bduss);
// `salt` is the 32-character signing salt (a setting); `now` the Unix time to sign with.
LocateDownloadSign NewLocateDownloadSign(uint64_t uid, const std::string& bduss, const std::string& salt, int64_t now);

// The locate request of `path` on the client's PCS host. When the client does not know its uid
// yet, the forum lookup learns it first. Thread-safe as BaiduPCS is.
Result<URLInfo> LocateDownload(BaiduPCS& pcs, const std::string& path);

// Builds the PCS download (or stream-download) URL of `path` and hands it with the client's
// cookie jar to `download`, whose result is returned; no request is sent here.
using DownloadFunc = std::function<ErrorPtr(const std::string& url, std::shared_ptr<net::CookieJar> jar)>;
ErrorPtr DownloadFile(BaiduPCS& pcs, const std::string& path, const DownloadFunc& download);
ErrorPtr DownloadStreamFile(BaiduPCS& pcs, const std::string& path, const DownloadFunc& download);

}  // namespace velmora::baidu
