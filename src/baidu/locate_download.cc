/*
 * Asks the service for a file's links with a signed request, and builds the direct download URLs
 * that a caller's function then fetches. The signature covers the user id, so LocateDownload makes
 * sure the id is known before it signs. Links are kept as the server sent them, and their scheme
 * is chosen only when they are read out as strings. Failures of the lookup, the request or the
 * decoding come back as errors named by the operation.
 */
#include "baidu/locate_download.h"

#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "baidu/forum.h"
#include "net/url.h"
#include "util/md5.h"

namespace velmora::baidu {

namespace {

std::string Sha1Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  // EVP_Digest sets this to the digest length, 20 bytes for SHA-1, which gives 40 hex digits.
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

}  // namespace

std::vector<std::string> URLInfo::URLStrings(bool https) const {
  std::vector<std::string> out;
  for (const auto& item : URLs) {
    auto parsed = net::ParseUrl(item.URL);
    // Skipped links make the result shorter than URLs, so the two must not be matched by index.
    if (!parsed) continue;
    auto colon = item.URL.find(':');
    out.push_back((https ? "https" : "http") + item.URL.substr(colon));
  }
  return out;
}

std::string LocateDownloadSign::URLParam() const {
  return "time=" + std::to_string(Time) + "&rand=" + Rand + "&devuid=" + DevUID + "&cuid=" + DevUID;
}

std::string DevUID(const std::string& bduss) {
  std::string hex = Md5Hex(bduss);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex + "|0";
}

LocateDownloadSign NewLocateDownloadSign(uint64_t uid, const std::string& bduss, const std::string& salt, int64_t now) {
  LocateDownloadSign sign;
  sign.Time = now;
  sign.DevUID = DevUID(bduss);
  // The inner hash enters as hex text, not as raw bytes, and the order of the parts is fixed. The
  // time and DevUID hashed here are the ones URLParam sends, so the request agrees with its
  // signature.
  sign.Rand = Sha1Hex(Sha1Hex(bduss) + std::to_string(uid) + salt + std::to_string(now) + sign.DevUID);
  return sign;
}

Result<URLInfo> LocateDownload(BaiduPCS& pcs, const std::string& path) {
  const std::string op = kOperationLocateDownload;
  std::string bduss = pcs.GetBDUSS();
  // 0 stands for an unknown uid. The one found is stored in the client, so later calls skip the
  // lookup.
  if (pcs.UID() == 0) {
    ForumClient forum(pcs.requester().DefaultClient(), pcs.settings());
    auto user = forum.NewUserInfoByBDUSS(bduss);
    if (!user) {
      auto err = NewPCSErrorInfo(op);
      err->SetNetError(user.error());
      return std::unexpected(err);
    }
    pcs.SetUID(user->Baidu.UID);
  }
  auto sign = NewLocateDownloadSign(pcs.UID(), bduss, pcs.settings().baidu_locate_salt, std::time(nullptr));
  const std::map<std::string, std::string> query = {
      {"apn_id", "1_0"},        {"app_id", "250528"}, {"channel", "0"},    {"check_blue", "1"},
      {"clienttype", "17"},     {"es", "1"},          {"esl", "1"},        {"freeisp", "0"},
      {"method", "locatedownload"}, {"path", path},   {"queryfree", "0"},  {"use", "0"},
      {"ver", "4.0"},
  };
  std::string url = pcs.URL() + "/rest/2.0/pcs/file?" + net::EncodeForm(query) + "&" + sign.URLParam();
  BaiduPCS::TraceURL(op, url);
  // Passing the header replaces the PCS user agent that a kPCS request would get by default; the
  // request type still decides the kind of error.
  net::HeaderMap header{{"User-Agent", pcs.PanUserAgent()}};
  auto body = pcs.SendReqReturnBody(ReqType::kPCS, op, "GET", url, &header);
  if (!body) return std::unexpected(body.error());
  URLInfo info;
  auto record = NewPCSErrorInfo(op);
  auto err = HandleJSONParse(op, *body, record.get(), [&](const nlohmann::json& reply) -> std::expected<void, std::string> {
    auto it = reply.find("urls");
    // No "urls" member counts as success with an empty list, so callers must be ready for a result
    // without links.
    if (it == reply.end() || it->is_null()) return {};
    // Builds messages such as: json: cannot unmarshal number into field "urls[2].url" of type
    // string.
    auto wrong = [](const nlohmann::json& v, const std::string& field, const char* type) {
      return std::unexpected(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", v.type_name(), field, type));
    };
    if (!it->is_array()) return wrong(*it, "urls", "[]URLInfo.URLItem");
    // An item that is null or has no link is passed over, while one of the wrong type fails the
    // whole reply. The index in a message is the item's place in the reply, not in info.URLs.
    for (size_t i = 0; i < it->size(); ++i) {
      const auto& u = (*it)[i];
      if (u.is_null()) continue;
      if (!u.is_object()) return wrong(u, fmt::format("urls[{}]", i), "URLInfo.URLItem");
      auto url_it = u.find("url");
      if (url_it == u.end() || url_it->is_null()) continue;  // no link to offer
      if (!url_it->is_string()) return wrong(*url_it, fmt::format("urls[{}].url", i), "string");
      info.URLs.push_back({url_it->get<std::string>()});
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return info;
}

ErrorPtr DownloadFile(BaiduPCS& pcs, const std::string& path, const DownloadFunc& download) {
  std::string url = pcs.GeneratePCSURL("file", "download", {{{"path", path}}});
  BaiduPCS::TraceURL(kOperationDownloadFile, url);
  return download(url, pcs.GetClient().Jar());
}

// Differs from DownloadFile only in the "stream" sub-path and the operation name.
ErrorPtr DownloadStreamFile(BaiduPCS& pcs, const std::string& path, const DownloadFunc& download) {
  std::string url = pcs.GeneratePCSURL("stream", "download", {{{"path", path}}});
  BaiduPCS::TraceURL(kOperationDownloadStreamFile, url);
  return download(url, pcs.GetClient().Jar());
}

}  // namespace velmora::baidu
