#include "net/requester.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

#include "net/url.h"

namespace velmora::net {
namespace {

constexpr int kMaxIdleConnections = 100;
constexpr long kIdleLifetimeSeconds = 90;
constexpr size_t kMaxBufferedRedirectBody = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// "content-type" -> "Content-Type", the way headers are written on the wire.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (c == ' ' || c == ':' || c == '\r' || c == '\n') return std::string(key);
  }
  for (auto& c : out) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// "GET" -> "Get", as transport errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i)
    out.push_back(i == 0 ? char(std::toupper(static_cast<unsigned char>(method[i])))
                         : char(std::tolower(static_cast<unsigned char>(method[i]))));
  return out;
}

std::string Getenv(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Whether NO_PROXY exempts `host`.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host) {
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    std::string entry = no_proxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon)
      entry.erase(colon);
    for (auto& c : entry) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (entry[0] == '.') entry.erase(0, 1);
      if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                            host[host.size() - entry.size() - 1] == '.'))
        return true;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

std::string EnvironmentProxy(const Url& target) {
  if (IsLoopbackHost(target.host)) return "";
  std::string proxy = target.scheme == "https" ? Getenv("HTTPS_PROXY", "https_proxy") : Getenv("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  if (NoProxyMatches(Getenv("NO_PROXY", "no_proxy"), target.host)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Splits host:port the strict way: exactly one colon outside brackets, or a bracketed host.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;
  }
  if (h.find_first_of("[]") != std::string::npos) return false;
  *host = h;
  *port = addr.substr(colon + 1);
  return true;
}

std::string RandomLocalAddr(const std::vector<std::string>& list) {
  if (list.empty()) return "";
  thread_local std::mt19937 rng{std::random_device{}()};
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<std::string, std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  if (!u) return std::unexpected("out of memory");
  std::string out;
  std::string err;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    err = "failed to parse Location header \"" + ref + "\"";
  } else {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    } else {
      err = "failed to parse Location header \"" + ref + "\"";
    }
  }
  curl_url_cleanup(u);
  if (!err.empty()) return std::unexpected(err);
  return out;
}

bool SameOrSubdomain(const std::string& from_host, const std::string& to_host) {
  return to_host == from_host ||
         (to_host.size() > from_host.size() && to_host.ends_with(from_host) &&
          to_host[to_host.size() - from_host.size() - 1] == '.');
}

}  // namespace

std::expected<std::vector<std::string>, std::string> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string ResponseHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (IEquals(k, name)) return v;
  return "";
}

std::vector<std::string> ResponseHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}

void ResponseHeaders::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return IEquals(kv.first, name); });
}

Body Body::Form(const std::map<std::string, std::string>& form) { return Body(Kind::kData, EncodeForm(form)); }

Body Body::Reader(std::shared_ptr<BodyReader> reader) {
  if (!reader) return Body();
  Body b(Kind::kReader, "");
  b.reader_ = std::move(reader);
  return b;
}

std::optional<int64_t> Body::Length() const {
  switch (kind_) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kData:
      return int64_t(data_.size());
    case Kind::kReader:
      if (auto n = reader_->ContentLength()) return n;
      if (auto n = reader_->Len()) return n;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> Body::ContentType() const {
  if (kind_ == Kind::kReader) return reader_->ContentType();
  return std::nullopt;
}

std::vector<Cookie> ParseCookieStr(std::string_view text) {
  std::vector<Cookie> out;
  size_t pos = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    std::string_view piece = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    size_t eq = piece.find('=');
    // A piece without "=" is skipped silently: it is part of a cookie text and must not be printed.
    if (eq != std::string_view::npos) {
      Cookie c;
      c.name = std::string(trim(piece.substr(0, eq)));
      c.value = std::string(trim(piece.substr(eq + 1)));
      out.push_back(std::move(c));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

std::string ProxyFor(const std::string& proxy_addr, const std::string& target_url) {
  auto target = ParseUrl(target_url);
  if (!target) return "";
  if (proxy_addr.empty()) return EnvironmentProxy(*target);
  std::string host, port;
  if (SplitHostPort(proxy_addr, &host, &port)) {
    if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + port;
    return "http://" + host + ":" + port;
  }
  // Not host:port: a URL whose scheme names the proxy kind.
  size_t sep = proxy_addr.find("://");
  if (sep == std::string::npos || sep == 0) return EnvironmentProxy(*target);
  std::string scheme = proxy_addr.substr(0, sep);
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = proxy_addr.substr(sep + 3);
  if (rest.empty() || rest.find_first_of(" \t\r\n") != std::string::npos) return EnvironmentProxy(*target);
  // The proxy resolves the target's name itself, as a SOCKS5 dialer does.
  if (scheme == "socks5" || scheme == "socks5h") return "socks5h://" + rest;
  if (scheme == "http" || scheme == "https") return scheme + "://" + rest;
  return EnvironmentProxy(*target);
}

// ---------------------------------------------------------------------------------------------

Requester::Requester(CacheOpMap& caches, Resolver resolver)
    : caches_(caches), resolver_(resolver ? std::move(resolver) : Resolver(SystemResolve)),
      user_agent_(kDefaultUserAgent) {
  GlobalInit();
  caches_.LazyInitCachePoolOp(kHostCacheOp);
  default_client_ = std::make_unique<HTTPClient>(*this);
}

Requester::~Requester() = default;

std::string Requester::UserAgent() const {
  std::lock_guard lock(mu_);
  return user_agent_;
}

void Requester::SetUserAgent(std::string ua) {
  std::lock_guard lock(mu_);
  user_agent_ = std::move(ua);
}

std::string Requester::ProxyAddr() const {
  std::lock_guard lock(mu_);
  return proxy_addr_;
}

void Requester::SetProxyAddr(std::string addr) {
  std::lock_guard lock(mu_);
  proxy_addr_ = std::move(addr);
}

void Requester::SetLocalTCPAddrList(const std::vector<std::string>& addrs) {
  std::vector<std::string> kept;
  for (const auto& a : addrs) {
    std::string t = a;
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t") + 1);
    if (IsIPLiteral(t)) kept.push_back(t);
  }
  std::lock_guard lock(mu_);
  local_addrs_ = std::move(kept);
}

std::vector<std::string> Requester::LocalTCPAddrList() const {
  std::lock_guard lock(mu_);
  return local_addrs_;
}

std::expected<std::string, std::string> Requester::ResolveHost(const std::string& host) {
  if (IsIPLiteral(host)) return host;
  auto got = caches_.CacheOperationWithError(
      kHostCacheOp, host, [&]() -> std::expected<std::optional<DataExpires>, std::string> {
        auto addrs = resolver_(host);
        if (!addrs) return std::unexpected(addrs.error());
        if (addrs->empty()) return std::unexpected("lookup " + host + ": no such host");
        return NewDataExpires(caches_.clock(), addrs->front(), kHostCacheTtl);
      });
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected("lookup " + host + ": no such host");
  if (const auto* ip = (*got)->Get<std::string>()) return *ip;
  return std::unexpected("lookup " + host + ": bad cache entry");
}

// ---------------------------------------------------------------------------------------------

// The connection-level part: a pool of connections shared by every request of the client.
struct HTTPClient::Transport {
  struct Share {
    CURLSH* sh = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    Share() {
      sh = curl_share_init();
      curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
      curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() { curl_share_cleanup(sh); }
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Share*>(user)->locks[size_t(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[size_t(data)].unlock(); }
  };

  std::shared_ptr<Share> CurrentShare() {
    std::lock_guard lock(mu);
    return share;
  }
  void ResetShare() {
    auto fresh = std::make_shared<Share>();
    std::lock_guard lock(mu);
    share = std::move(fresh);
  }

  std::mutex mu;
  std::shared_ptr<Share> share = std::make_shared<Share>();  // guarded by mu
  std::optional<std::string> proxy;                          // guarded by mu; set by SetProxy
  std::atomic<bool> keep_alive{true};
  std::atomic<bool> gzip{true};
  std::atomic<int64_t> response_header_timeout_ms{25'000};
  std::atomic<int64_t> tls_handshake_timeout_ms{20'000};
};

// The state of one exchange while curl runs it.
struct HTTPClient::Hop {
  const Request* request = nullptr;
  bool stream = false;         // deliver to the request's callbacks
  bool buffering_redirect = false;
  bool notified = false;       // on_response has run
  bool headers_done = false;
  bool canceled = false;
  bool timed_out = false;
  std::string timeout_what;
  std::string body_error;
  Response resp;
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  curl_off_t last_dlnow = 0;
  int64_t response_header_timeout_ms = 0;
  int64_t read_timeout_ms = 0;

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      hop->resp.header.Clear();
      hop->headers_done = false;
      size_t sp = line.find(' ');
      hop->resp.status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      hop->resp.status_code = std::atoi(hop->resp.status.c_str());
    } else if (line.empty()) {
      if (hop->resp.status_code >= 200) hop->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      hop->resp.header.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  // Runs on_response once; false when the caller cancels.
  bool Notify() {
    if (notified) return true;
    notified = true;
    if (auto cl = resp.header.Get("Content-Length"); !cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) resp.content_length = v;
    }
    if (stream && request->on_response && !request->on_response(resp)) {
      canceled = true;
      return false;
    }
    return true;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t total = size * n;
    hop->last_data = std::chrono::steady_clock::now();
    if (hop->request->stop.stop_requested()) {
      hop->canceled = true;
      return 0;
    }
    if (IsRedirect(hop->resp.status_code) && !hop->resp.header.Get("Location").empty()) {
      // Possibly followed: the outer loop decides; keep a bounded copy meanwhile.
      hop->buffering_redirect = true;
      if (hop->resp.body.size() < kMaxBufferedRedirectBody) hop->resp.body.append(data, total);
      return total;
    }
    if (!hop->Notify()) return 0;
    if (hop->stream && hop->request->on_body) {
      if (!hop->request->on_body(std::string_view(data, total))) {
        hop->canceled = true;
        return 0;
      }
    } else {
      hop->resp.body.append(data, total);
    }
    return total;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->request->stop.stop_requested()) {
      hop->canceled = true;
      return 1;
    }
    auto now = std::chrono::steady_clock::now();
    if (dlnow != hop->last_dlnow) {
      hop->last_dlnow = dlnow;
      hop->last_data = now;
    }
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - hop->last_data).count();
    if (!hop->headers_done && hop->response_header_timeout_ms > 0 && idle > hop->response_header_timeout_ms) {
      hop->timed_out = true;
      hop->timeout_what = "timeout awaiting response headers";
      return 1;
    }
    if (hop->headers_done && hop->read_timeout_ms > 0 && idle > hop->read_timeout_ms) {
      hop->timed_out = true;
      hop->timeout_what = "timeout reading response body";
      return 1;
    }
    return 0;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    auto got = hop->request->body.reader()->Read(buf, size * n);
    if (!got) {
      hop->body_error = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }
};

HTTPClient::HTTPClient(Requester& requester)
    : requester_(requester), user_agent_(requester.UserAgent()), jar_(std::make_shared<CookieJar>()) {
  GlobalInit();
}

HTTPClient::~HTTPClient() = default;

HTTPClient::Transport& HTTPClient::LazyInit() {
  std::call_once(init_once_, [this] { transport_ = std::make_unique<Transport>(); });
  return *transport_;
}

std::string HTTPClient::UserAgent() const {
  std::lock_guard lock(mu_);
  return user_agent_;
}

void HTTPClient::SetUserAgent(std::string ua) {
  LazyInit();
  std::lock_guard lock(mu_);
  user_agent_ = std::move(ua);
}

void HTTPClient::SetProxy(std::string addr) {
  auto& t = LazyInit();
  std::lock_guard lock(t.mu);
  t.proxy = std::move(addr);
}

void HTTPClient::SetCookiejar(std::shared_ptr<CookieJar> jar) {
  LazyInit();
  std::lock_guard lock(mu_);
  jar_ = jar ? std::move(jar) : std::make_shared<CookieJar>();
}

void HTTPClient::ResetCookiejar() { SetCookiejar(std::make_shared<CookieJar>()); }

std::shared_ptr<CookieJar> HTTPClient::Jar() const {
  std::lock_guard lock(mu_);
  return jar_;
}

void HTTPClient::SetKeepAlive(bool on) { LazyInit().keep_alive = on; }
void HTTPClient::SetGzip(bool on) { LazyInit().gzip = on; }
void HTTPClient::SetResponseHeaderTimeout(std::chrono::milliseconds d) {
  LazyInit().response_header_timeout_ms = d.count();
}
void HTTPClient::SetTLSHandshakeTimeout(std::chrono::milliseconds d) { LazyInit().tls_handshake_timeout_ms = d.count(); }
void HTTPClient::SetTimeout(std::chrono::milliseconds d) { timeout_ms_ = d.count(); }
std::chrono::milliseconds HTTPClient::Timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }

void HTTPClient::SetCheckRedirect(RedirectPolicy policy) {
  std::lock_guard lock(mu_);
  check_redirect_ = std::move(policy);
}

void HTTPClient::CloseIdleConnections() { LazyInit().ResetShare(); }

std::expected<Response, HttpError> HTTPClient::Req(Request request) { return Send(std::move(request), true); }

std::expected<Response, HttpError> HTTPClient::Req(std::string_view method, std::string_view url, Body post,
                                                   const HeaderMap* header) {
  Request r;
  r.method = std::string(method);
  r.url = std::string(url);
  r.body = std::move(post);
  if (header) r.header = *header;
  return Send(std::move(r), true);
}

std::expected<std::string, HttpError> HTTPClient::Fetch(std::string_view method, std::string_view url, Body post,
                                                        const HeaderMap* header) {
  auto res = Req(method, url, std::move(post), header);
  if (!res) return std::unexpected(res.error());
  return std::move(res->body);
}

std::expected<Response, HttpError> HTTPClient::Do(Request request) { return Send(std::move(request), false); }

std::expected<Response, HttpError> HTTPClient::Get(std::string_view url) {
  Request r;
  r.url = std::string(url);
  return Do(std::move(r));
}

std::expected<Response, HttpError> HTTPClient::Head(std::string_view url) {
  Request r;
  r.method = "HEAD";
  r.url = std::string(url);
  return Do(std::move(r));
}

std::expected<Response, HttpError> HTTPClient::Post(std::string_view url, std::string_view content_type, Body body) {
  Request r;
  r.method = "POST";
  r.url = std::string(url);
  r.body = std::move(body);
  r.header["Content-Type"] = std::string(content_type);
  return Do(std::move(r));
}

std::expected<Response, HttpError> HTTPClient::PostForm(std::string_view url,
                                                        const std::map<std::string, std::string>& form) {
  return Post(url, "application/x-www-form-urlencoded", Body::Form(form));
}

std::expected<Response, HttpError> HTTPClient::Send(Request request, bool set_user_agent) {
  Transport& t = LazyInit();
  // Canonical names; the client's user agent unless the caller gave one.
  HeaderMap canonical;
  for (auto& [k, v] : request.header) canonical[CanonicalHeaderKey(k)] = v;
  request.header = std::move(canonical);
  if (set_user_agent && !request.header.contains("User-Agent")) request.header["User-Agent"] = UserAgent();
  if (auto ct = request.body.ContentType(); ct && !request.header.contains("Content-Type"))
    request.header["Content-Type"] = *ct;

  std::string url = request.url;
  auto first = ParseUrl(url);
  if (!first) return std::unexpected(HttpError{HttpErrorKind::kBadUrl, first.error()});
  const std::string original_host = first->host;
  RedirectPolicy policy;
  {
    std::lock_guard lock(mu_);
    policy = check_redirect_;
  }
  for (int hops = 0;; ++hops) {
    bool streamed = false;
    auto res = Perform(t, request, url, true, &streamed);
    if (!res) return res;
    Response& resp = *res;
    std::string location = resp.header.Get("Location");
    if (!IsRedirect(resp.status_code) || location.empty()) return res;

    auto deliver_last = [&]() -> std::expected<Response, HttpError> {
      // The redirect reply itself is the answer: hand it to a streaming caller too.
      if (request.on_response && !request.on_response(resp))
        return std::unexpected(HttpError{HttpErrorKind::kCanceled, "request canceled"});
      if (request.on_body) {
        if (!resp.body.empty() && !request.on_body(resp.body))
          return std::unexpected(HttpError{HttpErrorKind::kCanceled, "request canceled"});
        resp.body.clear();
      }
      return res;
    };
    auto next = ResolveReference(url, location);
    if (!next) return std::unexpected(HttpError{HttpErrorKind::kRedirect, MethodWord(request.method) + " \"" + url + "\": " + next.error()});
    // A body that cannot be sent again ends the chain here.
    bool keep_body = resp.status_code == 307 || resp.status_code == 308;
    if (keep_body && request.body.kind() == Body::Kind::kReader) return deliver_last();
    RedirectDecision decision;
    if (policy) {
      decision = policy(*next, hops + 1);
    } else if (hops + 1 >= 10) {
      decision = {RedirectDecision::kError, "stopped after 10 redirects"};
    }
    if (decision.action == RedirectDecision::kUseLastResponse) return deliver_last();
    if (decision.action == RedirectDecision::kError)
      return std::unexpected(HttpError{HttpErrorKind::kRedirect,
                                       MethodWord(request.method) + " \"" + *next + "\": " + decision.error});
    if (!keep_body) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      if (request.body.kind() != Body::Kind::kNone) {
        request.body = Body();
        request.header.erase("Content-Type");
      }
    }
    request.header.erase("Host");
    auto next_url = ParseUrl(*next);
    if (!next_url) return std::unexpected(HttpError{HttpErrorKind::kBadUrl, next_url.error()});
    // Credentials the caller gave for one site do not travel to another.
    if (!SameOrSubdomain(original_host, next_url->host)) {
      request.header.erase("Cookie");
      request.header.erase("Authorization");
    }
    url = *next;
  }
}

std::expected<Response, HttpError> HTTPClient::Perform(Transport& t, const Request& request, const std::string& url,
                                                       bool stream_this_hop, bool* streamed) {
  const std::string method_word = MethodWord(request.method);
  auto fail = [&](HttpErrorKind kind, const std::string& cause) {
    return std::unexpected(HttpError{kind, method_word + " \"" + url + "\": " + cause});
  };
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(HttpError{HttpErrorKind::kBadUrl, parsed.error()});

  std::optional<std::string> client_proxy;
  {
    std::lock_guard lock(t.mu);
    client_proxy = t.proxy;
  }
  std::string proxy = ProxyFor(client_proxy ? *client_proxy : requester_.ProxyAddr(), url);

  // Dial through the shared host-name cache unless a proxy reaches the target for us.
  std::string connect_to;
  if (proxy.empty() && !IsIPLiteral(parsed->host)) {
    auto ip = requester_.ResolveHost(parsed->host);
    if (!ip) return fail(HttpErrorKind::kNetwork, "dial tcp: " + ip.error());
    std::string ip_text = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
    connect_to = parsed->host + ":" + std::to_string(parsed->EffectivePort()) + ":" + ip_text + ":" +
                 std::to_string(parsed->EffectivePort());
  }

  auto share = t.CurrentShare();
  CURL* h = curl_easy_init();
  if (!h) return fail(HttpErrorKind::kNetwork, "cannot create transfer");
  curl_slist* headers = nullptr;
  curl_slist* connect_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Hop hop;
  hop.request = &request;
  hop.stream = stream_this_hop;
  hop.response_header_timeout_ms = t.response_header_timeout_ms.load();
  hop.read_timeout_ms = request.read_timeout ? request.read_timeout->count() : 0;
  hop.resp.url = url;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share->sh);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, long(kMaxIdleConnections));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!t.keep_alive) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (!connect_to.empty()) {
    connect_list = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list);
  }
  std::string local = RandomLocalAddr(requester_.LocalTCPAddrList());
  std::string iface = "host!" + local;
  if (!local.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());

  int64_t timeout_ms = request.timeout ? request.timeout->count() : timeout_ms_.load();
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout_ms));
  if (request.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout->count()));

  // Method and body.
  const Body& body = request.body;
  if (body.kind() == Body::Kind::kNone) {
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      }
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (body.kind() == Body::Kind::kData) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.data().size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data().c_str());
    } else {
      auto len = body.Length();
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Hop::OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &hop);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(len && *len > 0 ? *len : -1));
    }
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Headers: curl's own defaults are switched off unless the caller asked for them.
  std::string cookie_line;
  if (auto it = request.header.find("Cookie"); it != request.header.end()) cookie_line = it->second;
  std::string jar_cookies = CookieHeader(Jar()->Cookies(url));
  if (!jar_cookies.empty()) cookie_line = cookie_line.empty() ? jar_cookies : cookie_line + "; " + jar_cookies;
  bool has_range = false, has_accept_encoding = false;
  for (const auto& [k, v] : request.header) {
    if (k == "Cookie") continue;
    if (k == "Range") has_range = true;
    if (k == "Accept-Encoding") has_accept_encoding = true;
    std::string line = v.empty() ? (k == "User-Agent" ? k + ":" : k + ";") : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!cookie_line.empty()) headers = curl_slist_append(headers, ("Cookie: " + cookie_line).c_str());
  for (const char* name : {"Accept", "Expect", "Content-Type", "User-Agent"})
    if (!request.header.contains(name)) headers = curl_slist_append(headers, (std::string(name) + ":").c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  bool want_gzip = t.gzip && !has_accept_encoding && !has_range && request.method != "HEAD";
  if (want_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !hop.notified && !(IsRedirect(hop.resp.status_code) && !hop.resp.header.Get("Location").empty()))
    hop.Notify();
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_list);
  share.reset();

  // Cookies count even when the body failed later.
  if (auto set = hop.resp.header.Values("Set-Cookie"); !set.empty()) {
    std::vector<Cookie> cookies;
    for (const auto& line : set)
      if (auto c = ParseSetCookie(line)) cookies.push_back(std::move(*c));
    Jar()->SetCookies(url, cookies);
  }

  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (hop.canceled) return std::unexpected(HttpError{HttpErrorKind::kCanceled, method_word + " \"" + url + "\": request canceled"});
    if (hop.timed_out) return fail(HttpErrorKind::kTimeout, hop.timeout_what);
    if (!hop.body_error.empty()) return fail(HttpErrorKind::kBody, hop.body_error);
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(HttpErrorKind::kTimeout, cause);
    return fail(HttpErrorKind::kNetwork, cause);
  }
  if (want_gzip && IEquals(hop.resp.header.Get("Content-Encoding"), "gzip")) {
    hop.resp.header.Remove("Content-Encoding");
    hop.resp.header.Remove("Content-Length");
    hop.resp.content_length = -1;
  }
  *streamed = hop.notified && hop.stream;
  return std::move(hop.resp);
}

}  // namespace velmora::net
