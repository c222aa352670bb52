// The proxy rule of every HTTP client: which proxy, if any, carries a request to a target URL.
// Pure functions of their arguments and the process environment; thread-safe.
#pragma once

#include <string>

namespace velmora::net {

inline constexpr const char* kErrProxyAddrEmpty = "proxy addr is empty";

// The proxy the client uses for `target_url` under proxy address `proxy_addr`, as a curl proxy
// text ("" = direct): host:port (brackets kept for IPv6), a URL whose scheme picks HTTP or
// SOCKS5, else the environment's http_proxy/https_proxy/no_proxy (never for loopback targets).
std::string ProxyFor(const std::string& proxy_addr, const std::string& target_url);

}  // namespace velmora::net
