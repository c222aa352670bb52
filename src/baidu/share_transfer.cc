/*
 * Copies the contents of a Netdisk share into the signed-in user's own folder, sending its
 * requests with a browser user agent. RunShareTransferForHv runs the steps in a fixed order: load
 * the share page for its token, check the extraction code, load the page again for the file list,
 * then post the transfer. The steps hand string maps to each other, where ErrMsg "0" means
 * success, except that the last one reports through ErrNo. They also share the client's cookie
 * jar, so later requests depend on what earlier ones left there.
 */
#include "baidu/share_transfer.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "baidu/config.h"
#include "baidu/json_path.h"
#include "baidu/shell_pattern.h"
#include "net/url.h"

namespace velmora::baidu {
namespace {

using nlohmann::json;

// Counts the leading "1", so the part sent as surl has at most 22 characters.
constexpr size_t kMaxShareKeyLen = 23;
constexpr const char* kInvalidLink = "链接地址或提取码非法";

const std::map<std::string, std::string>& FixedSharePairs() {
  static const std::map<std::string, std::string> kPairs = {
      {"app_id", "250528"}, {"channel", "chunlei"}, {"clienttype", "0"}, {"web", "1"}};
  return kPairs;
}

// The netdisk web host as configured (scheme, host and port), without a trailing "/".
std::string PanBase(const BaiduPCS& pcs) {
  std::string base = pcs.settings().baidu_pan_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A caller's parameter replaces a fixed pair of the same name, since it is written into the map
// last.
std::string ShareUrlWith(const BaiduPCS& pcs, const std::string& sub_path,
                         const std::map<std::string, std::string>& params) {
  std::map<std::string, std::string> query = FixedSharePairs();
  for (const auto& [k, v] : params) query[k] = v;
  return PanBase(pcs) + "/share/" + sub_path + "?" + net::EncodeForm(query);
}

// A missing ErrMsg counts as failure. This does not suit GenerateRequestQuery's result, which
// carries no ErrMsg when it succeeds.
bool Ok(const ShareResult& r) {
  auto it = r.find("ErrMsg");
  return it != r.end() && it->second == "0";
}

}  // namespace

// Reduces both link forms to one key. A link ending in /s/1AbC gives "1AbC"; one ending in
// /share/init?surl=AbC leaves "init?surl=AbC" after the last slash, which becomes "1AbC". An empty
// result means the link or the code is refused.
std::string ShareKeyOf(std::string_view link, std::string_view code) {
  if (link.empty()) return "";
  if (link.back() == '/') link.remove_suffix(1);
  std::string_view key = link;
  if (size_t slash = link.rfind('/'); slash != std::string_view::npos) key = link.substr(slash + 1);
  std::string out(key);
  if (key.find("init?") != std::string_view::npos) {
    size_t eq = key.find('=');
    if (eq == std::string_view::npos) return "";
    out = "1" + std::string(key.substr(eq + 1));
  }
  // A key that passes starts with "1", so callers may take substr(1). The code is measured in
  // bytes, and "none", the word that skips the code check, has four as well.
  if (out.empty() || out.size() > kMaxShareKeyLen || out.front() != '1' || code.size() != 4) return "";
  return out;
}

// On success the result also holds metajson, the page's embedded object as text, and its bdstoken.
// `first` picks the Referer: the disk home page, or the share's init page on the later visit. The
// key must not be empty for the latter, because substr(1) would throw.
ShareResult AccessSharePage(BaiduPCS& pcs, const std::string& key, bool first) {
  ShareResult result = {{"ErrMsg", "0"}};
  const std::string url = PanBase(pcs) + "/s/" + key;
  net::HeaderMap header = {
      {"User-Agent", kShareBrowserUA},
      {"Referer", first ? PanBase(pcs) + "/disk/home" : PanBase(pcs) + "/share/init?surl=" + key.substr(1)},
  };
  BaiduPCS::TraceURL(kShareTransferOperation, url);
  auto body = pcs.SendReqReturnBody(ReqType::kPan, kShareTransferOperation, "GET", url, &header);
  if (!body) {
    result["ErrMsg"] = "访问分享页失败";
    return result;
  }
  // SendReqReturnBody does not judge the status code, so dead shares are recognised by markers in
  // the page text.
  if (body->find("error-404") != std::string::npos) {
    result["ErrMsg"] = "页面不存在";
    return result;
  }
  if (body->find("platform-non-found") != std::string::npos) {
    result["ErrMsg"] = "分享链接已失效";
    return result;
  }
  // RE2: linear time over pages of any size; "." stops at line breaks.
  static const RE2 kMeta(R"((\{.+?loginstate.+?\})\);)");
  std::string metajson;
  // Captures from a "{" to the first "});" after loginstate on the same line, without the ");".
  // For example, f({"loginstate":1,"bdstoken":"x"}); yields {"loginstate":1,"bdstoken":"x"}.
  if (!RE2::PartialMatch(*body, kMeta, &metajson)) {
    result["ErrMsg"] = "请确认登录参数中已经包含了网盘STOKEN";
    return result;
  }
  result["metajson"] = metajson;
  result["bdstoken"] = JsonPathText(json::parse(metajson, nullptr, false), "bdstoken");
  return result;
}

std::string GenerateShareQueryURL(const BaiduPCS& pcs, const std::string& sub_path,
                                  const std::map<std::string, std::string>& params) {
  return ShareUrlWith(pcs, sub_path, params);
}

ShareResult PostShareQuery(BaiduPCS& pcs, const std::string& url, const std::string& surl,
                           const std::map<std::string, std::string>& form) {
  ShareResult result = {{"ErrMsg", "0"}};
  net::HeaderMap header = {
      {"User-Agent", kShareBrowserUA},
      {"Content-Type", kShareFormContentType},
      {"Referer", PanBase(pcs) + "/share/init?surl=" + surl},
  };
  BaiduPCS::TraceURL(kShareTransferOperation, url);
  auto body = pcs.SendReqReturnBody(ReqType::kPan, kShareTransferOperation, "POST", url, &header,
                                    net::Body::Form(form));
  if (!body) {
    result["ErrMsg"] = "提交分享项查询请求时发生错误";
    return result;
  }
  json reply = json::parse(*body, nullptr, false);
  // Any errno other than "0" is reported as a wrong code, whatever the server's reason was.
  if (JsonPathText(reply, "errno") != "0") result["ErrMsg"] = "分享码错误";
  return result;
}

ShareResult ExtractShareInfo(const BaiduPCS& pcs, std::string_view metajson) {
  ShareResult result;
  json meta = json::parse(metajson, nullptr, false);
  // Parsing ran with exceptions off, so malformed text shows up as a discarded value and is turned
  // into an error here.
  if (metajson.find("server_filename") == std::string_view::npos || meta.is_discarded()) {
    result["ErrMsg"] = "获取分享文件详情失败";
    return result;
  }
  if (JsonPathInt(meta, "file_list.errno") != 0) {
    result["ErrMsg"] = "提取码错误";
    return result;
  }
  result["filename"] = JsonPathText(meta, "file_list.0.server_filename");
  result["shareid"] = JsonPathText(meta, "shareid");
  result["from"] = JsonPathText(meta, "share_uk");
  result["bdstoken"] = JsonPathText(meta, "bdstoken");
  // GenerateRequestQuery posts to this URL; the file ids and the target folder travel in the form
  // instead.
  result["shareUrl"] = ShareUrlWith(pcs, "transfer",
                                    {{"filename", result["filename"]},
                                     {"shareid", result["shareid"]},
                                     {"from", result["from"]},
                                     {"bdstoken", result["bdstoken"]}});
  result["item_num"] = std::to_string(JsonPathInt(meta, "file_list.#"));
  std::string ids;
  if (auto list = JsonPathGet(meta, "file_list.#.fs_id"); list && list->is_array())
    for (const auto& id : *list) {
      if (!ids.empty()) ids += ",";
      // A string id is taken without its quotes and a number is dumped, so "12" and 34 both end up
      // bare, as [12,34].
      ids += id.is_string() ? id.get<std::string>() : id.dump();
    }
  result["fs_id"] = "[" + ids + "]";
  result["ErrMsg"] = "0";
  return result;
}

// Reads shareUrl, referer, fs_id and path from meta; ExtractShareInfo does not set referer and
// path, so the caller adds them, and an absent key is sent as empty text. ErrNo is "0" for
// success, "1" network, "2" not JSON, "3" other server error, "4" over the file limit, "9" name
// already taken.
ShareTransferReply GenerateRequestQuery(BaiduPCS& pcs, const std::string& method, const ShareResult& meta) {
  ShareTransferReply reply;
  ShareResult& result = reply.result;
  result["ErrNo"] = "0";
  auto field = [&](const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  };
  net::HeaderMap header = {{"User-Agent", kShareBrowserUA}, {"Referer", field("referer")}};
  if (method == "POST") header["Content-Type"] = kShareFormContentType;
  const std::string url = field("shareUrl");
  BaiduPCS::TraceURL(kShareTransferOperation, url);
  auto body = pcs.SendReqReturnBody(ReqType::kPan, kShareTransferOperation, method, url, &header,
                                    net::Body::Form({{"fsidlist", field("fs_id")}, {"path", field("path")}}));
  // The requester reads the body as part of the exchange, so a failure while reading it is a
  // network error here too.
  if (!body) {
    result["ErrNo"] = "1";
    result["ErrMsg"] = "网络错误";
    return reply;
  }
  json doc = json::parse(*body, nullptr, false);
  if (doc.is_discarded()) {
    result["ErrNo"] = "2";
    result["ErrMsg"] = "返回json解析错误";
    return reply;
  }
  if (int64_t errno_value = JsonPathInt(doc, "errno"); errno_value != 0) {
    result["ErrNo"] = "3";
    result["ErrMsg"] = "获取分享项元数据错误";
    if (method == "POST" && errno_value == 12) {
      const int64_t item_errno = JsonPathInt(doc, "info.0.errno");
      const int64_t nums = JsonPathInt(doc, "target_file_nums");
      const int64_t limit = JsonPathInt(doc, "target_file_nums_limit");
      // With 620 files and a limit of 500, 500 < 620 gives ErrNo "4" and stores the limit. At
      // exactly 500 files the first item's own errno decides, where -30 means the name already
      // exists.
      if (limit < nums) {
        result["ErrNo"] = "4";
        result["ErrMsg"] = fmt::format("转存文件数{}超过当前用户上限, 当前用户单次最大转存数{}", nums, limit);
        result["limit"] = std::to_string(limit);
      } else if (item_errno == -30) {
        result["ErrNo"] = "9";
        result["ErrMsg"] =
            fmt::format("当前目录下已有{}同名文件/文件夹", PathBase(JsonPathText(doc, "info.0.path")));
      } else {
        // ErrNo stays "3", and the text shows the item's errno rather than the outer 12.
        result["ErrMsg"] = fmt::format("未知错误, 错误代码{}", item_errno);
      }
    } else {
      result["ErrMsg"] = fmt::format("未知错误, 错误代码{}", errno_value);
    }
    return reply;
  }
  // The summary names the first item and adds a suffix for more than one fsid; reply.filenames
  // lists the last path part of each item.
  std::string filename = PathBase(JsonPathText(doc, "info.0.path"));
  if (auto ids = JsonPathGet(doc, "info.#.fsid"); ids && ids->is_array() && ids->size() > 1)
    filename += "等多个文件/文件夹";
  result["filename"] = filename;
  if (auto paths = JsonPathGet(doc, "info.#.path"); paths && paths->is_array())
    for (const auto& p : *paths) reply.filenames.push_back(PathBase(p.is_string() ? p.get<std::string>() : p.dump()));
  return reply;
}

// The reason for a failure goes only to the output. The returned list is then empty, as it also is
// after a success whose reply lists no paths.
std::vector<std::string> RunShareTransferForHv(PCSConfig& config, const std::string& link, const std::string& code,
                                               const TransferOption& option,
                                               const std::function<void(std::string_view)>& print) {
  auto out = [&](const std::string& line) {
    if (print) {
      print(line);
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  };
  auto failed = [&](const std::string& why) {
    out(fmt::format("{}失败: {}", kShareTransferOperation, why));
    return std::vector<std::string>{};
  };

  const std::string key = ShareKeyOf(link, code);
  if (key.empty()) return failed(kInvalidLink);
  const std::string surl = key.substr(1);
  std::shared_ptr<BaiduPCS> pcs = config.ActiveUserBaiduPCS();
  if (!pcs) return failed("请确认登录参数中已经包含了网盘STOKEN");

  ShareResult page = AccessSharePage(*pcs, key, true);
  if (!Ok(page)) return failed(page["ErrMsg"]);
  // The check needs the bdstoken of the first page load. "none" skips the check but not the second
  // load.
  if (code != "none") {
    std::string url = GenerateShareQueryURL(*pcs, "verify", {{"surl", surl}, {"bdstoken", page["bdstoken"]}});
    ShareResult verified = PostShareQuery(*pcs, url, surl, {{"pwd", code}, {"vcode", ""}, {"vcode_str", ""}});
    if (!Ok(verified)) return failed(verified["ErrMsg"]);
  }
  // The code check added the share's access cookie; one cookie per name from here on.
  pcs->UpdatePCSCookies(true);
  // This load supplies the file list and replaces the first page's bdstoken, now with the access
  // cookie in the jar.
  page = AccessSharePage(*pcs, key, false);
  if (!Ok(page)) return failed(page["ErrMsg"]);
  ShareResult meta = ExtractShareInfo(*pcs, page["metajson"]);
  if (!Ok(meta)) return failed(meta["ErrMsg"]);
  // An empty Folder means the user's current working directory.
  meta["path"] = option.Folder.empty() ? config.ActiveUser().Workdir : option.Folder;
  meta["referer"] = PanBase(*pcs) + "/s/" + key;
  // The second page load may have set cookies again, so the last one of each name is kept before
  // posting.
  pcs->UpdatePCSCookies(true);

  ShareTransferReply reply = GenerateRequestQuery(*pcs, "POST", meta);
  if (reply.result["ErrNo"] != "0") return failed(reply.result["ErrMsg"]);
  out(fmt::format("{}成功, 保存了{}到当前目录", kShareTransferOperation, reply.result["filename"]));
  return reply.filenames;
}

}  // namespace velmora::baidu
