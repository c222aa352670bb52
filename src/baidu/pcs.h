// BaiduPCS: the signed-in user's Baidu Netdisk client. Holds the session cookies in its HTTP
// client's jar, builds the request URLs of the service's three URL families and sends requests
// with the user agent of their type. Thread-safe once built: the setters belong to construction
// (the uid may be learned once later); UpdatePCSCookies swaps the jar as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "baidu/pcs_error.h"
#include "net/requester.h"
#include "util/settings.h"

namespace velmora::baidu {

inline constexpr const char* kDefaultPanUA =
    "netdisk;P2SP;3.0.0.8;netdisk;11.12.3;ANG-AN00;android-android;10.0;JSbridge4.4.0;jointBridge;1.1.0;";
inline constexpr const char* kPanRestAppID = "250528";
inline constexpr int kPcsParallelSlots = 10;

enum class ReqType { kPCS = 0, kPan = 1 };

// The kinds of answer the client reads whole, each with the most bytes it may take: a broken or
// hostile node or proxy must not fill memory within the time-out.
enum class AnswerKind {
  kReply,    // metadata, links, folder creation, share pages and their replies
  kListing,  // a folder's listing, which the service returns whole
};
inline constexpr int64_t kReplyAnswerCap = 8 << 20;
// An entry takes about 450 bytes besides its path and name; 1 KiB each leaves room for long
// names, for a folder of 500,000 entries.
inline constexpr int64_t kListingAnswerCap = 500'000LL * 1024;

// host[:port] of a configured service URL ("https://pcs.baidu.com" -> "pcs.baidu.com").
std::string HostOfUrl(const std::string& url);
// The cookie domain for a netdisk web host: "." + its last two labels; empty (host-only cookies)
// for an IP address or localhost.
std::string BaiduParentDomain(const std::string& pan_host);

class BaiduPCS {
 public:
  // NewPCS: a fresh client whose jar holds BDUSS for the Baidu parent domain. `requester` must
  // outlive the object.
  static std::unique_ptr<BaiduPCS> NewPCS(net::Requester& requester, const Settings& settings, int app_id,
                                          const std::string& bduss);
  // NewPCSWithCookieStr: every cookie of the text (net::ParseCookieStr) goes into the jar.
  static std::unique_ptr<BaiduPCS> NewPCSWithCookieStr(net::Requester& requester, const Settings& settings, int app_id,
                                                       const std::string& cookie_text);

  void SetAPPID(int app_id) { app_id_ = app_id; }
  void SetUID(uint64_t uid) { uid_ = uid; }
  void SetPCSUserAgent(std::string ua);
  void SetPCSAddr(std::string addr);
  void SetHTTPS(bool https) { https_ = https; }
  void SetPanUserAgent(std::string ua);
  void SetStoken(const std::string& value) { AddCookie("STOKEN", value); }
  void SetSboxtkn(const std::string& value) { AddCookie("SBOXTKN", value); }

  int AppID() const { return app_id_; }
  uint64_t UID() const { return uid_; }
  bool IsHTTPS() const { return https_; }
  std::string PCSUserAgent() const;
  std::string PanUserAgent() const;
  std::string PCSAddr() const;  // empty: the default PCS API host

  net::HTTPClient& GetClient() { return *client_; }
  std::string GetBDUSS() const { return CookieValue("BDUSS"); }
  std::string GetBAIDUID() const { return CookieValue("BAIDUID"); }
  // Rebuilds the jar with one cookie per name (the last one of each name when `reverse`).
  void UpdatePCSCookies(bool reverse);

  std::string GetHTTPScheme() const { return https_ ? "https" : "http"; }
  // The URL where cookies are set and read: "http://" + the netdisk web host.
  std::string CookieURL() const { return "http://" + pan_host_; }
  std::string CookieDomain() const { return cookie_domain_; }
  std::string URL() const;
  // scheme://<PCS host>/rest/2.0/pcs/<sub_path>?app_id=..&method=..&<params> (keys ascending).
  std::string GeneratePCSURL(const std::string& sub_path, const std::string& method,
                             const std::vector<std::map<std::string, std::string>>& params = {}) const;
  // scheme://<netdisk web host>/rest/2.0/<sub_path>?app_id=250528&method=..&<params>.
  std::string GeneratePCSURL2(const std::string& sub_path, const std::string& method,
                              const std::vector<std::map<std::string, std::string>>& params = {}) const;
  // scheme://<netdisk web host>/api/<sub_path>[?<params>].
  std::string GeneratePanURL(const std::string& sub_path, const std::map<std::string, std::string>* params) const;

  // Sends with the user agent of the type unless the header map has one. The status code is not
  // judged; a transport failure, or an answer over the cap of its kind, is a network-kind error
  // of the type's record.
  Result<net::Response> SendReqReturnResp(ReqType type, const std::string& operation, const std::string& method,
                                     const std::string& url, const net::HeaderMap* header = nullptr, net::Body body = {},
                                     AnswerKind kind = AnswerKind::kReply);
  // The body only.
  Result<std::string> SendReqReturnBody(ReqType type, const std::string& operation, const std::string& method,
                                        const std::string& url, const net::HeaderMap* header = nullptr, net::Body body = {},
                                        AnswerKind kind = AnswerKind::kReply);
  // Replaces the cap of a kind of answer (kReplyAnswerCap, kListingAnswerCap); tests lower them.
  void SetAnswerCap(AnswerKind kind, int64_t bytes);
  int64_t AnswerCap(AnswerKind kind) const;
  // The debug trace line "<operation> URL: <url>".
  static void TraceURL(const std::string& operation, const std::string& url);

  // Slots of the recursive listing, taken without waiting.
  bool TryTakeParallelSlot();
  void ReleaseParallelSlot();

  const Settings& settings() const { return settings_; }
  net::Requester& requester() { return requester_; }

 private:
  BaiduPCS(net::Requester& requester, const Settings& settings, int app_id);
  void AddCookie(const std::string& name, const std::string& value);
  std::string CookieValue(const std::string& name) const;

  net::Requester& requester_;
  const Settings settings_;
  const std::string pan_host_;
  const std::string default_pcs_host_;
  const std::string cookie_domain_;
  std::unique_ptr<net::HTTPClient> client_;
  std::atomic<int> app_id_;
  std::atomic<uint64_t> uid_{0};
  std::atomic<bool> https_{false};
  std::atomic<int> parallel_in_use_{0};
  std::atomic<int64_t> reply_cap_{kReplyAnswerCap};
  std::atomic<int64_t> listing_cap_{kListingAnswerCap};
  mutable std::mutex mu_;
  std::string pcs_ua_;    // guarded by mu_
  std::string pcs_addr_;  // guarded by mu_
  std::string pan_ua_ = kDefaultPanUA;  // guarded by mu_
  bool is_set_pan_ua_ = false;          // guarded by mu_
};

}  // namespace velmora::baidu
