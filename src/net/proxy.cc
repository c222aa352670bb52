/*
 * Chooses the proxy for one request. A configured address is tried first as host:port, then as a
 * URL; when it is empty or fits neither form, the environment variables decide. That path skips
 * loopback targets and hosts listed in NO_PROXY. An empty result means a direct connection.
 */
#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>

#include "net/url.h"

namespace velmora::net {
namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string Getenv(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4{};
  // The whole 127.x.x.x block counts: in host byte order the top eight bits are the first number.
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
    // For an entry of blanks only, the search returns npos and the erase clears it all; the next
    // erase then starts at 0.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    // A port is cut off and plays no part in the match: "a.test:8080" becomes "a.test". An entry
    // with several colons, such as "::1", is an IPv6 address and stays whole.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                         entry.find(':') == colon)
      entry.erase(colon);
    for (auto& c : entry) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (entry == "*") return true;
    if (!entry.empty()) {
      // "a.test" and ".a.test" mean the same: both match "a.test" and "x.a.test". The dot test
      // keeps "xa.test" out.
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

}  // namespace

std::string ProxyFor(const std::string& proxy_addr, const std::string& target_url) {
  auto target = ParseUrl(target_url);
  if (!target) return "";
  if (proxy_addr.empty()) return EnvironmentProxy(*target);
  std::string host, port;
  if (SplitHostPort(proxy_addr, &host, &port)) {
    // SplitHostPort took the brackets off; an IPv6 host needs them back so its colons are not
    // taken for the port's.
    if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + port;
    return "http://" + host + ":" + port;
  }
  // Not host:port: a URL whose scheme names the proxy kind.
  size_t sep = proxy_addr.find("://");
  // An address that cannot be used falls back to the environment, not to a direct connection.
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

}  // namespace velmora::net
