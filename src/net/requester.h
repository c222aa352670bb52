// The HTTP client of every outside service (and of ranged downloads), on libcurl.
//
// Two objects:
//  - Requester: the process-wide part. Default user agent, proxy address, local source addresses,
//    the host-name cache "requester/tcp" (held in a CacheOpMap shared with other clients) and the
//    default client. Create one at start-up and hand it down; it must outlive every HTTPClient
//    built on it. Thread-safe; settings are replaced as whole values.
//  - HTTPClient: one per use site, shared freely between threads. Owns a cookie jar, a redirect
//    policy, an overall time-out and a pool of keep-alive connections that every thread's
//    requests reuse. Thread-safe. Destroy it only after every request on it has returned.
//
// Typical ranged GET, streamed, cancellable mid-body:
//
//   net::Request r;
//   r.url = link;
//   r.header = {{"Range", "bytes=0-32767"}, {"User-Agent", ua}};
//   r.on_response = [&](const net::Response& head) { return head.status_code / 100 == 2; };
//   r.on_body = [&](std::string_view piece) { sink.write(piece); return !stopping; };  // false cancels
//   r.connect_timeout = 10s;  r.read_timeout = 30s;  r.stop = stop_token;
//   auto res = client.Req(r);   // res.error().kind == HttpErrorKind::kCanceled after a cancel
//
// Cookies from the jar are sent on every request and Set-Cookie replies are stored in it; a
// "Cookie" entry in the header map is sent before the jar's cookies.
// Nothing here logs cookies or header values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/cache.h"
#include "net/cookie_jar.h"
#include "net/proxy.h"

namespace velmora::net {

inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_2) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/63.0.3239.132 Safari/537.36";
inline constexpr const char* kHostCacheOp = "requester/tcp";
inline constexpr std::chrono::minutes kHostCacheTtl{10};
// The most bytes of an answer a client reads into memory unless it names its own cap: far above
// any page or reply the services send, far below what a broken or hostile peer could send
// within the time-out.
inline constexpr int64_t kDefaultAnswerCap = 16 << 20;

enum class HttpErrorKind {
  kBadUrl,        // the URL does not parse
  kNetwork,       // connect, TLS, reset, protocol
  kTimeout,       // overall, connect, response-header or read time-out
  kCanceled,      // a callback said stop, or the stop token fired
  kBody,          // the request body's reader failed
  kRedirect,      // the redirect policy refused (text from the policy)
  kTooLarge,      // the answer's body is longer than the request's cap
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kNetwork;
  std::string message;  // "Get \"<url>\": <cause>" for transport failures
  const std::string& Error() const { return message; }
};

// Response headers in arrival order; lookups ignore case.
class ResponseHeaders {
 public:
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  ResponseHeaders header;
  std::string body;    // the whole body, unless the request streamed it through on_body
  std::string url;     // the URL that answered (after redirects)
  int64_t content_length = -1;  // from the headers; -1 when unknown
};

// A request body read piece by piece. Not required to be thread-safe (one request reads it).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `size` bytes into `buf`; 0 at the end; an error text aborts the request.
  virtual std::expected<size_t, std::string> Read(char* buf, size_t size) = 0;
  // Optional capabilities, consulted in this order for the content length.
  virtual std::optional<int64_t> ContentLength() const { return std::nullopt; }
  virtual std::optional<int64_t> Len() const { return std::nullopt; }
  virtual std::optional<std::string> ContentType() const { return std::nullopt; }
};

// The body of a request: none, text or bytes, a form, or a reader. Value type.
class Body {
 public:
  enum class Kind { kNone, kData, kReader };
  Body() = default;
  static Body Text(std::string text) { return Body(Kind::kData, std::move(text)); }
  static Body Bytes(const std::vector<uint8_t>& bytes) { return Body(Kind::kData, std::string(bytes.begin(), bytes.end())); }
  // Form encoding: keys in ascending byte order, "&"-joined, both sides escaped.
  static Body Form(const std::map<std::string, std::string>& form);
  // Maps of other key or value types: both rendered as their default text form first.
  template <typename K, typename V>
    requires(!std::is_same_v<std::map<K, V>, std::map<std::string, std::string>>)
  static Body Form(const std::map<K, V>& form) {
    std::map<std::string, std::string> text;
    for (const auto& [k, v] : form) text[fmt::format("{}", k)] = fmt::format("{}", v);
    return Form(text);
  }
  // Streamed; the length and type come from the reader's capabilities.
  static Body Reader(std::shared_ptr<BodyReader> reader);

  Kind kind() const { return kind_; }
  const std::string& data() const { return data_; }
  const std::shared_ptr<BodyReader>& reader() const { return reader_; }
  // Length from the body kind (see BodyReader), or nothing.
  std::optional<int64_t> Length() const;
  std::optional<std::string> ContentType() const;

 private:
  Body(Kind kind, std::string data) : kind_(kind), data_(std::move(data)) {}
  Kind kind_ = Kind::kNone;
  std::string data_;
  std::shared_ptr<BodyReader> reader_;
};

// Request headers; names are canonicalised ("content-type" -> "Content-Type") when sent.
using HeaderMap = std::map<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  Body body;
  HeaderMap header;
  // Streaming. on_response runs once, when the final response's status and headers are known;
  // on_body receives the body in pieces (then Response::body stays empty). Either returning false
  // cancels the transfer (HttpErrorKind::kCanceled).
  std::function<bool(const Response&)> on_response;
  std::function<bool(std::string_view)> on_body;
  // Per-request limits; unset ones use the client's.
  std::optional<std::chrono::milliseconds> timeout;          // whole exchange
  std::optional<std::chrono::milliseconds> connect_timeout;  // TCP and TLS set-up
  std::optional<std::chrono::milliseconds> read_timeout;     // no body byte for this long
  std::stop_token stop;                                      // cancels like on_body returning false
  // The most body bytes read into Response::body (unset: the client's cap; streamed bodies have
  // none). A longer answer fails with kTooLarge before more than the cap is held.
  std::optional<int64_t> answer_cap;
};

// What the client does with a redirect to `next_url` after `hops` earlier ones.
struct RedirectDecision {
  enum Action { kFollow, kUseLastResponse, kError } action = kFollow;
  std::string error;                      // for kError
  std::vector<std::string> drop_headers;  // for kFollow: request headers the next hop goes without
};
using RedirectPolicy = std::function<RedirectDecision(const std::string& next_url, int hops)>;

class HTTPClient;

class Requester {
 public:
  // Resolves a host name to its addresses (text form), system resolver when empty.
  using Resolver = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

  // `caches` holds "requester/tcp" and must outlive this object.
  explicit Requester(CacheOpMap& caches, Resolver resolver = {});
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  std::string UserAgent() const;
  void SetUserAgent(std::string ua);
  std::string ProxyAddr() const;
  void SetProxyAddr(std::string addr);
  // Keeps the texts that are IP addresses.
  void SetLocalTCPAddrList(const std::vector<std::string>& addrs);
  std::vector<std::string> LocalTCPAddrList() const;

  // The first address of `host`, through the 10-minute cache "requester/tcp"; concurrent first
  // callers resolve once. IP literals come back as they are. Errors are not cached.
  std::expected<std::string, std::string> ResolveHost(const std::string& host);

  // Built at construction: 50 s time-out, the initial default user agent, its own jar.
  HTTPClient& DefaultClient() { return *default_client_; }
  CacheOpMap& Caches() { return caches_; }

 private:
  CacheOpMap& caches_;
  Resolver resolver_;
  mutable std::mutex mu_;
  std::string user_agent_;              // guarded by mu_
  std::string proxy_addr_;              // guarded by mu_
  std::vector<std::string> local_addrs_;  // guarded by mu_
  std::unique_ptr<HTTPClient> default_client_;
};

// The system resolver's addresses for a host name, in text form.
std::expected<std::vector<std::string>, std::string> SystemResolve(const std::string& host);

class HTTPClient {
 public:
  // NewHTTPClient: 50 s time-out, the requester's current user agent, a fresh empty jar.
  explicit HTTPClient(Requester& requester);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends with the client's user agent (an empty "User-Agent" entry sends none), cookies and
  // redirect policy. The status code is not judged here.
  std::expected<Response, HttpError> Req(Request request);
  std::expected<Response, HttpError> Req(std::string_view method, std::string_view url, Body post = {},
                                         const HeaderMap* header = nullptr);
  // Req, returning the whole body.
  std::expected<std::string, HttpError> Fetch(std::string_view method, std::string_view url, Body post = {},
                                              const HeaderMap* header = nullptr);
  // Like Req without the client's user agent (the standard client's Do).
  std::expected<Response, HttpError> Do(Request request);
  std::expected<Response, HttpError> Get(std::string_view url);
  std::expected<Response, HttpError> Head(std::string_view url);
  std::expected<Response, HttpError> Post(std::string_view url, std::string_view content_type, Body body);
  std::expected<Response, HttpError> PostForm(std::string_view url, const std::map<std::string, std::string>& form);
  // Drops pooled connections; requests in flight finish on theirs.
  void CloseIdleConnections();

  std::string UserAgent() const;
  void SetUserAgent(std::string ua);
  // Proxy address by the proxy rule of ProxyFor; an unusable text means the environment's.
  void SetProxy(std::string addr);
  void SetCookiejar(std::shared_ptr<CookieJar> jar);
  void ResetCookiejar();
  std::shared_ptr<CookieJar> Jar() const;
  void SetKeepAlive(bool on);
  void SetGzip(bool on);
  void SetResponseHeaderTimeout(std::chrono::milliseconds d);
  void SetTLSHandshakeTimeout(std::chrono::milliseconds d);
  void SetTimeout(std::chrono::milliseconds d);
  std::chrono::milliseconds Timeout() const;
  void SetCheckRedirect(RedirectPolicy policy);
  // The cap of answers read into memory, for requests that name none (default kDefaultAnswerCap).
  void SetAnswerCap(int64_t bytes) { answer_cap_ = bytes; }
  int64_t AnswerCap() const { return answer_cap_.load(); }

 private:
  struct Transport;
  Transport& LazyInit();
  // The redirect chain: one Perform per hop, the redirect rules (redirect.h) between hops.
  std::expected<Response, HttpError> Send(Request request, bool set_user_agent);
  static std::expected<Response, HttpError> DeliverRedirectReply(const Request& request, Response resp);
  // One hop: its route (proxy or the host-name cache), cookies and time-outs, then the exchange.
  std::expected<Response, HttpError> Perform(Transport& t, const Request& request, const std::string& url);

  Requester& requester_;
  std::once_flag init_once_;
  std::unique_ptr<Transport> transport_;
  mutable std::mutex mu_;
  std::string user_agent_;             // guarded by mu_
  std::shared_ptr<CookieJar> jar_;     // guarded by mu_
  RedirectPolicy check_redirect_;      // guarded by mu_
  std::atomic<int64_t> timeout_ms_{50'000};
  std::atomic<int64_t> answer_cap_{kDefaultAnswerCap};
};

}  // namespace velmora::net
