// An in-memory cookie jar with the rules of RFC 6265 and no public-suffix list, so that a cookie
// set for the Baidu parent domain goes to every host under it. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::net {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;    // empty: the URL's default path
  std::string domain;  // empty: host-only
  std::optional<std::chrono::system_clock::time_point> expires;
  int64_t max_age = 0;  // 0: not given; below 0: delete now
  bool secure = false;
  bool http_only = false;
};

// One "Set-Cookie" header value; nothing when it holds no name=value.
std::optional<Cookie> ParseSetCookie(std::string_view line);
// "a=1; b=2" for a Cookie request header.
std::string CookieHeader(const std::vector<Cookie>& cookies);

class CookieJar {
 public:
  // Stores cookies received from `url`; cookies the URL may not set are dropped.
  void SetCookies(const std::string& url, const std::vector<Cookie>& cookies);
  // The cookies to send to `url` (name and value only): longest path first, then oldest first.
  std::vector<Cookie> Cookies(const std::string& url);

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool host_only = false, secure = false, persistent = false;
    std::chrono::system_clock::time_point expires;
    std::chrono::system_clock::time_point creation;
    uint64_t seq = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // "domain;path;name" -> entry; guarded by mu_
  uint64_t next_seq_ = 0;                 // guarded by mu_
};

// Cookies from a "a=1; b=2" text: pieces split on the first "=", name and value trimmed;
// pieces without "=" are skipped.
std::vector<Cookie> ParseCookieStr(std::string_view text);

// The Cookie line a request to `url` sends: the caller's own Cookie header text (`given`) first,
// then the jar's cookies for the URL; "" when there are none.
std::string RequestCookieLine(const std::string& given, CookieJar& jar, const std::string& url);
// Stores in the jar every "Set-Cookie" value received from `url` that parses.
void StoreSetCookies(CookieJar& jar, const std::string& url, const std::vector<std::string>& set_cookie_values);

}  // namespace velmora::net
