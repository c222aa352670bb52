// One HTTP exchange on libcurl: a single request and its reply, no redirect followed. HTTPClient
// runs one per hop; everything a hop needs besides the request is decided by the client first
// (ExchangeSettings). Each exchange runs on the calling thread; the connection share is used by
// many threads at once and locks itself.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/requester.h"

namespace velmora::net {

// The connections, host names and TLS sessions every exchange of one client shares.
class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  CURLSH* handle() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void Unlock(CURL*, curl_lock_data data, void* user);
  CURLSH* sh_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct ExchangeSettings {
  std::string proxy;                 // curl proxy text; "" = direct
  std::string connect_to;            // "host:port:ip:port" from the host-name cache; "" = curl resolves
  std::string local_addr;            // source address; "" = any
  std::string cookie_line;           // the Cookie header value; "" = none
  int64_t timeout_ms = 0;            // whole exchange; 0 = none
  std::optional<int64_t> connect_timeout_ms;
  int64_t response_header_timeout_ms = 0;  // no header byte for this long; 0 = none
  int64_t read_timeout_ms = 0;             // no body byte for this long; 0 = none
  bool keep_alive = true;
  bool gzip = true;                  // ask for gzip unless the request asks for a range or encoding
  int64_t answer_cap = 0;            // most body bytes kept when the request does not stream; 0 = none
};

struct ExchangeOutcome {
  std::expected<Response, HttpError> result;
  std::vector<std::string> set_cookies;  // every "Set-Cookie" value, even when the body failed
};

// Runs `request` against `url`, delivering the reply to the request's on_response and on_body
// when it has them. The reply of a redirect (status and Location) is not delivered: its body is
// kept (bounded) for the caller to decide.
ExchangeOutcome RunExchange(const Request& request, const std::string& url, const ExchangeSettings& settings,
                            std::shared_ptr<ConnectionShare> share);

}  // namespace velmora::net
