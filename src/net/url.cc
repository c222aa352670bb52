/*
 * Splits http(s) URLs into their pieces with libcurl's URL parser and converts between form values
 * and their escaped text. ParseUrl fills a Url whose port stays empty unless the text names one;
 * EffectivePort and HostPort supply the default later. EncodeForm and ParseForm work piece by
 * piece through QueryEscape and QueryUnescape. There is no shared mutable state.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "util/ascii.h"

namespace velmora::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the piece out before freeing libcurl's string. A piece the URL lacks is reported by
// libcurl as an error and becomes an empty string here, which is how a missing port or query reads
// as empty.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s = out;
  curl_free(out);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int Url::EffectivePort() const {
  if (!port.empty()) return std::atoi(port.c_str());
  return scheme == "https" ? 443 : 80;
}

std::string Url::HostPort() const {
  // Only an IPv6 literal has a colon in its host, and without brackets its colons would run into
  // the port's.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(EffectivePort());
}

std::expected<Url, std::string> ParseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  std::string s(text);
  // The flag lets libcurl accept schemes it does not know, so that they reach the check below and
  // get its clearer error text.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string("parse \"") + s + "\": " + curl_url_strerror(rc));
  Url url;
  url.scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  if (url.scheme != "http" && url.scheme != "https")
    return std::unexpected("unsupported protocol scheme \"" + url.scheme + "\"");
  url.host = Lower(Part(u.get(), CURLUPART_HOST));
  // libcurl returns IPv6 hosts in brackets, while Url::host is kept without them.
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
    url.host = url.host.substr(1, url.host.size() - 2);
  if (url.host.empty()) return std::unexpected("parse \"" + s + "\": no host in request URL");
  url.port = Part(u.get(), CURLUPART_PORT);
  url.path = Part(u.get(), CURLUPART_PATH);
  url.raw_query = Part(u.get(), CURLUPART_QUERY);
  return url;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned bytes keep isalnum defined and the table index in 0 to 15 for values above 127: byte
  // 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::expected<std::string, std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape cut off by the end of the text counts as a bad digit, so "%4" fails, while "%41"
      // gives 4 * 16 + 1 = 65, "A".
      int hi = i + 1 < s.size() ? Hex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Hex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  FormValues f;
  for (const auto& [k, v] : values) f[k].push_back(v);
  return EncodeForm(f);
}

FormValues ParseForm(std::string_view text) {
  FormValues out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view piece = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      // Only the first "=" separates, so "a=b=c" gives the value "b=c"; a piece without one, such
      // as "a", gets an empty value.
      size_t eq = piece.find('=');
      auto k = QueryUnescape(piece.substr(0, eq));
      auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
      if (k && v) out[*k].push_back(*v);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  // 16 bytes hold the larger of the two results, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace velmora::net
