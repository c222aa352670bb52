// Saving somebody's Baidu share into the signed-in user's own netdisk: the link check, the share
// page, the extraction-code check, the share's metadata read out of the page and the transfer
// request with its reply. Every step answers with a map of texts whose "ErrMsg" is "0" on success
// (the transfer step also "ErrNo", "0" on success); RunShareTransferForHv chains them.
//
// Requests go to the netdisk web host as netdisk-web-type requests with a browser user agent,
// through the client handed in; the code check and the transfer rebuild that client's cookie jar
// (one cookie per name, the last one winning), which other requests on the same client at that
// moment may or may not see. Nothing is retried. Nothing here logs a cookie.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "baidu/pcs.h"

namespace velmora::baidu {

class PCSConfig;

inline constexpr const char* kShareBrowserUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/76.0.3809.100 "
    "Safari/537.36";
inline constexpr const char* kShareTransferOperation = "分享链接转存到网盘";
inline constexpr const char* kShareFormContentType = "application/x-www-form-urlencoded";

using ShareResult = std::map<std::string, std::string>;

// Both flags are off in every use of the system.
struct TransferOption {
  bool Download = false;
  bool Collect = false;
  // The folder the share is saved into; empty: the active user's current folder, read once.
  std::string Folder;
};

// The share key of a link ("1" + the short code), from its last path element or its
// "init?surl=" form; empty when the link or the code is refused ("链接地址或提取码非法"): an
// empty link, a key that is not 1 to 23 bytes starting with "1", a code that is not 4 bytes.
std::string ShareKeyOf(std::string_view link, std::string_view code);

// GET <netdisk>/s/<key>: "ErrMsg" "0" with "metajson" (the page's embedded object) and
// "bdstoken", or the reason the page is of no use.
ShareResult AccessSharePage(BaiduPCS& pcs, const std::string& key, bool first);
// <netdisk>/share/<sub_path>?<the fixed share pairs, then params>, keys ascending.
std::string GenerateShareQueryURL(const BaiduPCS& pcs, const std::string& sub_path,
                                  const std::map<std::string, std::string>& params);
// POSTs the form (the code check): "ErrMsg" "0" when the reply's "errno" is 0.
ShareResult PostShareQuery(BaiduPCS& pcs, const std::string& url, const std::string& surl,
                           const std::map<std::string, std::string>& form);
// The transfer's parameters from the page's object: "filename", "shareid", "from", "bdstoken",
// "shareUrl", "item_num", "fs_id" ("[id,id,...]") and "ErrMsg".
ShareResult ExtractShareInfo(const BaiduPCS& pcs, std::string_view metajson);

// The transfer request's answer. The names of the saved items travel as a list, so a name that
// holds a comma stays whole.
struct ShareTransferReply {
  ShareResult result;  // "ErrNo", "ErrMsg"; on success "filename"; on the limit error "limit"
  std::vector<std::string> filenames;
};
// Sends the transfer described by `meta` (ExtractShareInfo's map plus "path" and "referer").
ShareTransferReply GenerateRequestQuery(BaiduPCS& pcs, const std::string& method, const ShareResult& meta);

// The whole transfer into the option's folder (or the active user's current Baidu folder): the
// names of the items now there, in the reply's order, or an empty list on any failure. The outcome line
// ("分享链接转存到网盘成功, ..." or "分享链接转存到网盘失败: <reason>") goes to `print`
// (standard output when empty).
std::vector<std::string> RunShareTransferForHv(PCSConfig& config, const std::string& link, const std::string& code,
                                               const TransferOption& option,
                                               const std::function<void(std::string_view)>& print = {});

}  // namespace velmora::baidu
