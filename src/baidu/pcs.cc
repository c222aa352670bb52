/*
 * Builds request URLs and sends requests for one signed-in user, whose cookies live in the HTTP
 * client's jar. Both factories store cookies under a domain derived from the pan host, and reads
 * go through the same cookie URL. The senders add a user agent and an answer cap, trace the URL
 * with session values masked, and turn a network failure into the error type of the API called.
 * Settings that can change during use are guarded by a mutex or are atomic, as is the count of
 * parallel slots.
 */
#include "baidu/pcs.h"

#include <strings.h>

#include <algorithm>

#include <fmt/format.h>

#include "net/trace.h"
#include "net/url.h"

namespace velmora::baidu {

std::string HostOfUrl(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string BaiduParentDomain(const std::string& pan_host) {
  std::string host = pan_host;
  // A bracket opens an IPv6 address, whose own colons would confuse the port removal below.
  if (!host.empty() && host.front() == '[') return "";
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
  if (host.empty() || host == "localhost" || net::IsIPLiteral(host)) return "";
  size_t last = host.rfind('.');
  // The test for 0 also protects the search below, where last - 1 would wrap around.
  if (last == std::string::npos || last == 0) return "";
  // Keeps the last two labels: "pan.baidu.com" and "baidu.com" both give ".baidu.com".
  size_t prev = host.rfind('.', last - 1);
  return "." + (prev == std::string::npos ? host : host.substr(prev + 1));
}

// The cookie domain is computed from pan_host_, so that member must be declared before
// cookie_domain_: members are initialised in declaration order, not in the order written here.
BaiduPCS::BaiduPCS(net::Requester& requester, const Settings& settings, int app_id)
    : requester_(requester), settings_(settings), pan_host_(HostOfUrl(settings.baidu_pan_url)),
      default_pcs_host_(HostOfUrl(settings.baidu_pcs_url)), cookie_domain_(BaiduParentDomain(pan_host_)),
      client_(std::make_unique<net::HTTPClient>(requester)), app_id_(app_id) {}

std::unique_ptr<BaiduPCS> BaiduPCS::NewPCS(net::Requester& requester, const Settings& settings, int app_id,
                                           const std::string& bduss) {
  std::unique_ptr<BaiduPCS> pcs(new BaiduPCS(requester, settings, app_id));
  pcs->AddCookie("BDUSS", bduss);
  return pcs;
}

std::unique_ptr<BaiduPCS> BaiduPCS::NewPCSWithCookieStr(net::Requester& requester, const Settings& settings, int app_id,
                                                        const std::string& cookie_text) {
  std::unique_ptr<BaiduPCS> pcs(new BaiduPCS(requester, settings, app_id));
  auto cookies = net::ParseCookieStr(cookie_text);
  // The domain has to be set before the cookies enter the jar; it is the same one AddCookie uses.
  for (auto& c : cookies) c.domain = pcs->cookie_domain_;
  pcs->client_->Jar()->SetCookies(pcs->CookieURL(), cookies);
  return pcs;
}

void BaiduPCS::AddCookie(const std::string& name, const std::string& value) {
  net::Cookie c;
  c.name = name;
  c.value = value;
  c.domain = cookie_domain_;
  client_->Jar()->SetCookies(CookieURL(), {c});
}

// The first cookie of that name wins. A missing cookie and an empty one both give "".
std::string BaiduPCS::CookieValue(const std::string& name) const {
  for (const auto& c : client_->Jar()->Cookies(CookieURL()))
    if (c.name == name) return c.value;
  return "";
}

void BaiduPCS::SetPCSUserAgent(std::string ua) {
  std::lock_guard lock(mu_);
  pcs_ua_ = std::move(ua);
}

void BaiduPCS::SetPCSAddr(std::string addr) {
  std::lock_guard lock(mu_);
  pcs_addr_ = std::move(addr);
}

void BaiduPCS::SetPanUserAgent(std::string ua) {
  std::lock_guard lock(mu_);
  pan_ua_ = std::move(ua);
  // A separate flag lets an empty user agent set on purpose replace the default.
  is_set_pan_ua_ = true;
}

std::string BaiduPCS::PCSUserAgent() const {
  std::lock_guard lock(mu_);
  return pcs_ua_;
}

std::string BaiduPCS::PanUserAgent() const {
  std::lock_guard lock(mu_);
  return is_set_pan_ua_ ? pan_ua_ : std::string(kDefaultPanUA);
}

std::string BaiduPCS::PCSAddr() const {
  std::lock_guard lock(mu_);
  return pcs_addr_;
}

// Keeps one cookie per name. With A=1, B=2, A=3 the forward pass keeps A=1 and B=2, and the
// reverse pass keeps B=2 and A=3. Survivors are only marked at first, so their original order
// holds in both cases.
void BaiduPCS::UpdatePCSCookies(bool reverse) {
  auto cookies = client_->Jar()->Cookies(CookieURL());
  std::vector<bool> keep(cookies.size(), false);
  std::vector<std::string> seen;
  auto consider = [&](size_t i) {
    if (std::find(seen.begin(), seen.end(), cookies[i].name) != seen.end()) return;
    seen.push_back(cookies[i].name);
    keep[i] = true;
  };
  if (reverse) {
    for (size_t i = cookies.size(); i-- > 0;) consider(i);
  } else {
    for (size_t i = 0; i < cookies.size(); ++i) consider(i);
  }
  std::vector<net::Cookie> kept;
  for (size_t i = 0; i < cookies.size(); ++i) {
    if (!keep[i]) continue;
    // Only the name and value are carried over, and every survivor gets the common domain.
    net::Cookie c;
    c.name = cookies[i].name;
    c.value = cookies[i].value;
    c.domain = cookie_domain_;
    kept.push_back(std::move(c));
  }
  // The new jar is filled before it replaces the old one, so the client is never given a
  // half-filled jar.
  auto jar = std::make_shared<net::CookieJar>();
  jar->SetCookies(CookieURL(), kept);
  client_->SetCookiejar(jar);
}

std::string BaiduPCS::URL() const {
  // Read through the locking getter, as another thread may change the address; an empty one means
  // the default host from the settings.
  std::string addr = PCSAddr();
  return GetHTTPScheme() + "://" + (addr.empty() ? default_pcs_host_ : addr);
}

namespace {

// Later maps win over earlier ones and over the base, so a caller can even replace "app_id" or
// "method".
std::string Query(std::map<std::string, std::string> base, const std::vector<std::map<std::string, std::string>>& params) {
  for (const auto& m : params)
    for (const auto& [k, v] : m) base[k] = v;
  return net::EncodeForm(base);
}

}  // namespace

std::string BaiduPCS::GeneratePCSURL(const std::string& sub_path, const std::string& method,
                                     const std::vector<std::map<std::string, std::string>>& params) const {
  return URL() + "/rest/2.0/pcs/" + sub_path + "?" +
         Query({{"app_id", std::to_string(app_id_.load())}, {"method", method}}, params);
}

// Unlike GeneratePCSURL, this goes to the pan host with a fixed app id, whatever id the client was
// created with.
std::string BaiduPCS::GeneratePCSURL2(const std::string& sub_path, const std::string& method,
                                      const std::vector<std::map<std::string, std::string>>& params) const {
  return GetHTTPScheme() + "://" + pan_host_ + "/rest/2.0/" + sub_path + "?" +
         Query({{"app_id", kPanRestAppID}, {"method", method}}, params);
}

std::string BaiduPCS::GeneratePanURL(const std::string& sub_path, const std::map<std::string, std::string>* params) const {
  std::string url = GetHTTPScheme() + "://" + pan_host_ + "/api/" + sub_path;
  // A null map leaves out the "?" altogether.
  if (params) url += "?" + net::EncodeForm(*params);
  return url;
}

namespace {

// Query members that act for the signed-in user (the session's bdstoken; devuid and cuid, derived
// from BDUSS) keep their names in the trace but not their values.
std::string MaskedForTrace(const std::string& url) {
  static constexpr std::string_view kSecret[] = {"bdstoken", "devuid", "cuid"};
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q + 1);
  size_t start = q + 1;
  // Goes through the members between "&" signs and copies them in order: "?a=1&bdstoken=x&b"
  // becomes "?a=1&bdstoken=****&b". After the last member, start lies one past the end, which
  // stops the loop.
  while (start <= url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    std::string_view member(url.data() + start, end - start);
    size_t eq = member.find('=');
    std::string_view name = member.substr(0, eq);
    // A member without "=" has no value to hide and is copied as it is.
    const bool secret =
        eq != std::string_view::npos && std::find(std::begin(kSecret), std::end(kSecret), name) != std::end(kSecret);
    out += secret ? std::string(name) + "=****" : std::string(member);
    if (end < url.size()) out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace

void BaiduPCS::TraceURL(const std::string& operation, const std::string& url) {
  // Checked first, so the masking and formatting cost nothing while tracing is off.
  if (!net::TraceEnabled()) return;
  net::TraceInfo("BAIDUPCS", fmt::format("{} URL: {}", operation, MaskedForTrace(url)));
}

// The cap is read anew for each request, so a change applies from the next one on.
void BaiduPCS::SetAnswerCap(AnswerKind kind, int64_t bytes) {
  (kind == AnswerKind::kListing ? listing_cap_ : reply_cap_) = bytes;
}

int64_t BaiduPCS::AnswerCap(AnswerKind kind) const {
  return (kind == AnswerKind::kListing ? listing_cap_ : reply_cap_).load();
}

// Common path for both APIs; `type` picks the default user agent and the error class. Only a
// failed exchange becomes an error here: an answer with a bad HTTP status is returned, and the
// caller has to look at status_code, as the folder listing does.
Result<net::Response> BaiduPCS::SendReqReturnResp(ReqType type, const std::string& operation, const std::string& method,
                                             const std::string& url, const net::HeaderMap* header, net::Body body,
                                             AnswerKind kind) {
  net::HeaderMap h = header ? *header : net::HeaderMap{};
  bool has_ua = false;
  for (const auto& [k, v] : h)
    if (k.size() == 10 && strncasecmp(k.c_str(), "User-Agent", 10) == 0) has_ua = true;
  if (!has_ua) h["User-Agent"] = type == ReqType::kPCS ? PCSUserAgent() : PanUserAgent();
  TraceURL(operation, url);
  net::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.header = std::move(h);
  req.answer_cap = AnswerCap(kind);
  auto res = client_->Req(std::move(req));
  if (!res) {
    ErrorPtr err;
    if (type == ReqType::kPCS) {
      err = NewPCSErrorInfo(operation);
    } else {
      err = NewPanErrorInfo(operation);
    }
    err->SetNetError(res.error().message);
    return std::unexpected(err);
  }
  return std::move(*res);
}

// The status code is dropped here; callers that need it use SendReqReturnResp.
Result<std::string> BaiduPCS::SendReqReturnBody(ReqType type, const std::string& operation, const std::string& method,
                                                const std::string& url, const net::HeaderMap* header, net::Body body,
                                                AnswerKind kind) {
  auto res = SendReqReturnResp(type, operation, method, url, header, std::move(body), kind);
  if (!res) return std::unexpected(res.error());
  return std::move(res->body);
}

bool BaiduPCS::TryTakeParallelSlot() {
  // A failed exchange loads the current count into `cur`, so the limit is tested again before each
  // new try and the count cannot pass kPcsParallelSlots. Adding first and checking afterwards
  // could overshoot for a moment.
  int cur = parallel_in_use_.load();
  while (cur < kPcsParallelSlots)
    if (parallel_in_use_.compare_exchange_weak(cur, cur + 1)) return true;
  return false;
}

// Must be called exactly once for each successful TryTakeParallelSlot; an extra call would let
// more threads run than the limit allows.
void BaiduPCS::ReleaseParallelSlot() { --parallel_in_use_; }

}  // namespace velmora::baidu
