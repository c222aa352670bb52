/*
 * Performs one HTTP request through libcurl and turns the result into a response or an HttpError.
 * RunExchange sets up a transfer from the request and the settings; while it runs, curl calls the
 * functions of Hop, which collect headers and body, pass them to the caller's functions and note
 * why they stopped the transfer. FailureOf needs those notes, since curl itself reports little
 * more than that a callback gave up. Redirects are not followed here but returned with their body.
 * Connections, host names and TLS sessions are kept in a ConnectionShare, which must outlive the
 * transfers that use it.
 */
#include "net/exchange.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "net/http_words.h"
#include "net/redirect.h"
#include "util/ascii.h"

namespace velmora::net {
namespace {

constexpr int kMaxIdleConnections = 100;
constexpr long kIdleLifetimeSeconds = 90;
// Compared with the size before a chunk is added, so the kept body can go past it by part of one
// chunk.
constexpr size_t kMaxBufferedRedirectBody = 1 << 20;

// The state of one exchange while curl runs it; curl's callbacks see it as their user data.
struct Hop {
  const Request* request = nullptr;
  bool notified = false;       // on_response has run
  // Set by the blank line that ends a final answer's headers; it selects which of the two idle
  // limits applies.
  bool headers_done = false;
  bool canceled = false;
  bool timed_out = false;
  bool too_large = false;
  // Limits only a body collected in resp.body, not one handed to on_body; 0 means no limit.
  int64_t answer_cap = 0;
  std::string timeout_what;
  std::string body_error;
  Response resp;
  // Both idle limits count from here. It starts when the Hop is made, before connecting, so the
  // time to connect counts towards the wait for headers.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  curl_off_t last_dlnow = 0;
  int64_t response_header_timeout_ms = 0;
  int64_t read_timeout_ms = 0;

  // Curl calls this once for each header line, the status line and the closing blank line
  // included. It must return the full size, as any other count makes curl fail the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line starts a new block. After an interim "100 Continue" the real answer
    // follows, and the headers of the first block must not mix with it.
    if (line.starts_with("HTTP/")) {
      hop->resp.header.Clear();
      hop->headers_done = false;
      size_t sp = line.find(' ');
      hop->resp.status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
      // atoi stops at the first non-digit, so "404 Not Found" gives 404; a line without a status
      // gives 0.
      hop->resp.status_code = std::atoi(hop->resp.status.c_str());
    } else if (line.empty()) {
      // The blank line after a 1xx answer does not count, because the final headers are still to
      // come.
      if (hop->resp.status_code >= 200) hop->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      // Add is used so that repeated headers are kept; RunExchange later reads all the Set-Cookie
      // values.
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
      // Only a whole, non-negative number is taken; otherwise content_length keeps its initial
      // value.
      if (end && *end == '\0' && v >= 0) resp.content_length = v;
    }
    if (request->on_response && !request->on_response(resp)) {
      canceled = true;
      return false;
    }
    return true;
  }

  // Returning 0 for a chunk that holds bytes makes curl end the transfer with an error, so each
  // such return first sets the flag that tells FailureOf the reason.
  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t total = size * n;
    hop->last_data = std::chrono::steady_clock::now();
    if (hop->request->stop.stop_requested()) {
      hop->canceled = true;
      return 0;
    }
    // Tested before Notify, so on_response and on_body do not see an answer that may only lead to
    // another request.
    if (IsRedirect(hop->resp)) {
      // Possibly followed: the client decides; keep a bounded copy meanwhile.
      if (hop->resp.body.size() < kMaxBufferedRedirectBody) hop->resp.body.append(data, total);
      return total;
    }
    if (!hop->Notify()) return 0;
    if (hop->request->on_body) {
      if (!hop->request->on_body(std::string_view(data, total))) {
        hop->canceled = true;
        return 0;
      }
    } else {
      // An answer that announces a length over the cap is not read at all (an encoded length says
      // nothing exact about the decoded one).
      const int64_t cap = hop->answer_cap;
      const bool announced_over = hop->resp.content_length > cap && hop->resp.header.Get("Content-Encoding").empty();
      // The chunk is counted before it is added: with a cap of 1000 and 900 bytes held, 100 more
      // are accepted and 200 more stop the transfer. The announced length has an effect only when
      // a cap is set.
      if (cap > 0 && (announced_over || int64_t(hop->resp.body.size() + total) > cap)) {
        hop->too_large = true;
        return 0;
      }
      hop->resp.body.append(data, total);
    }
    return total;
  }

  // Curl also calls this while no data moves, about once a second, which is what lets a silent
  // connection be canceled or timed out. The limits are therefore only that exact. A non-zero
  // return aborts the transfer.
  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->request->stop.stop_requested()) {
      hop->canceled = true;
      return 1;
    }
    auto now = std::chrono::steady_clock::now();
    // Any change in the downloaded count is a sign of life and restarts the idle time.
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

  // Supplies the request body piece by piece; a count of 0 tells curl that the body has ended. The
  // reader's error text is kept because curl would report only an aborted callback.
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

// A curl transfer and the lists it points into, released together.
class EasyHandle {
 public:
  EasyHandle() : h_(curl_easy_init()) {}
  ~EasyHandle() {
    // The handle goes first, because curl keeps pointers to the two lists and does not copy them.
    if (h_) curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(connect_to_);
  }
  // A copy would free the same handle and lists twice.
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const { return h_; }
  void AddHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }
  curl_slist* headers() const { return headers_; }
  void SetConnectTo(const std::string& entry) {
    connect_to_ = curl_slist_append(connect_to_, entry.c_str());
    curl_easy_setopt(h_, CURLOPT_CONNECT_TO, connect_to_);
  }

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
};

// Connection reuse, keep-alive, route (proxy, pinned address, source address) and time-outs.
void SetConnection(EasyHandle& easy, const ExchangeSettings& s, CURLSH* share, const std::string& iface) {
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // A redirect comes back as an ordinary answer, so the caller can decide about it and see its
  // cookies.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, long(kMaxIdleConnections));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleLifetimeSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  // Keeps a proxy's answer to CONNECT away from OnHeader, which would take it for an answer of the
  // server.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Both are needed: the first avoids taking an existing connection, the second closes this one
  // afterwards instead of keeping it for others.
  if (!s.keep_alive) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  // Set even when empty: an empty string turns proxies off, whereas leaving the option unset would
  // let curl read them from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, s.proxy.c_str());
  if (!s.connect_to.empty()) easy.SetConnectTo(s.connect_to);
  if (!s.local_addr.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
  // Zero or less leaves the whole transfer without a total limit; the idle limits in OnProgress
  // work separately.
  if (s.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(s.timeout_ms));
  if (s.connect_timeout_ms) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(*s.connect_timeout_ms));
}

// The method and, when there is one, the body: given bytes, or read from the request's reader.
void SetMethodAndBody(CURL* h, const Request& request, Hop& hop) {
  const Body& body = request.body;
  if (body.kind() == Body::Kind::kNone) {
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // These methods announce an empty body with a length of 0. Others, such as DELETE, are sent
      // with no body at all.
      if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      }
      // Changes only the method word; how curl treats the body is settled by the options set
      // before it.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (body.kind() == Body::Kind::kData) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.data().size()));
    // Curl keeps this pointer and does not copy the bytes, so the request must stay unchanged
    // until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data().c_str());
  } else {
    auto len = body.Length();
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Hop::OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &hop);
    // A missing or zero length is passed as -1, which means unknown to curl; the end of the body
    // then comes from OnRead.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(len && *len > 0 ? *len : -1));
  }
  if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

// The request's headers as given (an empty value sends the bare name), then the cookie line;
// curl's own defaults are switched off unless the caller asked for them. True when gzip is asked.
bool SetHeaders(EasyHandle& easy, const Request& request, const ExchangeSettings& s) {
  bool has_range = false, has_accept_encoding = false;
  for (const auto& [k, v] : request.header) {
    // The cookie line from the settings is the only source of the Cookie header, so sending this
    // one too would double it.
    if (k == "Cookie") continue;
    if (k == "Range") has_range = true;
    if (k == "Accept-Encoding") has_accept_encoding = true;
    // In curl's notation "Name;" sends a header with an empty value, while "Name:" removes it. An
    // empty User-Agent therefore means that none is sent.
    easy.AddHeader(v.empty() ? (k == "User-Agent" ? k + ":" : k + ";") : k + ": " + v);
  }
  if (!s.cookie_line.empty()) easy.AddHeader("Cookie: " + s.cookie_line);
  // Curl would add these by itself, for instance a form Content-Type on a POST; the bare "Name:"
  // stops that.
  for (const char* name : {"Accept", "Expect", "Content-Type", "User-Agent"})
    if (!request.header.contains(name)) easy.AddHeader(std::string(name) + ":");
  // Passed only after the last AddHeader, since the list has no head to pass until its first
  // entry.
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, easy.headers());
  // Gzip is asked for only when the caller has not chosen an encoding or a byte range and a body
  // can come back. Curl then also decodes the answer, so OnWrite gets plain bytes.
  bool want_gzip = s.gzip && !has_accept_encoding && !has_range && request.method != "HEAD";
  if (want_gzip) curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "gzip");
  return want_gzip;
}

// Curl stores the address of `hop`, which must not move or end before the transfer does.
// OnProgress runs only because NOPROGRESS is set to 0.
void SetCallbacks(CURL* h, Hop& hop) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
}

// A failed transfer's error: what stopped it (cancel, idle time-out, body reader) before curl's
// own cause.
HttpError FailureOf(CURLcode rc, const Hop& hop, const char* errbuf, const Request& request, const std::string& url) {
  auto error = [&](HttpErrorKind kind, std::string_view cause) {
    return HttpError{kind, TransportErrorText(request.method, url, cause)};
  };
  // The error buffer has more detail when curl filled it; otherwise the general text for the code
  // is used.
  std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (hop.canceled) return error(HttpErrorKind::kCanceled, "request canceled");
  if (hop.timed_out) return error(HttpErrorKind::kTimeout, hop.timeout_what);
  if (hop.too_large)
    return error(HttpErrorKind::kTooLarge, "answer larger than " + std::to_string(hop.answer_cap) + " bytes");
  if (!hop.body_error.empty()) return error(HttpErrorKind::kBody, hop.body_error);
  if (rc == CURLE_OPERATION_TIMEDOUT) return error(HttpErrorKind::kTimeout, cause);
  return error(HttpErrorKind::kNetwork, cause);
}

}  // namespace

// The share stores `this` for its lock callbacks, so the object must stay at its address for as
// long as the share exists.
ConnectionShare::ConnectionShare() : sh_(curl_share_init()) {
  curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &ConnectionShare::Lock);
  curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::Unlock);
  curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionShare::~ConnectionShare() { curl_share_cleanup(sh_); }

// Each kind of shared data has its own lock, picked by curl's number for that kind, so work on
// host names does not wait for work on connections.
void ConnectionShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionShare*>(user)->locks_[size_t(data)].lock();
}

void ConnectionShare::Unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionShare*>(user)->locks_[size_t(data)].unlock();
}

ExchangeOutcome RunExchange(const Request& request, const std::string& url, const ExchangeSettings& settings,
                            std::shared_ptr<ConnectionShare> share) {
  Hop hop;
  hop.request = &request;
  hop.response_header_timeout_ms = settings.response_header_timeout_ms;
  hop.read_timeout_ms = settings.read_timeout_ms;
  hop.answer_cap = settings.answer_cap;
  hop.resp.url = url;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string iface = "host!" + settings.local_addr;

  CURLcode rc;
  // Declared outside the block because it is needed after the handle is gone, to tidy up the
  // headers.
  bool want_gzip;
  {
    // The transfer ends before the share it used may go.
    EasyHandle easy;
    if (!easy.get())
      return {std::unexpected(HttpError{HttpErrorKind::kNetwork,
                                        TransportErrorText(request.method, url, "cannot create transfer")}), {}};
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
    SetConnection(easy, settings, share->handle(), iface);
    SetMethodAndBody(easy.get(), request, hop);
    want_gzip = SetHeaders(easy, request, settings);
    SetCallbacks(easy.get(), hop);
    rc = curl_easy_perform(easy.get());
    // An answer without body bytes, such as one to HEAD or a 204, never gets through OnWrite to
    // Notify, so on_response is run here. Redirects are left out for the same reason as there.
    if (rc == CURLE_OK && !hop.notified && !IsRedirect(hop.resp)) hop.Notify();
  }
  // If this was the last owner, the share is cleaned up now. Curl refuses to do that while a
  // handle still uses it, which is why `easy` ends with the block above.
  share.reset();

  // The cookies are taken before hop.resp is moved away, and are returned even when the transfer
  // failed after its headers had arrived.
  ExchangeOutcome out{Response{}, hop.resp.header.Values("Set-Cookie")};
  if (rc != CURLE_OK) {
    out.result = std::unexpected(FailureOf(rc, hop, errbuf, request, url));
    return out;
  }
  // Curl has already decoded the body, so the headers that describe its encoded form would mislead
  // a reader, and the length becomes -1 for unknown. If the caller asked for gzip itself, nothing
  // was decoded and the headers stay.
  if (want_gzip && IEquals(hop.resp.header.Get("Content-Encoding"), "gzip")) {
    hop.resp.header.Remove("Content-Encoding");
    hop.resp.header.Remove("Content-Length");
    hop.resp.content_length = -1;
  }
  out.result = std::move(hop.resp);
  return out;
}

}  // namespace velmora::net
