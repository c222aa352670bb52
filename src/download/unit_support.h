// Pieces of the download unit that stand on their own: choosing a link, the process's netdisk
// client, the body check of error answers and the status line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/downloader.h"
#include "download/error.h"

namespace velmora::net {
class HTTPClient;
class Requester;
}  // namespace velmora::net

namespace velmora::download {

// The link to download from `urls` (non-empty). `prefer` is clamped to the last index (and
// updated); a link on a cache node (its host begins with the host of `cache_node_prefix`) gives
// way to the next one when there is one; with `https` an "http" link becomes "https".
std::string ChooseDownloadLink(const std::vector<std::string>& urls, int& prefer, const std::string& cache_node_prefix,
                               bool https);

// The netdisk client: one per process, created on first use with the netdisk user agent; each
// use gets the 240 s time-out, keep-alive and the redirect rule: at most 9 redirects are followed
// (the tenth ends the request with "stopped after 10 redirects"), and without `https` a
// redirected request goes without its "Referer". Thread-safe. `requester` must outlive it.
class NetdiskClient {
 public:
  explicit NetdiskClient(net::Requester& requester);
  ~NetdiskClient();
  net::HTTPClient& Get(const std::string& user_agent, bool https);

 private:
  net::Requester& requester_;
  std::once_flag once_;
  std::unique_ptr<net::HTTPClient> client_;
};

// A 4xx/5xx body read as a Baidu error reply of the operation "下载单个文件"; none when it carries
// no error code.
std::optional<Error> BaiduBodyCheck(const std::string& body);

// `format` with its "%s" filled in order by: task id, downloaded, total and speed as size texts,
// the elapsed time cut to hundredths of a second, and the time left ("-" when unknown).
std::string FormatDownloadStatus(std::string_view format, const std::string& id, const DownloadStatuser& status);

// The worker table printed before the status line when asked for.
std::string WorkerTable(const WorkerVisitor& visitor);

}  // namespace velmora::download
