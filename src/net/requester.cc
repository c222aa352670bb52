/*
 * Sends requests through libcurl, following redirects itself. Requester holds what its clients
 * share: the host-name cache, proxy address and source addresses. In HTTPClient the convenience
 * calls all end in Send, which normalises the headers and loops over hops; Perform gathers the
 * settings for one hop and runs it, and NextRedirect rewrites the request between hops. Settings
 * may change while requests run, so each is read as an atomic or copied under a lock, and no lock
 * here is held during an exchange.
 */
#include "net/requester.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

#include "net/exchange.h"
#include "net/http_words.h"
#include "net/redirect.h"
#include "net/url.h"
#include "util/ascii.h"

namespace velmora::net {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // libcurl's global setup must happen before its other calls and should not run twice at once, so
  // both constructors pass through this flag.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string RandomLocalAddr(const std::vector<std::string>& list) {
  if (list.empty()) return "";
  // One generator per thread, so that drawing an address needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
}

}  // namespace

std::expected<std::vector<std::string>, std::string> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // IPv4 and IPv6 keep the address at different places in their structures, so inet_ntop needs
    // the pointer that fits the family.
    const void* addr = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// ---------------------------------------------------------------------------------------------

std::string ResponseHeaders::Get(std::string_view name) const {
  // The first match wins. An absent header and one with an empty value both give "", which is why
  // IsRedirect treats an empty Location as none.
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
  // With null turned into an empty body here, a kReader body made by this function has a reader
  // that Length and ContentType can use unchecked.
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
      // A length the reader states outright goes before its Len; with neither, the length is
      // unknown.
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

// ---------------------------------------------------------------------------------------------

Requester::Requester(CacheOpMap& caches, Resolver resolver)
    : caches_(caches), resolver_(resolver ? std::move(resolver) : Resolver(SystemResolve)),
      user_agent_(kDefaultUserAgent) {
  GlobalInit();
  caches_.LazyInitCachePoolOp(kHostCacheOp);
  // Must come after the members are set: the client's constructor calls back into UserAgent on
  // this half-built object.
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
  // Filtered before the lock is taken. Entries that are not IP literals are dropped silently, and
  // if none remain, requests use any source address.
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
  // The lookup runs inside the cache operation and hands back only the first address, to be held
  // for kHostCacheTtl. The remaining addresses are not kept, so there is no second one to try if
  // the first does not answer.
  auto got = caches_.CacheOperationWithError(
      kHostCacheOp, host, [&]() -> std::expected<std::optional<DataExpires>, std::string> {
        auto addrs = resolver_(host);
        if (!addrs) return std::unexpected(addrs.error());
        if (addrs->empty()) return std::unexpected("lookup " + host + ": no such host");
        return NewDataExpires(caches_.clock(), addrs->front(), kHostCacheTtl);
      });
  // Two layers to unwrap: the outer one carries a lookup error, the inner one may hold no entry.
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected("lookup " + host + ": no such host");
  if (const auto* ip = (*got)->Get<std::string>()) return *ip;
  return std::unexpected("lookup " + host + ": bad cache entry");
}

// ---------------------------------------------------------------------------------------------

// The connection-level part: a pool of connections shared by every request of the client.
struct HTTPClient::Transport {
  // Returns a counted reference, so an exchange keeps its share alive even if ResetShare replaces
  // it meanwhile.
  std::shared_ptr<ConnectionShare> CurrentShare() {
    std::lock_guard lock(mu);
    return share;
  }
  void ResetShare() {
    // Built before locking, so that requests asking for the current share wait only for the swap.
    auto fresh = std::make_shared<ConnectionShare>();
    std::lock_guard lock(mu);
    share = std::move(fresh);
  }
  std::optional<std::string> Proxy() {
    std::lock_guard lock(mu);
    return proxy;
  }

  std::mutex mu;
  std::shared_ptr<ConnectionShare> share = std::make_shared<ConnectionShare>();  // guarded by mu
  // Unset means the requester's address applies. An empty string does count as set: it overrides
  // that address and leaves the choice to the environment.
  std::optional<std::string> proxy;                                              // guarded by mu; set by SetProxy
  std::atomic<bool> keep_alive{true};
  std::atomic<bool> gzip{true};
  std::atomic<int64_t> response_header_timeout_ms{25'000};
  std::atomic<int64_t> tls_handshake_timeout_ms{20'000};
};

// The user agent is copied at this moment, so a later Requester::SetUserAgent does not reach
// existing clients. The requester's proxy and source addresses, by contrast, are read anew for
// each hop. The requester is held by reference and must outlive the client.
HTTPClient::HTTPClient(Requester& requester)
    : requester_(requester), user_agent_(requester.UserAgent()), jar_(std::make_shared<CookieJar>()) {
  GlobalInit();
}

HTTPClient::~HTTPClient() = default;

HTTPClient::Transport& HTTPClient::LazyInit() {
  // Whichever comes first, a setter or a request, creates the transport; call_once keeps two
  // threads from creating it twice.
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
  // Null gives a fresh jar, so the pointer is never null and Perform can dereference it without a
  // check.
  jar_ = jar ? std::move(jar) : std::make_shared<CookieJar>();
}

void HTTPClient::ResetCookiejar() { SetCookiejar(std::make_shared<CookieJar>()); }

std::shared_ptr<CookieJar> HTTPClient::Jar() const {
  std::lock_guard lock(mu_);
  // The caller's copy keeps the jar alive through an exchange, even if SetCookiejar replaces it
  // halfway.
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

// Nothing is cut off: exchanges under way hold the old share until they end, while later hops
// start with an empty one.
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
  // Only a failed exchange is an error here. The status is not looked at, so the page of a 404
  // comes back like that of a 200; callers who must tell them apart need Req.
  if (!res) return std::unexpected(res.error());
  return std::move(res->body);
}

// Unlike Req, this does not fill in the client's user agent; the caller's headers stand as given.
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
  // Names that differ only in case fall together, and the one visited last wins. This has to come
  // first, because the lookups below and in NextRedirect use canonical spellings.
  for (auto& [k, v] : request.header) canonical[CanonicalHeaderKey(k)] = v;
  request.header = std::move(canonical);
  if (set_user_agent && !request.header.contains("User-Agent")) request.header["User-Agent"] = UserAgent();
  // Lets a multipart body supply its own type, which carries the boundary. A type given by the
  // caller is kept, so it must then name the right boundary itself.
  if (auto ct = request.body.ContentType(); ct && !request.header.contains("Content-Type"))
    request.header["Content-Type"] = *ct;

  std::string url = request.url;
  auto first = ParseUrl(url);
  if (!first) return std::unexpected(HttpError{HttpErrorKind::kBadUrl, first.error()});
  // Stays fixed for the whole chain, as NextRedirect judges by it which hosts may receive the
  // caller's credentials.
  const std::string original_host = first->host;
  RedirectPolicy policy;
  {
    std::lock_guard lock(mu_);
    // One copy serves the whole chain, so a change made meanwhile affects later requests only. The
    // policy is called without the lock and may itself use the client.
    policy = check_redirect_;
  }
  // The loop has no limit of its own. NextRedirect stops it by default, but a custom policy
  // replaces that limit and must end endless chains itself.
  for (int hops = 0;; ++hops) {
    auto res = Perform(t, request, url);
    if (!res || !IsRedirect(*res)) return res;
    RedirectStep step = NextRedirect(request, *res, url, original_host, policy, hops);
    if (step.action == RedirectStep::kError) return std::unexpected(std::move(step.error));
    if (step.action == RedirectStep::kUseLastResponse) return DeliverRedirectReply(request, std::move(*res));
    url = std::move(step.next_url);
  }
}

std::expected<Response, HttpError> HTTPClient::DeliverRedirectReply(const Request& request, Response resp) {
  // The redirect reply itself is the answer: hand it to a streaming caller too.
  if (request.on_response && !request.on_response(resp))
    return std::unexpected(HttpError{HttpErrorKind::kCanceled, "request canceled"});
  if (request.on_body) {
    // An empty body causes no on_body call.
    if (!resp.body.empty() && !request.on_body(resp.body))
      return std::unexpected(HttpError{HttpErrorKind::kCanceled, "request canceled"});
    // The bytes have already gone to the callback, so the returned response does not repeat them.
    resp.body.clear();
  }
  return resp;
}

std::expected<Response, HttpError> HTTPClient::Perform(Transport& t, const Request& request, const std::string& url) {
  // Parsed again for each hop, since host, port, proxy and cookies all depend on the current URL.
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(HttpError{HttpErrorKind::kBadUrl, parsed.error()});

  ExchangeSettings settings;
  std::optional<std::string> client_proxy = t.Proxy();
  settings.proxy = ProxyFor(client_proxy ? *client_proxy : requester_.ProxyAddr(), url);
  // Dial through the shared host-name cache unless a proxy reaches the target for us.
  if (settings.proxy.empty() && !IsIPLiteral(parsed->host)) {
    auto ip = requester_.ResolveHost(parsed->host);
    if (!ip)
      return std::unexpected(
          HttpError{HttpErrorKind::kNetwork, TransportErrorText(request.method, url, "dial tcp: " + ip.error())});
    // Colons separate the fields of connect_to, so an IPv6 address needs brackets: localhost on
    // port 80 found at ::1 gives "localhost:80:[::1]:80".
    std::string ip_text = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
    const std::string port = std::to_string(parsed->EffectivePort());
    settings.connect_to = parsed->host + ":" + port + ":" + ip_text + ":" + port;
  }
  // Drawn for each hop, so one redirect chain may leave from several source addresses.
  settings.local_addr = RandomLocalAddr(requester_.LocalTCPAddrList());
  auto jar = Jar();
  auto given_cookie = request.header.find("Cookie");
  settings.cookie_line = RequestCookieLine(given_cookie == request.header.end() ? "" : given_cookie->second, *jar, url);
  // Counts for one hop, not the chain: with 10 seconds, three hops may take up to 30. A request's
  // own 0 overrides the client's value and means no limit.
  settings.timeout_ms = request.timeout ? request.timeout->count() : timeout_ms_.load();
  if (request.connect_timeout) settings.connect_timeout_ms = request.connect_timeout->count();
  settings.response_header_timeout_ms = t.response_header_timeout_ms.load();
  settings.read_timeout_ms = request.read_timeout ? request.read_timeout->count() : 0;
  settings.keep_alive = t.keep_alive;
  settings.gzip = t.gzip;
  settings.answer_cap = request.answer_cap.value_or(answer_cap_.load());

  // The cookies are stored before this returns, so a redirect that sets one has it in the jar when
  // the next hop builds its cookie line. The jar is the one read above, even if the client was
  // given another during the exchange.
  ExchangeOutcome outcome = RunExchange(request, url, settings, t.CurrentShare());
  // Cookies count even when the body failed later.
  StoreSetCookies(*jar, url, outcome.set_cookies);
  return std::move(outcome.result);
}

}  // namespace velmora::net
